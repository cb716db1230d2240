// The mail tab's drawing and actions against answers a test controls: the launcher and the engine
// are real, the engine's mail answers are replaced where a case needs an exact record.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchBrowser, openPage, startLauncher, until } from './harness.mjs';
import {
  activeTab, assertAccessible, daysAgo, fakeEngine, minutesAgo, openTab, record, sawToast, status, tabLabel,
} from './mail-harness.mjs';

let browser;
let app;
before(async () => { browser = await launchBrowser(); });
after(() => browser.close());

// One launcher for the whole file: every case replaces the answers it needs.
const stops = [];
before(async () => {
  app = await startLauncher({ after: (stop) => stops.push(stop) });
});
after(async () => {
  for (const stop of stops) await stop();
});

async function mailPage(t, engine, options = {}) {
  let requests;
  const page = await openPage(t, browser, app, {
    ...options,
    before: async (p, context) => {
      requests = await fakeEngine(p, engine);
      await p.addInitScript(() => {
        window.__confirms = [];
        window.confirm = (text) => { window.__confirms.push(text); return true; };
      });
      if (options.before) await options.before(p, context);
    },
  });
  return { page, requests };
}

test('the age and date formats', async (t) => {
  const { page } = await mailPage(t, {});
  const cases = [[59, '59 min'], [90, '2 h'], [36 * 60, '2 j'], [0, '0 min']];
  for (const [minutes, shown] of cases) {
    assert.equal(await page.evaluate((m) => MailUI.ago(new Date(Date.now() - m * 60000).toISOString()), minutes), shown);
  }
  const dates = await page.evaluate(() => {
    const now = new Date();
    const earlier = new Date(now.getFullYear(), 0, 1, 9, 5);
    return [MailUI.shortDate(now.toISOString()), MailUI.shortDate(earlier.toISOString()),
      MailUI.shortDate(new Date(2024, 2, 5, 12).toISOString())];
  });
  assert.match(dates[0], /^\d\d:\d\d$/);
  assert.equal(dates[1], new Date().getMonth() === 0 && new Date().getDate() === 1 ? '09:05' : '01/01');
  assert.equal(dates[2], '05/03/24');
});

