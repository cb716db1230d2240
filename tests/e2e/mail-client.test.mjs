// The mail client in a real browser: the "Boîte" tab, the reader and its sandboxed HTML frame, the
// composer. Real launcher, engine and Dovecot with its SMTP sink; the writing aids and the
// clean-up dialogs read answers a test controls.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { ARTIFACTS, launchBrowser, openPage, startLauncher, until } from './harness.mjs';
import { assertAccessible, clickToRead, fakeEngine, openTab, sawToast, startMailHost } from './mail-harness.mjs';

let browser;
let host;
let app;
let accountId;
const stops = [];
const shim = { after: (stop) => stops.push(stop) };

// Same-origin calls from the page, as the interface makes them.
const call = (page, method, address, body) => page.evaluate(async ([m, a, b]) => {
  const answer = await fetch(a, { method: m, headers: { 'Content-Type': 'application/json' }, body: b && JSON.stringify(b) });
  return answer.json();
}, [method, address, body]);

let sequence = 0;
function raw({ from = 'Client <client@exemple.fr>', subject, headers = {}, type = 'text/plain', body, attachment }) {
  sequence++;
  const head = `From: ${from}\r\nTo: ${host.user}\r\nSubject: ${subject}\r\nDate: ${new Date(Date.now() + sequence * 1000).toUTCString()}\r\n`
    + `Message-ID: <client-${sequence}@exemple.fr>\r\nMIME-Version: 1.0\r\n`
    + Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('');
  if (!attachment) return `${head}Content-Type: ${type}; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n${body}\r\n`;
  const b = `b-${sequence}`;
  return `${head}Content-Type: multipart/mixed; boundary="${b}"\r\n\r\n--${b}\r\n`
    + `Content-Type: ${type}; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n${body}\r\n--${b}\r\n`
    + `Content-Type: application/pdf\r\nContent-Disposition: attachment; filename="${attachment.name}"\r\n`
    + `Content-Transfer-Encoding: base64\r\n\r\n${attachment.bytes.toString('base64').replace(/.{76}/g, '$&\r\n')}\r\n--${b}--\r\n`;
}

// The bytes of the attachment `name` in a raw mail the sink received.
function attachmentBytes(message, name) {
  const text = message.replace(/\r\n/g, '\n');
  const at = text.search(new RegExp(`filename="?${name.replace('.', '\\.')}"?(\n|;|$)`));
  assert.ok(at >= 0, `no attachment ${name}`);
  const start = text.indexOf('\n\n', at) + 2;
  const end = text.indexOf('\n--', start);
  return Buffer.from(text.slice(start, end).replace(/\s+/g, ''), 'base64');
}

// A list at http://liste.test whose unsubscribe address never answers.
const listRequests = [];
const listServer = http.createServer((req, res) => {
  listRequests.push(`${req.method} ${req.url}`);
  if (req.url === '/lent') return;
  res.writeHead(200, { 'Content-Type': 'text/html' });
  res.end('<p>Désinscrit.</p>');
});

before(async () => {
  browser = await launchBrowser();
  host = await startMailHost(shim);
  await new Promise((resolve) => { listServer.listen(0, '127.0.0.1', resolve); });
  stops.push(() => new Promise((resolve) => { listServer.closeAllConnections(); listServer.close(resolve); }));
  const web = `liste.test:80=127.0.0.1:${listServer.address().port}`;
  app = await startLauncher(shim, { env: host.env, webHosts: web });
});
after(async () => {
  await browser.close();
  for (const stop of stops.reverse()) await stop();
});

async function clientPage(t, options = {}) {
  const page = await openPage(t, browser, app, {
    ...options,
    before: async (p, context) => {
      await p.addInitScript(() => {
        window.__confirms = [];
        window.confirm = (text) => { window.__confirms.push(text); return true; };
      });
      if (options.before) await options.before(p, context);
    },
  });
  if (!accountId) {
    const added = await call(page, 'POST', 'api/mail/accounts', host.account);
    assert.ok(added.id, JSON.stringify(added));
    accountId = added.id;
  }
  return page;
}

// Opens the "Boîte" tab on the account and waits until `subject`, when given, is listed.
async function showAccount(page, subject) {
  // readers and composers left open lie over the tabs
  for (let open = await page.locator('.mail-panel').count(); open > 0; open--) {
    await page.locator('.mail-panel').last().locator('.mail-panel-bar .mail-btn').first().click();
  }
  await until(`"${subject}" in the inbox`, async () => {
    await openTab(page, 'inbox');
    await page.locator('.mail-chip', { hasText: 'Atelier' }).click({ timeout: 5000 });
    await page.locator('.mail-folders').waitFor({ timeout: 5000 });
    await page.locator('.mail-content[data-tab="inbox"]:not([aria-busy])').waitFor({ timeout: 5000 });
    return subject === undefined || (await page.locator('.mail-item', { hasText: subject }).count()) > 0;
  }, { tries: 20, every: 500 }).catch(async (e) => {
    throw new Error(`${e.message}: ${await page.locator('#mailRoot').innerText()}`);
  });
}

