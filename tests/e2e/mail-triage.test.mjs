// The road of real mail through the mail tab: a Dovecot account added from the form, mails
// delivered by LMTP, sorted by the real engine (rules, and a stand-in for Anthropic's API), decided
// from the lists, with the mail moving on the server and a reply reaching the SMTP sink.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, startLauncher, until } from './harness.mjs';
import {
  activeTab, mail, openTab, sawToast, startMailHost, tabLabel,
} from './mail-harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser.close());

// Anthropic's Messages API as the engine calls it: the answer depends on the mail in the prompt.
async function fakeAnthropic(t) {
  const asked = [];
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (d) => { body += d; });
    request.on('end', () => {
      const prompt = JSON.parse(body).messages[0].content;
      asked.push(prompt);
      const reply = (status, json) => {
        response.writeHead(status, { 'content-type': 'application/json' });
        response.end(JSON.stringify(json));
      };
      if (prompt.includes('Panne de courant')) {
        return reply(529, { type: 'error', error: { type: 'overloaded_error', message: 'surcharge' } });
      }
      const verdict = prompt.includes('Coordonnées bancaires')
        ? { category: 'client', confidence: 0.95, senderLegit: true, needsReply: true, reason: 'Un client envoie son RIB', suggestedAction: 'repondre' }
        : { category: 'unknown', confidence: 0.5, senderLegit: false, needsReply: false, reason: 'Rien de sûr', suggestedAction: 'garder' };
      return reply(200, {
        id: 'msg_1', type: 'message', role: 'assistant', model: 'claude-test', stop_reason: 'end_turn',
        content: [{ type: 'text', text: JSON.stringify(verdict) }], usage: { input_tokens: 10, output_tokens: 5 },
      });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return { base: `http://127.0.0.1:${server.address().port}`, asked };
}

// Same-origin calls from the page, as the interface makes them.
const call = (page, method, address, body) => page.evaluate(async ([m, a, b]) => {
  const answer = await fetch(a, { method: m, headers: { 'Content-Type': 'application/json' }, body: b && JSON.stringify(b) });
  return answer.json();
}, [method, address, body]);

async function addAccountFromForm(page, host) {
  await openTab(page, 'settings');
  const form = page.locator('.account-add');
  await form.getByLabel('Adresse').fill(host.user);
  await form.getByLabel('Mot de passe').fill(host.password);
  await form.getByLabel('Nom').fill('Atelier');
  await form.locator('.mail-btn', { hasText: 'Connecter' }).click();
  await sawToast(page, 'Compte connecté').catch(async (e) => {
    throw new Error(`${e.message}: ${await form.locator('.mail-out').textContent()}`);
  });
  await until('the account connected', async () => {
    const { accounts } = await call(page, 'GET', 'api/mail/status');
    return accounts.length === 1 && accounts[0].status.connected;
  }, { tries: 60, every: 500 });
}

// Redraws the tab until `check` holds (the view's own refresh comes only every 30 s).
async function untilShown(page, tab, what, check) {
  await until(what, async () => {
    await openTab(page, tab);
    return check();
  }, { tries: 60, every: 500 });
}

const card = (page, subject) => page.locator('.mail-card', { has: page.locator('.mail-subj', { hasText: subject }) });

test('new mail sorted into the tabs, decided from them, moved on the server, answered', async (t) => {
  const host = await startMailHost(t);
  const claude = await fakeAnthropic(t);
  const app = await startLauncher(t, { env: { ...host.env, ANTHROPIC_BASE_URL: claude.base } });
  const page = await openPage(t, browser, app, {
    before: (p) => p.addInitScript(() => {
      window.__confirms = [];
      window.confirm = (text) => { window.__confirms.push(text); return true; };
    }),
  });
  await call(page, 'PUT', 'api/mail/config', {
    localEnabled: false, claudeEnabled: true, claudeAuth: 'apikey', anthropicApiKey: 'sk-test-e2e',
  });
  await addAccountFromForm(page, host);

  const hostile = '<img src=x onerror="window.__pwned=1">';
  await host.deliver(mail({ from: 'Inconnu <inconnu@exemple.fr>', subject: hostile, text: 'Bonjour' }));
  await host.deliver(mail({ from: 'promo@offres.biz', subject: 'Casino et crypto', text: 'Le casino vous offre de la crypto' }));
  await host.deliver(mail({ from: 'Paul Client <paul@client.fr>', subject: 'Re: devis cuisine', text: 'Pouvez-vous passer jeudi ?' }));
  await host.deliver(mail({ from: 'noreply@service.fr', subject: 'Votre facture', text: 'Facture disponible' }));
  await host.deliver(mail({ from: 'Vendeur <vendeur@harcelant.fr>', subject: 'Relance commerciale', text: 'Achetez' }));
  await host.deliver(mail({ from: 'Client RIB <rib@client.fr>', subject: 'Coordonnées bancaires',
    text: 'Voici mon IBAN : FR76 3000 6000 0112 3456 7890 189' }));
  await host.deliver(mail({ from: 'Voisin <voisin@exemple.fr>', subject: 'Panne de courant', text: 'Tout est coupé' }));

  // sorted: four to decide (one waits for consent), one client, one notification
  await untilShown(page, 'review', 'the review list', async () => (await tabLabel(page, 'review')) === 'À traiter (5)'
    && (await page.locator('.mail-card').count()) === 5);
  assert.equal(await tabLabel(page, 'clients'), 'Clients (1)');
  assert.equal(await tabLabel(page, 'notifs'), 'Notifs (1)');
  const first = page.locator('.mail-card').first();
  assert.equal(await first.locator('.mail-subj').textContent(), 'Coordonnées bancaires');
  assert.equal(await card(page, hostile).locator('.mail-subj').textContent(), hostile);
  assert.equal(await page.locator('#mailRoot img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // consent granted: Claude reads it and files it as a client
  await first.locator('.mail-btn', { hasText: '✅ Autoriser Claude' }).click();
  await sawToast(page, 'Claude va lire ce mail');
  await untilShown(page, 'clients', 'the granted mail among clients', async () => (await card(page, 'Coordonnées bancaires').count()) === 1);
  assert.ok(claude.asked.some((p) => p.includes('FR76 3000')), 'Claude saw the mail only once allowed');

  // a failing engine call: Claude's refusal in a red toast, the list still there
  await openTab(page, 'review');
  await card(page, 'Panne de courant').locator('.mail-btn', { hasText: '🤖 Demander à Claude' }).click();
  await sawToast(page, 'Erreur : Anthropic : surcharge');
  await card(page, 'Panne de courant').waitFor();

  // spam moves to its folder on the server
  await card(page, 'Casino et crypto').locator('.mail-btn', { hasText: '🗑 Spam' }).click();
  await sawToast(page, 'Rangé en spam');
  await until('the spam on the server', async () => (await host.subjects('Spam trié')).includes('Casino et crypto'), { tries: 50 });

  // a banned sender: its mail leaves the inbox, the sender joins the banned list
  await card(page, 'Relance commerciale').locator('.mail-btn', { hasText: '⛔ Bannir' }).click();
  await sawToast(page, 'Expéditeur banni');
  await until('the banned mail gone', async () => !(await host.subjects('INBOX')).includes('Relance commerciale'), { tries: 50 });
  const { values } = await call(page, 'GET', 'api/mail/config');
  assert.ok(values.blockedSenders.includes('vendeur@harcelant.fr'));
  assert.ok((await page.evaluate(() => window.__confirms)).includes('Bannir vendeur@harcelant.fr définitivement ?'));

  // legitimate: leaves "À traiter" for "Clients"; then not a client: into "Notifs"
  await card(page, 'Panne de courant').locator('.mail-btn', { hasText: '✅ Légitime' }).click();
  await sawToast(page, 'Classé légitime');
  await card(page, hostile).locator('.mail-btn', { hasText: '✅ Légitime' }).click();
  await until('the jump to "Clients"', async () => (await activeTab(page)) === 'clients');
  await card(page, hostile).locator('.mail-btn', { hasText: '🔔 Pas un client' }).click();
  await sawToast(page, 'Déplacé dans Notifs');
  await untilShown(page, 'notifs', 'the mail among notifications', async () => (await card(page, hostile).count()) === 1);
  const read = card(page, 'Votre facture');
  await read.locator('.mail-btn', { hasText: '☑ Lu' }).click();
  await until('read', async () => (await card(page, 'Votre facture').locator('.mail-btn').first().textContent()) === '↩ Non lu');
  assert.equal(await card(page, 'Votre facture').getAttribute('class'), 'mail-card done');

  // a reply to the client goes out through the account's SMTP server
  await openTab(page, 'clients');
  const client = card(page, 'Re: devis cuisine');
  await client.locator('.mail-head').click();
  const editor = client.locator('.mail-reply');
  await editor.waitFor();
  assert.equal(await editor.getByLabel('À', { exact: true }).inputValue(), 'paul@client.fr');
  await editor.locator('textarea').fill('Bonjour Paul,\nJeudi 10 h me convient.');
  await editor.locator('.mail-btn', { hasText: '📤 Envoyer' }).click();
  await sawToast(page, 'Réponse envoyée');
  const sent = await until('the reply at the sink', async () => (await host.sent()).find((m) => m.includes('Jeudi 10 h')), { tries: 100 });
  assert.match(sent, /X-RcptTo: paul@client\.fr/i);
  await until('the card handled', async () => (await card(page, 'Re: devis cuisine').getAttribute('class')) === 'mail-card done');
});

test('consent refused: the mail stays to decide, Claude never sees it', async (t) => {
  const host = await startMailHost(t);
  const claude = await fakeAnthropic(t);
  const app = await startLauncher(t, { env: { ...host.env, ANTHROPIC_BASE_URL: claude.base } });
  const page = await openPage(t, browser, app);
  await call(page, 'PUT', 'api/mail/config', {
    localEnabled: false, claudeEnabled: true, claudeAuth: 'apikey', anthropicApiKey: 'sk-test-e2e',
  });
  await addAccountFromForm(page, host);
  await host.deliver(mail({ from: 'Client RIB <rib@client.fr>', subject: 'Coordonnées bancaires',
    text: 'Voici mon IBAN : FR76 3000 6000 0112 3456 7890 189' }));
  await untilShown(page, 'review', 'the consent card', async () => (await page.locator('.mail-btn', { hasText: '🚫 Ne pas l’envoyer' }).count()) === 1);
  await page.locator('.mail-btn', { hasText: '🚫 Ne pas l’envoyer' }).click();
  await sawToast(page, 'Claude ne le lira pas');
  await untilShown(page, 'review', 'the ordinary buttons', async () => (await card(page, 'Coordonnées bancaires')
    .locator('.mail-btn', { hasText: '✅ Légitime' }).count()) === 1);
  assert.deepEqual(claude.asked.filter((p) => p.includes('FR76')), []);
});

// A shop mail of the test corpus (From, Date and Subject lines, a blank line, the body), dated `at`.
async function corpusMail(name, at) {
  const text = await fs.readFile(path.join(import.meta.dirname, '..', 'fixtures', 'orders', name), 'utf8');
  const blank = text.indexOf('\n\n');
  const head = Object.fromEntries(text.slice(0, blank).split('\n').map((l) => [l.slice(0, l.indexOf(': ')), l.slice(l.indexOf(': ') + 2)]));
  const subject = `=?UTF-8?B?${Buffer.from(head.Subject).toString('base64')}?=`;
  return mail({ from: head.From, subject, text: text.slice(blank + 2).replaceAll('\n', '\r\n'), date: at });
}

test('an order card follows its parcel from "Expédiée" to "Livrée"', async (t) => {
  const host = await startMailHost(t);
  const app = await startLauncher(t, { env: host.env });
  const page = await openPage(t, browser, app);
  await call(page, 'PUT', 'api/mail/config', { localEnabled: false, claudeEnabled: false });
  await addAccountFromForm(page, host);

  await host.deliver(await corpusMail('amazon_shipped.txt', new Date(Date.now() - 3600000)));
  const order = page.locator('.mail-card.order');
  // the tab's count is drawn from another answer than the cards: wait for both
  await untilShown(page, 'orders', 'the shipped order', async () => (await order.count()) === 1
    && (await tabLabel(page, 'orders')) === 'Commandes (1)');
  assert.deepEqual(await page.locator('.order-section').allTextContents(), ['En cours (1)']);
  assert.equal(await order.locator('.mail-pill').textContent(), 'Expédiée');
  assert.equal(await order.locator('.order-title').textContent(), 'Commande 402-8837261-5521937');
  assert.deepEqual(await order.locator('.order-step.lit').evaluateAll((steps) => steps.map((s) => s.firstChild.textContent)),
    ['Commandé', 'Expédié']);
  // the shop's mail went to the orders folder on the server
  await until('the mail in its folder', async () => (await host.subjects('Commandes')).length === 1, { tries: 50 });

  await host.deliver(await corpusMail('amazon_delivered.txt', new Date()));
  await untilShown(page, 'orders', 'the delivered order', async () => (await order.locator('.mail-pill').textContent()) === 'Livrée'
    && (await tabLabel(page, 'orders')) === 'Commandes');
  assert.deepEqual(await page.locator('.order-section').allTextContents(), ['Terminées (1)']);
  assert.match(await order.locator('.mail-pill').getAttribute('class'), /\bok\b/);
  // finished: folded to its head, all four steps lit once unfolded
  await order.locator('summary').click();
  assert.equal(await order.locator('.order-step.lit').count(), 4);
  await order.locator('.mail-btn', { hasText: '🙈 Masquer' }).click();
  await until('the order hidden', async () => (await order.count()) === 0);
  await page.locator('.feed-status', { hasText: 'Aucune commande détectée pour le moment.' }).waitFor();
});