test('"À traiter": consent first, hostile text stays text, confidence, status line, counts', async (t) => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  const { page } = await mailPage(t, {
    'GET /status': status({ review: 3, consent: 1, clients: 2 }, {
      accounts: [
        { id: 'a1', label: 'Pro', status: { connected: true, mode: 'imap' } },
        { id: 'a2', label: 'Perso', status: { connected: false } },
      ],
      lastError: 'Perso : délai dépassé',
    }),
    'GET /messages?view=review': [
      record('r1', { subject: hostile, from: { name: hostile, address: 'x@exemple.fr' }, confidence: 0.856,
        reasons: [hostile], claude: { reason: hostile, suggestedAction: null } }),
      record('r2', { proposeAllow: true }),
      record('r3', { state: 'consent' }),
    ],
  });
  const cards = page.locator('.mail-card');
  await until('three cards', async () => (await cards.count()) === 3);
  assert.equal(await cards.nth(0).locator('.mail-subj').textContent(), 'Sujet r3');
  assert.deepEqual(await cards.nth(0).locator('.mail-btn').allTextContents(), ['✅ Autoriser Claude', '🚫 Ne pas l’envoyer']);
  assert.equal(await cards.nth(1).locator('.mail-subj').textContent(), hostile);
  assert.equal(await cards.nth(1).locator('.mail-reasons li').textContent(), hostile);
  assert.equal(await cards.nth(1).locator('.mail-claude').textContent(), `🤖 ${hostile} ()`);
  assert.equal(await page.locator('#mailRoot img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await cards.nth(1).locator('.mail-conf').getAttribute('title'), 'Confiance 86%');
  assert.equal(await cards.nth(1).locator('.mail-conf i').getAttribute('style'), 'width:86%');
  // "+ confiance" is primary exactly where the engine proposes it
  const trust = (n) => cards.nth(n).locator('.mail-btn', { hasText: '✅ + confiance' }).getAttribute('class');
  assert.equal(await trust(1), 'mail-btn');
  assert.equal(await trust(2), 'mail-btn primary');

  assert.equal(await tabLabel(page, 'review'), 'À traiter (3)');
  assert.equal(await tabLabel(page, 'clients'), 'Clients (2)');
  assert.equal(await tabLabel(page, 'spam'), 'Spam');
  assert.equal(await page.locator('.mail-status').getAttribute('class'), 'mail-status bad');
  assert.equal(await page.locator('.mail-status').textContent(), '🔴 Perso : connexion…⚠ Perso : délai dépassé');
  assert.equal(await page.locator('.feed-status').first().textContent(),
    '🤖 Claude a analysé 4 mail(s) — 1 aujourd’hui, 3 sur 7 jours');
  await assertAccessible(page, '"À traiter"');
});

test('status line: no account, demo only, all connected', async (t) => {
  const cases = [
    [{ accounts: [] }, 'Aucun compte : ouvrez ⚙ pour en ajouter un.'],
    [{ accounts: [{ label: 'Démo', status: { connected: true, mode: 'demo' } }] },
      '🧪 Mode démo (faux mails) — ajoutez votre vrai compte dans ⚙'],
    [{ accounts: [{ label: 'Pro', status: { connected: true, mode: 'imap' } }, { label: 'Perso', status: { connected: true } }] },
      '🟢 Pro · Perso'],
  ];
  for (const [extra, line] of cases) {
    const { page } = await mailPage(t, { 'GET /status': status({}, extra), 'GET /messages?view=clients': [] });
    await until(`the status line "${line}"`, async () => (await page.locator('.mail-status').textContent()) === line);
    await page.context().close();
  }
});

test('deciding: one request per double click, the jump to "Clients", a refused decision as a toast', async (t) => {
  let waiting = 1;
  const { page, requests } = await mailPage(t, {
    'GET /status': () => status({ review: waiting }),
    'GET /messages?view=review': () => (waiting ? [record('r1'), record('r2')] : []),
    'GET /messages?view=clients': [],
    'POST /messages/r1/decide': async () => {
      await new Promise((resolve) => setTimeout(resolve, 300));
      waiting = 0;
      return record('r1', { state: 'kept' });
    },
    'POST /messages/r2/decide': { status: 400, json: { error: 'Décision inconnue' } },
  });
  const legit = page.locator('.mail-card').nth(1).locator('.mail-btn', { hasText: '✅ Légitime' });
  await legit.waitFor();
  // the failing one first: a red toast with the engine's words, and the view still works
  await page.locator('.mail-card').nth(1).locator('.mail-btn', { hasText: '🗑 Spam' }).click();
  await sawToast(page, 'Erreur : Décision inconnue');
  assert.equal(await page.locator('.mail-toast.bad').count() >= 1, true);

  await page.locator('.mail-card').first().locator('.mail-btn', { hasText: '✅ Légitime' }).dblclick();
  await sawToast(page, 'Classé légitime');
  await until('the jump to "Clients"', async () => (await activeTab(page)) === 'clients');
  assert.deepEqual(requests.filter((r) => r.key === 'POST /messages/r1/decide').map((r) => r.body), [{ action: 'legit' }]);
  assert.deepEqual(requests.filter((r) => r.key === 'POST /messages/r2/decide').map((r) => r.body), [{ action: 'spam' }]);
  await page.locator('.feed-status', { hasText: 'Aucun mail client.' }).waitFor();

  // a later click on "À traiter" stays there
  await openTab(page, 'review');
  await page.locator('.feed-status', { hasText: 'Rien à trancher 🎉' }).waitFor();
  assert.equal(await activeTab(page), 'review');
});

test('the buttons of each list send their decision', async (t) => {
  const { page, requests } = await mailPage(t, {
    'GET /status': status({ review: 1 }),
    'GET /messages?view=review': [record('r1', { from: { address: 'banni@exemple.fr' } }), record('c1', { state: 'consent' })],
    'GET /messages?view=notifications': [record('n1', { category: 'notification' })],
    'GET /messages?view=spam': [record('s1', { category: 'spam' })],
    'POST /messages/r1/decide': {}, 'POST /messages/r1/analyze': {}, 'POST /messages/c1/consent': {},
    'POST /messages/n1/decide': {}, 'POST /messages/s1/decide': {},
  });
  const press = async (id, label) => {
    await page.locator('.mail-card', { hasText: `Sujet ${id}` }).locator('.mail-btn', { hasText: label }).click();
    const changes = () => requests.filter((r) => !r.key.startsWith('GET '));
    await until(`the request of ${label}`, () => changes().length > pressed);
    pressed = changes().length;
    return changes().at(-1);
  };
  let pressed = 0;
  const cases = [
    ['review', 'r1', '✅ + confiance', 'POST /messages/r1/decide', { action: 'legit', allow: true, scope: 'domain' }],
    ['review', 'r1', '⚠ Arnaque', 'POST /messages/r1/decide', { action: 'phishing' }],
    ['review', 'r1', '⛔ Bannir', 'POST /messages/r1/decide', { action: 'ban' }],
    ['review', 'r1', '🤖 Demander à Claude', 'POST /messages/r1/analyze', {}],
    ['review', 'c1', '✅ Autoriser Claude', 'POST /messages/c1/consent', { allow: true }],
    ['review', 'c1', '🚫 Ne pas l’envoyer', 'POST /messages/c1/consent', { allow: false }],
    ['notifs', 'n1', '☑ Lu', 'POST /messages/n1/decide', { action: 'done' }],
    ['notifs', 'n1', '👤 C’est un client', 'POST /messages/n1/decide', { action: 'legit' }],
    ['spam', 's1', '✅ Pas du spam', 'POST /messages/s1/decide', { action: 'legit' }],
    ['spam', 's1', '⛔ Bannir', 'POST /messages/s1/decide', { action: 'ban' }],
    ['spam', 's1', '🗑 Supprimer', 'POST /messages/s1/decide', { action: 'delete' }],
  ];
  await page.locator('.mail-card').first().waitFor();
  for (const [tab, id, label, key, body] of cases) {
    if ((await activeTab(page)) !== tab) await openTab(page, tab);
    const sent = await press(id, label);
    assert.deepEqual([sent.key, sent.body], [key, body], label);
  }
  assert.deepEqual(await page.evaluate(() => window.__confirms),
    ['Bannir banni@exemple.fr définitivement ?', 'Supprimer ce mail ?']);
});

test('"Clients": waiting age, reply editor, client files', async (t) => {
  const contact = {
    address: 'paul@client.fr', name: 'Paul', company: 'Atelier', phone: '', type: 'client', tags: ['devis'],
    notes: '<b>note</b>', waiting: 1, lastContact: minutesAgo(10),
  };
  const { page, requests } = await mailPage(t, {
    'GET /status': status({ clients: 1 }),
    'GET /messages?view=clients': [
      record('c1', { category: 'client', needsReply: true, handled: false, date: minutesAgo(120) }),
      record('c2', { category: 'client', needsReply: true, handled: true }),
    ],
    'GET /messages/c1': { ...record('c1'), text: 'Bonjour,\nun devis ?', replyDraft: 'Brouillon', replyTo: { address: 'devis@client.fr' } },
    'GET /messages/c2': { ...record('c2'), text: '' },
    'POST /messages/c1/suggest': { draft: 'Proposition <script>x</script>' },
    'POST /messages/c1/reply': { ok: true },
    'GET /contacts': [contact],
    'PATCH /contacts/paul%40client.fr': contact,
    'GET /contacts/paul%40client.fr/history': [
      { dir: 'in', accountId: 'a1', folder: 'INBOX', uid: 3, subject: 'Devis', date: minutesAgo(3), snippet: 's', waiting: true },
      { dir: 'out', accountId: 'a1', subject: 'Re: Devis', date: minutesAgo(1), snippet: 'r' },
    ],
  });
  const first = page.locator('.mail-card').first();
  await first.waitFor();
  assert.equal(await first.locator('.mail-age').textContent(), '⏳ attend depuis 2 h');
  assert.equal(await page.locator('.mail-card').nth(1).getAttribute('class'), 'mail-card done');
  assert.equal(await page.locator('.mail-card').nth(1).locator('.mail-btn').first().textContent(), '↩ Rouvrir');

  // the handled card opens without an editor, the waiting one with it
  await page.locator('.mail-card').nth(1).locator('.mail-head').click();
  await page.locator('.mail-card').nth(1).locator('pre.mail-body', { hasText: '(vide)' }).waitFor();
  assert.equal(await page.locator('.mail-card').nth(1).locator('textarea').count(), 0);
  await first.locator('.mail-head').press('Enter');
  const editor = first.locator('.mail-reply');
  await editor.waitFor();
  assert.equal(await first.locator('pre.mail-body').textContent(), 'Bonjour,\nun devis ?');
  assert.equal(await editor.getByLabel('À', { exact: true }).inputValue(), 'devis@client.fr');
  assert.equal(await editor.locator('textarea').inputValue(), 'Brouillon');
  await editor.getByLabel('Consigne pour Claude').fill('proposer jeudi');
  await editor.locator('.mail-btn', { hasText: '🤖 Proposer une réponse' }).click();
  await until('the draft', async () => (await editor.locator('textarea').inputValue()) === 'Proposition <script>x</script>');
  assert.deepEqual(requests.find((r) => r.key === 'POST /messages/c1/suggest').body, { instructions: 'proposer jeudi' });

  // no address: nothing asked, nothing sent
  await editor.getByLabel('À', { exact: true }).fill('  ');
  await editor.locator('.mail-btn', { hasText: '📤 Envoyer' }).click();
  assert.deepEqual(await page.evaluate(() => window.__confirms), []);
  await editor.getByLabel('À', { exact: true }).fill(' paul@client.fr ');
  await editor.locator('.mail-btn', { hasText: '📤 Envoyer' }).click();
  await sawToast(page, 'Réponse envoyée');
  assert.deepEqual(await page.evaluate(() => window.__confirms), ['Envoyer à paul@client.fr ?']);
  assert.deepEqual(requests.find((r) => r.key === 'POST /messages/c1/reply').body,
    { text: 'Proposition <script>x</script>', to: 'paul@client.fr' });

  // client files: the list, the card, tags split at commas
  await page.locator('.mail-tabs.sub button', { hasText: 'Fiches clients' }).click();
  const item = page.locator('.mail-item').first();
  await item.waitFor();
  assert.equal(await item.locator('.mail-pill').textContent(), '⏳ 1');
  assert.equal(await item.locator('.mail-item-subj').textContent(), 'client · Atelier — paul@client.fr');
  await item.focus();
  await page.keyboard.press('Enter');
  const panel = page.locator('.mail-panel');
  await panel.locator('h3', { hasText: 'paul@client.fr' }).waitFor();
  assert.equal(await panel.getByLabel('Notes').inputValue(), '<b>note</b>');
  await panel.getByLabel('Étiquettes').fill('devis, , urgent');
  await panel.locator('.mail-btn', { hasText: '💾 Enregistrer' }).click();
  await sawToast(page, 'Fiche enregistrée');
  assert.deepEqual(requests.find((r) => r.key === 'PATCH /contacts/paul%40client.fr').body,
    { name: 'Paul', company: 'Atelier', phone: '', type: 'client', notes: '<b>note</b>', tags: ['devis', 'urgent'] });
  assert.deepEqual(await panel.locator('.mail-item-from').allTextContents(), ['⬇ Reçu · ⏳ attend une réponse', '⬆ Envoyé']);
  await assertAccessible(page, 'the client file');
  await page.keyboard.press('Escape');
  assert.equal(await panel.count(), 0);
});

test('"Spam": Claude\'s proposal shown as text and applied', async (t) => {
  const proposal = {
    explanation: '<i>trop</i> de spam', blockedSenders: ['a@spam.fr', 'b@spam.fr'], allowedSenders: [],
    spamKeywords: ['casino'], urgencyKeywords: [],
  };
  let suggested = 0;
  const { page, requests } = await mailPage(t, {
    'GET /status': status(),
    'GET /messages?view=clients': [],
    'GET /messages?view=spam': [],
    'POST /rules/suggest': () => (suggested++ ? proposal : { status: 400, json: { error: 'Aucune correction à apprendre' } }),
    'POST /rules/apply': { ok: true },
  });
  await openTab(page, 'spam');
  await page.locator('.feed-status', { hasText: 'Aucun spam ni arnaque.' }).waitFor();
  const ask = page.locator('.mail-btn', { hasText: '🤖 Claude : mettre à jour les règles' });
  await ask.click();
  await sawToast(page, 'Erreur : Aucune correction à apprendre');
  await ask.click();
  const card = page.locator('.mail-proposal');
  await card.waitFor();
  assert.deepEqual(await card.locator('.mail-claude').allTextContents(),
    ['blockedSenders : a@spam.fr, b@spam.fr', 'spamKeywords : casino']);
  assert.equal(await card.locator('.mail-snip').textContent(), '<i>trop</i> de spam');
  await card.locator('.mail-btn', { hasText: 'Appliquer' }).click();
  await sawToast(page, 'Règles mises à jour');
  assert.deepEqual(requests.find((r) => r.key === 'POST /rules/apply').body, proposal);
});

test('the learned filter: what it decided on cards, what it knows and forgetting in the settings', async (t) => {
  let known = { enabled: true, spam: 1, legit: 412, ready: false, learning: false, read: 0 };
  const { page, requests } = await mailPage(t, {
    'GET /status': status({ spam: 1 }),
    'GET /messages?view=clients': [],
    'GET /messages?view=spam': [
      record('s1', { category: 'spam', state: 'auto', via: 'learned', confidence: 0.998,
        learned: { verdict: 'spam', score: 0.998 }, reasons: ['Filtre appris : spam (« cadeau », « cliquez »)'] }),
      record('s2', { category: 'spam', state: 'review', via: 'rules', learned: { verdict: 'legit', score: 0.02 } }),
      record('s3', { category: 'spam', state: 'review', via: 'rules', learned: { verdict: 'unsure', score: 0.6 } }),
      record('s4', { category: 'phishing', state: 'auto', via: 'learned', confidence: 0.99,
        learned: { verdict: 'spam', score: 0.99 }, reasons: ['Cite « paypal » mais vient de paypal-verif.example', 'Filtre appris : spam'] }),
    ],
    'GET /filter': () => known,
    'POST /filter/forget': () => {
      known = { ...known, spam: 0, legit: 0 };
      return known;
    },
  });
  await openTab(page, 'spam');
  const cards = page.locator('.mail-card');
  await until('four cards', async () => (await cards.count()) === 4);
  const notes = async (i) => cards.nth(i).locator('.mail-claude').allTextContents();
  assert.deepEqual(await notes(0), ['🧮 Rangé en spam par le filtre appris']);
  assert.deepEqual(await notes(1), ['🧮 Jugé légitime par le filtre appris']);
  assert.deepEqual(await notes(2), []);
  // phishing the rules suspected and the filter was sure of keeps its name
  assert.deepEqual(await notes(3), ['🧮 Arnaque confirmée par le filtre appris']);

  await openTab(page, 'settings');
  const line = page.locator('#filter-known');
  await until('what it knows', async () => (await line.textContent())
    === 'Appris : 1 spam, 412 mails légitimes — il décide à partir de 50 de chaque');
  // right under its switch
  assert.equal(await page.locator('.mail-field:has(#set-learnedFilter) + .filter-known').count(), 1);
  await assertAccessible(page, 'the settings with the learned filter');
  await page.locator('.filter-known .mail-btn', { hasText: 'Oublier' }).click();
  await sawToast(page, 'Filtre oublié');
  assert.match((await page.evaluate(() => window.__confirms)).at(-1), /^Oublier tout ce que le filtre a appris/);
  assert.equal(requests.filter((r) => r.key === 'POST /filter/forget').length, 1);
  await until('forgotten', async () => (await line.textContent()).startsWith('Appris : 0 spam, 0 mail légitime'));

  known = { ...known, learning: true, read: 740 };
  await openTab(page, 'settings');
  await until('its progress', async () => (await line.textContent()).endsWith('apprentissage en cours (740 mails lus)'));
});

test('"Commandes": steps, late orders, short names, spending, old orders, pictures one at a time', async (t) => {
  const long = 'Lampe de bureau LED orientable avec pince et port USB intégré pour atelier';
  const orders = [
    { key: 'k1', status: 'shipped', statusLabel: 'Expédiée', late: true, items: [long, 'Câble'], orderNumber: '123',
      total: 1234.5, createdAt: daysAgo(3), updatedAt: daysAgo(1), eta: 'demain', trackUrl: 'https://suivi.exemple.fr/1',
      events: [{ status: 'confirmed', date: daysAgo(3) }, { status: 'shipped', date: daysAgo(1) }] },
    { key: 'k2', status: 'out_for_delivery', statusLabel: 'En livraison', items: [], tracking: 'XY1', carrier: 'Colissimo',
      total: null, createdAt: daysAgo(2), image: 'http://images.exemple.fr/a.jpg',
      events: [{ status: 'attempted', date: daysAgo(1) }] },
    { key: 'k3', status: 'delivered', statusLabel: 'Livrée', items: ['Stylo, bleu'], total: 12.5, createdAt: daysAgo(5),
      updatedAt: daysAgo(2), events: [{ status: 'confirmed', date: daysAgo(5) }, { status: 'delivered', date: daysAgo(2) }] },
    { key: 'k4', status: 'delivered', statusLabel: 'Livrée', items: ['Vieux'], total: 5, createdAt: daysAgo(40),
      updatedAt: daysAgo(31), image: '', events: [] },
  ];
  const month = (d) => daysAgo(d).slice(0, 7);
  let answered = 0;
  const { page, requests } = await mailPage(t, {
    'GET /status': status({ orders: 2 }),
    'GET /messages?view=clients': [],
    'GET /orders': { orders, byMonth: { [month(3)]: 1234.5, '2020-01': 12.34 }, labels: { attempted: 'Livraison manquée' } },
    'GET /orders/k1/image': async () => {
      await new Promise((resolve) => setTimeout(resolve, 200));
      answered++;
      return { url: 'https://m.media-amazon.com/images/I/a.jpg' };
    },
    'GET /orders/k3/image': () => ({ url: answered === 1 ? 'javascript:alert(1)' : '' }),
    'PATCH /orders/k1': {},
  });
  await openTab(page, 'orders');
  const cards = page.locator('.mail-card.order');
  await until('three order cards', async () => (await cards.count()) === 3);
  assert.deepEqual(await page.locator('.order-section').allTextContents(), ['En cours (2)', 'Terminées (2)']);
  const k1 = cards.nth(0);
  assert.equal(await k1.locator('.mail-pill').textContent(), '⏰ Expédiée');
  assert.match(await k1.locator('.mail-pill').getAttribute('class'), /warn/);
  assert.equal(await k1.locator('.order-title').textContent(), 'Lampe de bureau LED orientable avec pince et… (+1)');
  assert.equal(await k1.locator('.mail-line b').textContent(), '1234,50 €');
  assert.deepEqual(await k1.locator('.order-step.lit').count(), 2);
  assert.equal(await k1.locator('a', { hasText: '🚚 Suivre le colis' }).getAttribute('rel'), 'noopener noreferrer');
  const k2 = cards.nth(1);
  assert.equal(await k2.locator('.order-title').textContent(), 'Colis XY1');
  assert.deepEqual(await k2.locator('.order-step.lit').allTextContents(), [`Commandé`, 'Expédié',
    `En livraison${(await k2.locator('.order-step-date').nth(2).textContent())}`]);
  assert.match(await k2.locator('.order-ref').last().textContent(), /^⚠ Livraison manquée le \d\d\/\d\d$/);
  // an http picture is never loaded; the queue asks k1 then k3, one after the other
  assert.equal(await k2.locator('img.order-thumb').getAttribute('class'), 'order-thumb hidden');
  await until('the k1 picture', async () => (await k1.locator('img.order-thumb').getAttribute('src')) === 'https://m.media-amazon.com/images/I/a.jpg');
  await until('the k3 request', () => requests.some((r) => r.key === 'GET /orders/k3/image'));
  assert.deepEqual(requests.filter((r) => r.key.endsWith('/image')).map((r) => r.key), ['GET /orders/k1/image', 'GET /orders/k3/image']);
  assert.equal(await cards.nth(2).locator('img.order-thumb').getAttribute('class'), 'order-thumb hidden');

  // spending: the small month still draws 4%
  const bars = page.locator('.spend-bar i');
  assert.deepEqual(await bars.evaluateAll((list) => list.map((b) => b.style.width)), ['100%', '4%']);

  // the finished order stays unfolded after a redraw; the old one comes on demand and stays
  await cards.nth(2).locator('summary').click();
  await page.locator('.mail-btn', { hasText: 'Afficher les 1 plus anciennes' }).click();
  await until('four order cards', async () => (await cards.count()) === 4);
  assert.equal(await cards.nth(2).locator('details').getAttribute('open'), '');
  await page.evaluate(() => MailUI.rerender());
  await until('four order cards again', async () => (await cards.count()) === 4);
  assert.equal(await cards.nth(2).locator('details').getAttribute('open'), '');
  assert.equal(await cards.nth(3).locator('details').getAttribute('open'), null);

  await k1.locator('input[placeholder="Note…"]').fill('appeler le livreur');
  await k1.locator('.mail-btn', { hasText: '💾 Note' }).click();
  await sawToast(page, 'Note enregistrée');
  assert.deepEqual(requests.find((r) => r.key === 'PATCH /orders/k1').body, { note: 'appeler le livreur' });
  await assertAccessible(page, '"Commandes"');
});

test('keyboard: tabs and actions with Tab and Enter, with a visible focus', async (t) => {
  const { page, requests } = await mailPage(t, {
    'GET /status': status({ review: 1 }),
    'GET /messages?view=review': [record('r1')],
    'POST /messages/r1/decide': {},
  });
  await page.locator('.mail-card').waitFor();
  await page.locator('.mail-tabs button[data-tab="review"]').focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.tab), 'clients');
  const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.equal(ring, 'solid');
  await page.keyboard.press('Shift+Tab');
  // from the tab bar to the first action of the card
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(() => document.activeElement.textContent === '✅ Légitime')) break;
  }
  await page.keyboard.press('Enter');
  await until('the decision', () => requests.some((r) => r.key === 'POST /messages/r1/decide'));
});