async function openMail(page, subject) {
  await showAccount(page, subject);
  await clickToRead(page, subject);
}

const panelButton = (page, label) => page.locator('.mail-panel').last().locator('.mail-btn', { hasText: label });

// Pictures of the view as it stands, light and dark, narrow and wide, for a person to look at.
async function screens(page, name) {
  const before = page.viewportSize();
  const theme = await page.evaluate(() => BMTheme.current());
  for (const id of ['paper', 'tokyo']) {
    await page.evaluate((t) => BMTheme.apply(t, false), id);
    for (const width of [700, 1400]) {
      await page.setViewportSize({ width, height: 900 });
      await sleep(200);
      await page.screenshot({ path: path.join(ARTIFACTS, `${name}-${id}-${width}.png`) });
    }
  }
  await page.evaluate((t) => BMTheme.apply(t, false), theme);
  await page.setViewportSize(before);
}

test('the inbox: all accounts without paging, one account with folders, pages and search', async (t) => {
  const page = await clientPage(t);
  for (let i = 1; i <= 41; i++) {
    await host.deliver(raw({ from: `Lot <lot${i}@exemple.fr>`, subject: i === 7 ? 'Facture 77' : `Lot ${i}`, body: `Mail ${i}` }));
  }
  await showAccount(page, 'Lot 41');
  assert.equal(await page.locator('.mail-folders').count(), 1);
  assert.equal(await page.locator('.mail-item').count(), 40);
  assert.equal(await page.locator('.mail-item.unread').count(), 40);
  await page.locator('.mail-btn', { hasText: 'Charger plus' }).click();
  await until('the second page', async () => (await page.locator('.mail-item').count()) === 41);
  assert.equal(await page.locator('.mail-btn', { hasText: 'Charger plus' }).count(), 0);
  await assertAccessible(page, 'the inbox of one account');
  await page.screenshot({ path: path.join(ARTIFACTS, 'mail-inbox.png') });

  const search = page.getByLabel('Rechercher');
  await search.fill('  Facture  ');
  await search.press('Enter');
  await until('the search result', async () => (await page.locator('.mail-item').count()) === 1
    && (await page.locator('.mail-item-subj').textContent()) === 'Facture 77');
  await search.fill('introuvable-xyz');
  await search.press('Enter');
  await page.locator('.feed-status', { hasText: 'Aucun résultat.' }).waitFor();
  await search.fill('');
  await search.press('Enter');

  await page.locator('.mail-chip', { hasText: 'Toutes' }).click();
  await until('the unified inbox', async () => (await page.locator('.mail-folders').count()) === 0
    && (await page.locator('.mail-item').count()) > 0);
  assert.equal(await page.locator('.mail-folders').count(), 0);
  assert.equal(await page.locator('.mail-btn', { hasText: 'Charger plus' }).count(), 0);
});