test('a mail still under analysis waits in "À traiter" with its mark, and a decision on it is sent', async (t) => {
  let analysing = true;
  const { page, requests } = await mailPage(t, {
    'GET /status': () => status({ review: 1 }),
    'GET /messages?view=review': () => [record('p1', {
      state: analysing ? 'pending' : 'review', subject: 'Votre relevé', reasons: ['En attente d’analyse'],
    })],
    'POST /messages/p1/decide': () => { analysing = false; return record('p1', { state: 'done' }); },
  }, { before: (p) => p.clock.install() });
  const card = page.locator('.mail-card', { hasText: 'Votre relevé' });
  await card.locator('.mail-pill', { hasText: '⏳ analyse en cours' }).waitFor();
  assert.equal(await activeTab(page), 'review');
  assert.deepEqual(await card.locator('.mail-btn').allTextContents(),
    ['✅ Légitime', '✅ + confiance', '🗑 Spam', '⚠ Arnaque', '⛔ Bannir', '🤖 Demander à Claude']);
  // the engine settles it: the mark goes at the next look, seconds later rather than half a minute
  analysing = false;
  await until('the mark gone', async () => {
    await page.clock.runFor(5000);
    return (await card.locator('.mail-pill', { hasText: 'analyse en cours' }).count()) === 0;
  }, { tries: 3 });
  await card.locator('.mail-btn', { hasText: '🗑 Spam' }).click();
  await until('the decision', () => requests.some((r) => r.key === 'POST /messages/p1/decide'));
  assert.deepEqual(requests.find((r) => r.key === 'POST /messages/p1/decide').body, { action: 'spam' });
});

test('landing: "À traiter" once something waits there, "Clients" when only clients wait, else "À traiter"', async (t) => {
  const starting = { status: 503, json: { error: "le moteur n'est pas démarré" } };
  // each phase: the engine's status, for so many drawings of the list
  const cases = [
    // the engine is still starting, then sorts its first mails: two land in "À traiter"
    ['engine starting', [[starting, 2], [status(), 2], [status({ review: 2 })]], 'review', 2, 'Notifs'],
    // mail still being sorted after the first ones: the counts keep coming in
    ['still sorting', [[status({ review: 2 }), 1], [status({ review: 2, notifications: 1 })]], 'review', 2, 'Notifs (1)'],
    ['clients only', [[status({ clients: 2 })]], 'clients', 0, 'Notifs'],
    ['nothing anywhere', [[status()]], 'review', 0, 'Notifs'],
  ];
  for (const [name, phases, landed, cards, notifs] of cases) {
    let phase = 0;
    let draws = 0;
    const now = () => phases[phase][0];
    const { page } = await mailPage(t, {
      'GET /status': () => now(),
      'GET /messages?view=review': () => {
        const list = now().counts?.review ? [record('r1'), record('r2')] : [];
        if (++draws >= phases[phase][1]) [phase, draws] = [phase + 1, 0];
        return list;
      },
      'GET /messages?view=clients': [],
    }, { before: (p) => p.clock.install() });
    // thirty seconds of the page's clock, each given the moment its requests take
    for (let i = 0; i < 30; i++) {
      await page.clock.runFor(1000);
      await sleep(60);
    }
    assert.deepEqual([await activeTab(page), await page.locator('.mail-card').count(), await tabLabel(page, 'notifs')],
      [landed, cards, notifs], name);
    await page.context().close();
  }
});