test('an HTML mail: no remote picture until asked, no script, links open a new window', async (t) => {
  const seen = [];
  const server = http.createServer((request, response) => {
    seen.push(request.url);
    response.writeHead(200, { 'content-type': request.url.endsWith('.png') ? 'image/png' : 'text/html' });
    response.end(request.url.endsWith('.png')
      ? Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64')
      : '<p>page</p>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  const base = `http://127.0.0.1:${server.address().port}`;

  const page = await clientPage(t);
  await host.deliver(raw({
    subject: 'Lettre illustrée',
    type: 'text/html',
    body: `<p id="hello">Bonjour</p><img src="${base}/pixel.png" alt="photo">`
      + `<script>new Image().src = "${base}/script"; parent.__ran = 1;</script>`
      + `<a id="link" href="${base}/page">Voir la page</a>`,
  }));
  await openMail(page, 'Lettre illustrée');
  const frame = page.frameLocator('.mail-frame');
  await frame.locator('#hello').waitFor();
  assert.equal(await page.locator('.mail-frame').getAttribute('sandbox'), 'allow-popups allow-popups-to-escape-sandbox');
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.deepEqual(seen, [], 'nothing reached the picture server before the click');

  await page.locator('.mail-btn', { hasText: '🖼 Afficher les images distantes' }).click();
  await until('the remote picture', async () => seen.includes('/pixel.png'));
  assert.equal(await page.locator('.mail-btn', { hasText: '🖼 Afficher les images distantes' }).count(), 0);

  const opened = page.context().waitForEvent('page');
  await frame.locator('#link').click();
  const popup = await opened;
  await until('the link in a new window', async () => popup.url().startsWith(`${base}/page`));
  assert.ok(!seen.includes('/script'), 'the mail script never ran');
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  await assertAccessible(page, 'the reader');
  await screens(page, 'mail-reader');
});

test('a huge text mail opens with its start and a notice that it was cut', async (t) => {
  const page = await clientPage(t);
  await host.deliver(raw({ subject: 'Journal interminable', body: 'Première ligne du journal.\r\n'.repeat(120000) }));
  await openMail(page, 'Journal interminable');
  await page.getByRole('note').filter({ hasText: 'Ce mail est très long : seul son début est affiché.' }).waitFor();
  const shown = await page.locator('.mail-plain').textContent();
  assert.ok(shown.startsWith('Première ligne du journal.\n'), shown.slice(0, 80));
  assert.ok(shown.length < 1_100_000, `${shown.length} characters shown`);
});

test('reply threads to the original; forward carries its attachment', async (t) => {
  const page = await clientPage(t);
  const plan = crypto.randomBytes(3000);
  await host.deliver(raw({
    subject: 'Demande de devis',
    headers: { References: '<fil-0@exemple.fr>' },
    body: 'Bonjour,\nPouvez-vous chiffrer la cuisine ?',
    attachment: { name: 'plan.pdf', bytes: plan },
  }));
  await openMail(page, 'Demande de devis');
  const messageId = `<client-${sequence}@exemple.fr>`;
  await page.locator('.mail-chip', { hasText: '📎 plan.pdf (3 Ko)' }).waitFor();

  await panelButton(page, '↩ Répondre').click();
  const composer = page.locator('.mail-compose');
  await composer.waitFor();
  assert.equal(await composer.getByLabel('À', { exact: true }).inputValue(), 'client@exemple.fr');
  assert.equal(await composer.getByLabel('Objet').inputValue(), 'Re: Demande de devis');
  await assertAccessible(page, 'the composer');
  await screens(page, 'mail-composer');
  await composer.getByLabel('Message').fill('Voici notre devis.');
  await panelButton(page, '📤 Envoyer').dblclick();
  await sawToast(page, 'Message envoyé');
  const reply = await until('the reply at the sink', async () => (await host.sent()).find((m) => m.includes('Voici notre devis.')));
  assert.match(reply, new RegExp(`In-Reply-To: ${messageId}`));
  assert.match(reply, new RegExp(`References: <fil-0@exemple.fr>\\s+${messageId}`));
  assert.match(reply, /> Pouvez-vous chiffrer la cuisine \?/);
  assert.equal((await host.sent()).filter((m) => m.includes('Voici notre devis.')).length, 1, 'a double click sends once');

  await openMail(page, 'Demande de devis');
  await panelButton(page, '➡ Transférer').click();
  await composer.waitFor();
  assert.equal(await composer.getByLabel('Objet').inputValue(), 'Fwd: Demande de devis');
  await composer.locator('.mail-chip', { hasText: '📎 plan.pdf' }).waitFor();
  await composer.getByLabel('À', { exact: true }).fill('collegue@exemple.fr');
  await panelButton(page, '📤 Envoyer').click();
  await sawToast(page, 'Message envoyé');
  const forward = await until('the forward at the sink', async () => (await host.sent()).find((m) => m.includes('Subject: Fwd: Demande de devis')));
  assert.match(forward, /---------- Message transf(é|=E9)r(é|=E9) ----------/);
  assert.ok(attachmentBytes(forward, 'plan.pdf').equals(plan), 'the forwarded attachment arrives intact');
});

test('attachments: 3 MB arrive intact, over 20 MB nothing is sent or saved', async (t) => {
  const page = await clientPage(t);
  await showAccount(page);
  const big = crypto.randomBytes(3 * 1024 * 1024);
  await page.locator('.mail-btn', { hasText: '✏ Écrire' }).click();
  const composer = page.locator('.mail-compose');
  await composer.getByLabel('À', { exact: true }).fill('client@exemple.fr');
  await composer.getByLabel('Objet').fill('Photos du chantier');
  await composer.getByLabel('Pièces jointes').setInputFiles({ name: 'chantier.bin', mimeType: 'application/octet-stream', buffer: big });
  await composer.locator('.mail-chip', { hasText: '📎 chantier.bin (3.1 Mo) ✕' }).waitFor();
  await panelButton(page, '📤 Envoyer').click();
  await sawToast(page, 'Message envoyé');
  const sent = await until('the mail at the sink', async () => (await host.sent()).find((m) => m.includes('Subject: Photos du chantier')));
  assert.ok(attachmentBytes(sent, 'chantier.bin').equals(big), 'the 3 MB attachment arrives byte for byte');

  const before = (await host.sent()).length;
  await page.locator('.mail-btn', { hasText: '✏ Écrire' }).click();
  await composer.getByLabel('À', { exact: true }).fill('client@exemple.fr');
  await composer.getByLabel('Objet').fill('Trop lourd');
  await composer.getByLabel('Message').fill('Texte gardé');
  // made in the page: 20 MB through the browser protocol is needlessly slow
  await composer.getByLabel('Pièces jointes').evaluate((picker) => {
    const files = new DataTransfer();
    files.items.add(new File([new Uint8Array(20000001)], 'enorme.bin'));
    picker.files = files.files;
    picker.dispatchEvent(new Event('change'));
  });
  await composer.locator('.mail-chip', { hasText: '📎 enorme.bin (20.0 Mo) ✕' }).waitFor();
  await panelButton(page, '📤 Envoyer').click();
  await sawToast(page, 'Erreur : Pièces jointes trop lourdes (20 Mo max)');
  await panelButton(page, '💾 Brouillon').click();
  await until('two refusals', async () => (await page.locator('.mail-toast', { hasText: 'Pièces jointes trop lourdes' }).count()) === 2);
  assert.equal((await host.sent()).length, before);
  assert.equal(await composer.getByLabel('Message').inputValue(), 'Texte gardé', 'the message is kept as typed');
});

test('a draft saved twice is replaced, then reopened from its folder', async (t) => {
  const saves = [];
  const page = await clientPage(t, {
    before: (p) => p.route((url) => url.pathname === '/api/mail/drafts', async (route) => {
      saves.push(JSON.parse(route.request().postData()));
      await route.continue();
    }),
  });
  await showAccount(page);
  await page.locator('.mail-btn', { hasText: '✏ Écrire' }).click();
  const composer = page.locator('.mail-compose');
  await composer.getByLabel('À', { exact: true }).fill('client@exemple.fr');
  await composer.getByLabel('Objet').fill('Brouillon devis');
  await composer.getByLabel('Message').fill('Première version');
  await panelButton(page, '💾 Brouillon').click();
  await sawToast(page, 'Brouillon enregistré');
  await composer.getByLabel('Message').fill('Seconde version');
  await panelButton(page, '💾 Brouillon').click();
  await until('the second save', async () => saves.length === 2 && (await page.locator('.mail-toast', { hasText: 'Brouillon enregistré' }).count()) >= 1);
  assert.equal(saves[0].oldUid, undefined);
  assert.ok(Number(saves[1].oldUid) > 0, 'the second save names the first draft');
  await until('one draft on the server', async () => {
    const subjects = await host.subjects('Drafts');
    return subjects.filter((s) => s === 'Brouillon devis').length === 1;
  }, { tries: 40 });

  await panelButton(page, '←').click();
  await page.locator('.mail-folders').selectOption('Drafts');
  await page.locator('.mail-item', { hasText: 'Brouillon devis' }).click();
  await page.locator('.mail-plain', { hasText: 'Seconde version' }).waitFor();
});

test('writing aids replace the body and undo in turn; an empty instruction asks nothing', async (t) => {
  let round = 0;
  const page = await clientPage(t, {
    before: async (p) => {
      const requests = await fakeEngine(p, {
        'POST /ai/rewrite': () => ({ text: `Version ${++round}` }),
        'POST /ai/compose': () => ({ text: 'Brouillon de Claude' }),
      });
      p.__requests = requests;
    },
  });
  await showAccount(page);
  await page.locator('.mail-btn', { hasText: '✏ Écrire' }).click();
  const composer = page.locator('.mail-compose');
  const body = composer.getByLabel('Message');
  await body.fill('Texte de départ');
  const start = await body.inputValue();
  for (const aid of ['✍ Corriger', 'Plus court', '🇬🇧 English']) {
    await composer.locator('.mail-btn', { hasText: aid }).click();
    await until(`the aid ${aid}`, async () => (await composer.locator('.mail-ai-status').textContent()) === 'Fait. ↶ pour annuler.'
      && (await body.inputValue()) === `Version ${round}`);
  }
  assert.equal(await body.inputValue(), 'Version 3');
  for (const expected of ['Version 2', 'Version 1', start]) {
    await composer.getByLabel('Annuler la dernière aide').click();
    assert.equal(await body.inputValue(), expected);
  }
  await composer.locator('.mail-btn', { hasText: '🤖 Rédiger' }).click();
  await sawToast(page, 'Dites d’abord à Claude ce que vous voulez écrire');
  assert.equal(page.__requests.filter((r) => r.key.startsWith('POST /ai/compose')).length, 0);
  const rewrites = page.__requests.filter((r) => r.key.startsWith('POST /ai/rewrite')).map((r) => r.body);
  assert.deepEqual(rewrites[0], { text: start });
  assert.equal(rewrites[1].instruction, 'Rends ce mail plus court et plus direct');
});

test('unsubscribe and sender clean-up dialogs report their outcomes', async (t) => {
  const message = {
    messageId: '<liste@promo.fr>', subject: 'Soldes d’hiver', from: { name: 'Promo', address: 'news@promo.fr' },
    to: [{ name: '', address: 'jeanne@brindlemark.test' }], cc: [], date: new Date().toISOString(), flagged: false,
    text: 'Profitez-en', attachments: [], triage: null, contact: null, unsub: { oneClick: true, mail: false, web: true },
  };
  const latest = (...subjects) => subjects.map((subject) => ({ subject, date: new Date().toISOString() }));
  const preview = {
    address: 'news@promo.fr', scope: 'list', mail: null,
    list: { by: 'listId', count: 2, latest: latest('Soldes d’hiver', 'Soldes d’été') },
    sender: { count: 3, latest: latest('Soldes d’hiver', 'Soldes d’été', 'Bienvenue'), cautions: [], blocks: true },
  };
  let outcome = 'deleted';
  let count = 0;
  const page = await clientPage(t, {
    before: async (p) => {
      p.__requests = await fakeEngine(p, {
        'GET /accounts/a9/message': message,
        'GET /accounts/a9/folders': [],
        'POST /accounts/a9/unsubscribe/preview': preview,
        'POST /accounts/a9/unsubscribe': () => ({
          ok: outcome !== 'kept', method: 'one-click', detail: outcome === 'kept' ? 'aucune méthode' : 'requête acceptée',
          outcome, moved: 3, scope: 'sender', log: ['POST https://promo.fr/u → 200'],
        }),
        'POST /accounts/a9/sender/count': () => ({
          address: 'news@promo.fr', count, latest: latest('Soldes d’hiver', 'Bienvenue').slice(0, count),
          cautions: count ? ['Cette adresse a une fiche contact.'] : [],
        }),
        'POST /accounts/a9/sender/delete': () => ({ count }),
      });
    },
  });
  await page.evaluate(() => MailUI.openReader('a9', 'INBOX', 5));
  await page.locator('.mail-read-subj', { hasText: 'Soldes d’hiver' }).waitFor();

  await panelButton(page, '🚫 Se désabonner').click();
  const dialog = page.locator('.mail-modal');
  await dialog.locator('text=Méthodes trouvées dans ce mail : lien officiel en un clic, page web (Claude s’en occupe).').waitFor();
  const everything = dialog.getByLabel('Mettre à la corbeille tous les mails de news@promo.fr (3) et bloquer cette adresse');
  await everything.waitFor();
  assert.equal(await dialog.getByLabel('Mettre à la corbeille les 2 mail(s) de cette liste').isChecked(), true);
  assert.equal(await everything.isChecked(), false, 'every mail of an address is never preselected');
  await assertAccessible(page, 'the unsubscribe dialog');
  await everything.check();
  await dialog.locator('.mail-btn', { hasText: '🚫 Lancer' }).click();
  await dialog.locator('text=✅ Désabonné (one-click) : requête acceptée').waitFor();
  await dialog.locator('text=🗑 3 mail(s) de cet expéditeur mis à la corbeille.').waitFor();
  assert.equal(await dialog.locator('.mail-modal-out pre').textContent(), 'POST https://promo.fr/u → 200');
  assert.deepEqual(page.__requests.find((r) => r.key === 'POST /accounts/a9/unsubscribe').body,
    { folder: 'INBOX', uid: 5, deleteAll: true, scope: 'sender' });
  await dialog.locator('.mail-btn', { hasText: 'Fermer' }).click();
  await until('the reader closed', async () => (await page.locator('.mail-panel').count()) === 0);

  outcome = 'kept';
  await page.evaluate(() => MailUI.openReader('a9', 'INBOX', 5));
  await panelButton(page, '🚫 Se désabonner').click();
  await dialog.getByLabel('Ne rien supprimer').check();
  await dialog.locator('.mail-btn', { hasText: '🚫 Lancer' }).click();
  await dialog.locator('text=❌ Désabonnement impossible : aucune méthode').waitFor();
  assert.deepEqual(page.__requests.filter((r) => r.key === 'POST /accounts/a9/unsubscribe').at(-1).body,
    { folder: 'INBOX', uid: 5, deleteAll: false, scope: 'list' });
  await dialog.locator('.mail-btn', { hasText: 'Fermer' }).click();
  assert.equal(await page.locator('.mail-panel').count(), 1, 'a kept outcome leaves the reader open');

  await panelButton(page, '🗑 Tous les mails de cet expéditeur').click();
  await sawToast(page, 'Aucun autre mail de cet expéditeur');
  count = 2;
  await panelButton(page, '🗑 Tous les mails de cet expéditeur').click();
  const sweep = page.locator('.mail-modal', { hasText: 'Tous les mails de cet expéditeur' });
  await sweep.locator('text=Mettre à la corbeille les 2 mail(s) de Promo <news@promo.fr> ?').waitFor();
  assert.deepEqual((await sweep.locator('.mail-latest li').allTextContents()).map((l) => l.replace(/^.* · /, '')),
    ['Soldes d’hiver', 'Bienvenue']);
  await sweep.locator('text=⚠ Cette adresse a une fiche contact.').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Annuler',
    'a known address is never cleared out by a stray Enter');
  await assertAccessible(page, 'the sender clean-up dialog');
  assert.deepEqual(page.__requests.filter((r) => r.key === 'POST /accounts/a9/sender/count').at(-1).body,
    { address: 'news@promo.fr', folder: 'INBOX', uid: 5 });
  await sweep.locator('.mail-btn', { hasText: '🗑 Mettre à la corbeille' }).click();
  await sawToast(page, '2 mail(s) à la corbeille');
  assert.equal(await page.locator('.mail-panel').count(), 0);
});

// A fake newsletter "from" a supplier the user writes to: the dialog shows what each choice would
// reach and the mail that would go out, the supplier's mails are not the default, and Cancel
// stops an attempt whose list never answers.
test('the unsubscribe dialog shows what it would reach and send, and Cancel stops it', async (t) => {
  const page = await clientPage(t);
  await host.deliver(`From: ${host.user}\r\nTo: Fournisseur <factures@fourni.fr>\r\nSubject: Commande\r\n`
    + `Message-ID: <commande-${Date.now()}@brindlemark.test>\r\n\r\nBonjour\r\n`, 'Sent');
  const supplier = 'Fournisseur <factures@fourni.fr>';
  await host.deliver(raw({ from: supplier, subject: 'Facture mars', body: 'Ci-joint.' }));
  await host.deliver(raw({ from: supplier, subject: 'Facture avril', body: 'Ci-joint.' }));
  await host.deliver(raw({
    from: supplier, subject: 'Lettre du fournisseur', body: 'Nos promotions.',
    headers: {
      'List-Id': 'Promos <promos.fourni.fr>',
      'List-Unsubscribe': '<mailto:stop@fourni.fr?subject=Arr%C3%AAt&body=Retirez-moi%20de%20la%20liste>, <http://liste.test/lent>',
      'List-Unsubscribe-Post': 'List-Unsubscribe=One-Click',
    },
  }));
  await openMail(page, 'Lettre du fournisseur');
  await panelButton(page, '🚫 Se désabonner').click();
  const dialog = page.locator('.mail-modal');
  const letter = dialog.locator('fieldset.mail-letter');
  await letter.waitFor();
  assert.deepEqual(await letter.locator('.mail-read-line').allTextContents(), ['À : stop@fourni.fr', 'Objet : Arrêt']);
  assert.equal(await letter.locator('pre').textContent(), 'Retirez-moi de la liste');
  assert.equal(await letter.getByLabel('Autoriser l’envoi de ce mail depuis mon compte').isChecked(), false);

  const listChoice = dialog.getByLabel('Mettre à la corbeille les 1 mail(s) de cette liste');
  const senderChoice = dialog.getByLabel('Mettre à la corbeille tous les mails de factures@fourni.fr (3)');
  assert.equal(await listChoice.isChecked(), true);
  assert.equal(await senderChoice.isChecked(), false);
  const senderOption = dialog.locator('.mail-scope-option', { hasText: 'tous les mails de factures@fourni.fr' });
  assert.deepEqual((await senderOption.locator('.mail-latest li').allTextContents()).map((l) => l.replace(/^.* · /, '')),
    ['Lettre du fournisseur', 'Facture avril', 'Facture mars']);
  await senderOption.locator('text=⚠ Vous avez déjà écrit à cette adresse.').waitFor();
  assert.ok(!(await dialog.textContent()).includes('null'), 'no stray placeholder in the dialog');
  await assertAccessible(page, 'the unsubscribe dialog with its choices');
  await screens(page, 'mail-unsubscribe');

  await dialog.locator('.mail-btn', { hasText: '🚫 Lancer' }).click();
  await dialog.locator('text=En cours… (jusqu’à deux minutes si Claude doit passer par une page web)').waitFor();
  await until('the one-click request at the list', () => listRequests.some((r) => r === 'POST /lent'));
  const cancel = dialog.locator('.mail-btn', { hasText: 'Annuler' });
  assert.equal(await cancel.isEnabled(), true, 'Cancel works while the attempt runs');
  await cancel.click();
  await sawToast(page, 'Désabonnement annulé');
  assert.equal(await page.locator('.mail-modal').count(), 0);
  assert.equal(await page.locator('.mail-panel').count(), 1, 'nothing moved: the reader stays open');
  const inbox = await host.subjects('INBOX');
  for (const subject of ['Facture mars', 'Facture avril', 'Lettre du fournisseur']) assert.ok(inbox.includes(subject), subject);
  assert.ok(!(await host.sent()).some((m) => m.includes('stop@fourni.fr')), 'no unsubscribe mail went out');
});

// A message the engine would give for the reader, as the test needs it.
const opened = (fields) => ({
  messageId: '<fil@exemple.fr>', subject: 'Devis', from: { name: 'Paul', address: 'paul@client.fr' },
  to: [{ name: '', address: 'jeanne@brindlemark.test' }], cc: [], date: new Date().toISOString(), flagged: false,
  text: 'Bonjour', attachments: [], triage: null, contact: null, unsub: { oneClick: false, mail: false, web: false },
  replyTo: null, references: [], ...fields,
});

test('replies go to the Reply-To person; reply to all copies the others but not the own address', async (t) => {
  const page = await clientPage(t, {
    before: (p) => fakeEngine(p, {
      'GET /accounts/a9/message': opened({
        replyTo: { name: 'Secrétariat', address: 'secretariat@client.fr' },
        to: [{ name: '', address: host.user }, { name: 'Léa', address: 'lea@client.fr' }],
        cc: [{ name: '', address: 'secretariat@client.fr' }, { name: 'Marc', address: 'marc@client.fr' }],
      }),
      'GET /accounts/a9/folders': [],
    }),
  });
  const composer = page.locator('.mail-compose');
  for (const [button, to, cc] of [
    ['↩ Répondre', 'secretariat@client.fr', ''],
    // an address field that takes several addresses keeps them without the blank after the comma
    ['↩↩ Tous', 'secretariat@client.fr', 'lea@client.fr,marc@client.fr'],
  ]) {
    await page.evaluate(() => MailUI.openReader('a9', 'INBOX', 5));
    await panelButton(page, button).click();
    await composer.waitFor();
    assert.deepEqual([await composer.getByLabel('À', { exact: true }).inputValue(), await composer.getByLabel('Cc', { exact: true }).inputValue()],
      [to, cc], button);
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await until('the panels closed', async () => (await page.locator('.mail-panel').count()) === 0);
  }
});

test('the composer asks before a typed message is lost, however it is closed', async (t) => {
  const page = await clientPage(t);
  const composer = page.locator('.mail-compose');
  const asked = () => page.evaluate(() => window.__confirms.splice(0));
  const answer = (yes) => page.evaluate((y) => { window.confirm = (text) => { window.__confirms.push(text); return y; }; }, yes);
  // ways out: the back button, Escape in a field, Escape once the focus has left the fields
  const ways = {
    'the back button': () => page.locator('.mail-panel .mail-panel-bar button').first().click(),
    'Escape in the body': () => composer.getByLabel('Message').press('Escape'),
    'Escape on the page': async () => {
      await page.locator('.mail-panel-title').click();
      await page.keyboard.press('Escape');
    },
  };
  for (const [way, leave] of Object.entries(ways)) {
    await page.evaluate(() => MailUI.openComposer({}));
    await composer.waitFor();
    await asked();
    // untouched: it closes without a question
    await leave();
    await until(`closed by ${way}`, async () => (await composer.count()) === 0);
    assert.deepEqual(await asked(), [], way);

    await page.evaluate(() => MailUI.openComposer({}));
    await composer.getByLabel('Message').fill('Un message à garder');
    await answer(false);
    await leave();
    assert.deepEqual(await asked(), ['Abandonner ce message ?'], way);
    assert.equal(await composer.getByLabel('Message').inputValue(), 'Un message à garder', way);
    await answer(true);
    await leave();
    await until(`abandoned by ${way}`, async () => (await composer.count()) === 0);
  }
});

test('Escape closes the top layer only: the dialog, then the reader beneath it', async (t) => {
  const page = await clientPage(t, {
    before: (p) => fakeEngine(p, {
      'GET /accounts/a9/message': opened({ subject: 'Lettre d’information', unsub: { oneClick: true, mail: false, web: false } }),
      'GET /accounts/a9/folders': [],
    }),
  });
  await page.evaluate(() => MailUI.openReader('a9', 'INBOX', 5));
  await panelButton(page, '🚫 Se désabonner').click();
  const dialog = page.locator('.mail-modal');
  await dialog.waitFor();
  // the focus leaves the dialog's buttons, as after a click on its text
  await dialog.locator('h3').click();
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Escape');
  await until('the dialog closed', async () => (await dialog.count()) === 0);
  assert.equal(await page.locator('.mail-panel').count(), 1, 'the reader stays');
  await page.keyboard.press('Escape');
  await until('the reader closed', async () => (await page.locator('.mail-panel').count()) === 0);
});

test('"+ Fiche client" becomes the file\'s mark once made', async (t) => {
  const posted = [];
  const page = await clientPage(t, {
    before: (p) => fakeEngine(p, {
      'GET /accounts/a9/message': opened({ from: { name: 'Paul', address: 'paul@client.fr' } }),
      'GET /accounts/a9/folders': [],
      'POST /contacts': (request) => { posted.push(JSON.parse(request.postData())); return { ok: true }; },
    }),
  });
  await page.evaluate(() => MailUI.openReader('a9', 'INBOX', 5));
  await panelButton(page, 'Fiche client').click();
  await sawToast(page, 'Fiche créée');
  await page.locator('.mail-panel .mail-pill.ok', { hasText: '👤 client' }).waitFor();
  assert.equal(await panelButton(page, 'Fiche client').count(), 0);
  assert.deepEqual(posted, [{ address: 'paul@client.fr', name: 'Paul', type: 'client' }]);
});

test('clearing the inbox search with the field\'s ✕ brings the whole list back', async (t) => {
  const page = await clientPage(t, {
    before: (p) => fakeEngine(p, {
      'GET /unified': (request) => {
        const q = new URL(request.url()).searchParams.get('q');
        const all = ['Facture 12', 'Devis cuisine', 'Relance'].map((subject, i) => ({
          accountId: 'a9', folder: 'INBOX', uid: i + 1, seen: true, subject, date: new Date().toISOString(),
          from: { name: 'Paul', address: 'paul@client.fr' }, to: [],
        }));
        return q ? all.filter((m) => m.subject.toLowerCase().includes(q.toLowerCase())) : all;
      },
    }),
  });
  await openTab(page, 'inbox');
  const rows = page.locator('.mail-item');
  await until('three rows', async () => (await rows.count()) === 3);
  const search = page.getByLabel('Rechercher');
  await search.fill('facture');
  await search.press('Enter');
  await until('the search', async () => (await rows.count()) === 1);
  // what the ✕ does: empties the field, without Enter
  await search.fill('');
  await until('the whole list again', async () => (await rows.count()) === 3);
});

test('at 700px the composer\'s send bar hides nothing of the message', async (t) => {
  const page = await clientPage(t, {
    viewport: { width: 700, height: 700 },
    before: (p) => fakeEngine(p, { 'GET /accounts/a9/message': opened({}), 'GET /accounts/a9/folders': [] }),
  });
  await page.evaluate(() => MailUI.openReader('a9', 'INBOX', 5));
  await panelButton(page, '↩ Répondre').click();
  const composer = page.locator('.mail-compose');
  await composer.waitFor();
  // the bar lies below the part that scrolls, never over it
  const scrolling = await page.locator('.mail-panel-body').last().boundingBox();
  const bar = await panelButton(page, '📤 Envoyer').evaluate((b) => b.parentElement.getBoundingClientRect().toJSON());
  assert.ok(bar.top >= scrolling.y + scrolling.height - 1, `bar at ${bar.top}, scrolling part down to ${scrolling.y + scrolling.height}`);
  for (const what of [composer.locator('.mail-btn', { hasText: '📎 Joindre' }), composer.locator('summary', { hasText: 'Message cité' })]) {
    await what.evaluate((el) => el.scrollIntoView({ block: 'end' }));
    // what lies at the middle of the control is the control itself
    const hit = await what.evaluate((el) => {
      const box = el.getBoundingClientRect();
      return el.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
    });
    assert.ok(hit, await what.textContent());
  }
  await panelButton(page, '📤 Envoyer').waitFor();
});