test('an unfolded card without a reply editor shows its text and nothing else', async (t) => {
  const whole = (id) => ({ ...record(id), text: `Texte de ${id}` });
  const { page } = await mailPage(t, {
    'GET /status': status({ review: 1, notifications: 1 }),
    'GET /messages?view=review': [record('r1')],
    'GET /messages?view=notifications': [record('n1', { category: 'notification' })],
    'GET /messages?view=spam': [record('s1', { category: 'spam' })],
    'GET /messages?view=clients': [record('c1', { category: 'client', handled: true })],
    'GET /messages/r1': whole('r1'), 'GET /messages/n1': whole('n1'), 'GET /messages/s1': whole('s1'), 'GET /messages/c1': whole('c1'),
  });
  for (const [tab, id] of [['review', 'r1'], ['notifs', 'n1'], ['spam', 's1'], ['clients', 'c1']]) {
    await openTab(page, tab);
    const card = page.locator('.mail-card', { hasText: `Sujet ${id}` });
    await card.locator('.mail-head').click();
    await card.locator('pre.mail-body').waitFor();
    assert.equal(await card.locator('.mail-more').textContent(), `Texte de ${id}`, tab);
  }
});

test('each view and each tab opens at its top; the mail view comes back where it was left', async (t) => {
  const many = Array.from({ length: 30 }, (_, i) => record(`r${i}`));
  const { page } = await mailPage(t, {
    'GET /status': status({ review: 30 }),
    'GET /messages?view=review': many,
    'GET /messages?view=notifications': many.map((r) => ({ ...r, category: 'notification' })),
  }, { viewport: { width: 1280, height: 600 } });
  await until('thirty cards', async () => (await page.locator('.mail-card').count()) === 30);
  const scrolled = () => page.locator('.main').evaluate((m) => m.scrollTop);
  await page.locator('.main').evaluate((m) => { m.scrollTop = 900; });
  for (const view of ['settings', 'logs', 'ai']) {
    await page.locator(`.nav[data-view="${view}"]`).click();
    assert.equal(await scrolled(), 0, view);
  }
  await page.locator('.nav[data-view="mail"]').click();
  assert.equal(await scrolled(), 900);
  await openTab(page, 'notifs');
  assert.equal(await scrolled(), 0, 'another tab');
  // a redraw of the same tab keeps its place
  await page.locator('.main').evaluate((m) => { m.scrollTop = 700; });
  await page.evaluate(() => MailUI.rerender());
  await until('the redraw', async () => (await page.locator('.mail-card').count()) === 30);
  assert.equal(await scrolled(), 700);
});

test('long snippets and titles end on a whole word with "…"', async (t) => {
  const { page } = await mailPage(t, {});
  const cases = [
    ['Devis', 40, 'Devis'],
    ['Demande de devis pour la rénovation de la boutique', 40, 'Demande de devis pour la rénovation de…'],
    ['x'.repeat(50), 40, `${'x'.repeat(40)}…`],
    ['🙂'.repeat(41), 40, `${'🙂'.repeat(40)}…`],
    [`${'a'.repeat(39)} b`, 41, `${'a'.repeat(39)} b`],
  ];
  for (const [text, max, shown] of cases) {
    assert.equal(await page.evaluate(([x, n]) => MailUI.clip(x, n), [text, max]), shown, text);
  }
  // the engine's snippet is its first 160 characters: one that long was cut
  const long = `${'Bonjour, voici le devis demandé. '.repeat(5)}`.slice(0, 160);
  const { page: list } = await mailPage(t, {
    'GET /status': status({ review: 2 }),
    'GET /messages?view=review': [record('r1', { snippet: long }), record('r2', { snippet: 'Court et entier' })],
  });
  const snippets = list.locator('.mail-snip');
  await until('two cards', async () => (await snippets.count()) === 2);
  assert.equal(await snippets.nth(0).textContent(), `${long.slice(0, 159).replace(/\s+\S*$/, '')}…`);
  assert.equal(await snippets.nth(1).textContent(), 'Court et entier');
});

// How many lines the text of an element takes.
const lines = (locator) => locator.evaluate((el) => {
  const range = document.createRange();
  range.selectNodeContents(el);
  const tops = [...range.getClientRects()].map((r) => r.top).sort((a, b) => a - b);
  return tops.filter((top, i) => i === 0 || top - tops[i - 1] > 8).length;
});

test('narrow and wide: the stuck tab bar stays whole, labels stay on one line', async (t) => {
  const many = Array.from({ length: 30 }, (_, i) => record(`r${i}`));
  for (const width of [700, 1280]) {
    const { page } = await mailPage(t, {
      'GET /status': status({ review: 30 }),
      'GET /messages?view=review': many,
    }, { viewport: { width, height: 600 } });
    await until('thirty cards', async () => (await page.locator('.mail-card').count()) === 30);
    await page.locator('.main').evaluate((m) => { m.scrollTop = 800; });
    const main = await page.locator('.main').boundingBox();
    const tab = await page.locator('.mail-tabs button[data-tab="review"]').boundingBox();
    assert.ok(tab.y >= main.y, `${width}px: the tabs start ${main.y - tab.y}px above the main area`);

    const wrapped = {};
    await page.locator('.nav[data-view="ai"]').click();
    for (const [name, locator] of [['brand', page.locator('.brand')], ['active view button', page.locator('.nav.active')]]) {
      if (await locator.isVisible()) wrapped[name] = await lines(locator);
    }
    await page.locator('.nav[data-view="mail"]').click();
    await openTab(page, 'inbox');
    wrapped['✏ Écrire'] = await lines(page.locator('.mail-btn', { hasText: '✏ Écrire' }));
    assert.deepEqual(Object.values(wrapped).filter((n) => n !== 1), [], `${width}px: ${JSON.stringify(wrapped)}`);
    const side = await page.locator('.side').evaluate((s) => s.scrollWidth <= s.clientWidth || getComputedStyle(s).overflowX === 'auto');
    assert.ok(side, `${width}px: the side bar holds its content`);
    await page.context().close();
  }
});

test('every glyph is one that system fonts draw: no fullwidth plus, no power sign', async (t) => {
  const { page } = await mailPage(t, {
    'GET /status': status(),
    'GET /contacts': [],
    'GET /accounts/a1/message': {
      messageId: '<m@exemple.fr>', subject: 'Devis', from: { name: 'Paul', address: 'paul@client.fr' }, to: [], cc: [],
      date: new Date().toISOString(), text: 'Bonjour', attachments: [], triage: null, contact: null,
      unsub: { oneClick: false, mail: false, web: false }, replyTo: null, references: [],
    },
    'GET /accounts/a1/folders': [],
  });
  const texts = [await page.locator('.side').innerText()];
  await openTab(page, 'clients');
  await page.locator('.mail-tabs.sub button', { hasText: 'Fiches clients' }).click();
  await page.locator('.mail-content .mail-toolbar .mail-btn').waitFor();
  texts.push(await page.locator('#mailRoot').innerText());
  await openTab(page, 'settings');
  await page.locator('.account-add').waitFor();
  texts.push(await page.locator('#mailRoot').innerText());
  await page.evaluate(() => MailUI.openReader('a1', 'INBOX', 1));
  await page.locator('.mail-read-subj').waitFor();
  texts.push(await page.locator('.mail-panel').innerText());
  assert.deepEqual(texts.join('\n').match(/[\uFF0B\u23FB]/g), null);
});
