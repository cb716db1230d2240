// Pictures of every mail tab, light and dark, narrow and wide, for a person to look at (not
// compared); and the accessibility check of every view of the page in every theme, with its picture.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { startFakeOllama } from './fake_ollama.mjs';
import { ARTIFACTS, launchBrowser, openPage, scriptedList, startLauncher, until } from './harness.mjs';
import {
  accessibilityFaults, daysAgo, fakeEngine, minutesAgo, openTab, record, status,
} from './mail-harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser.close());

const longSubject = 'Demande de devis pour la rénovation complète de la boutique et de son arrière-salle avant la rentrée';

// A small business's day: something to decide, clients waiting, notices, parcels, spam.
const sample = {
  'GET /status': status({ review: 2, consent: 1, clients: 2, notifications: 1, spam: 1, orders: 1 }, {
    claude: { total: 12, today: 2, week: 9 },
  }),
  'GET /messages?view=review': [
    record('r1', { state: 'consent', category: 'client', subject: longSubject, confidence: 0.62,
      from: { name: 'Mme Dupont-Lefèvre', address: 'c.dupont-lefevre@cabinet-architecture-exemple.fr' },
      reasons: ['Pièce d’identité possible : accord demandé avant Claude'] }),
    record('r2', { category: 'phishing', subject: 'Votre compte LWS sera suspendu sous 24 h', confidence: 0.71,
      reasons: ['cite « lws » sans venir de ses domaines', 'mot d’urgence : suspendu'], proposeAllow: true,
      claude: { reason: 'Lien vers un domaine sans rapport', suggestedAction: 'bannir' } }),
  ],
  'GET /messages?view=clients': [
    record('c1', { category: 'client', needsReply: true, handled: false, date: minutesAgo(300), subject: longSubject,
      confidence: 0.93, reasons: ['client connu'] }),
    record('c2', { category: 'client', needsReply: true, handled: true, subject: 'Merci pour la livraison' }),
  ],
  'GET /messages/c1': { ...record('c1'), text: 'Bonjour,\n\nPourriez-vous me faire un devis ?\n\nCordialement', replyDraft: '' },
  'GET /messages?view=notifications': [record('n1', { category: 'notification', subject: 'Votre facture LWS est disponible' })],
  'GET /messages?view=spam': [
    record('s1', { category: 'spam', subject: 'Gagnez un iPhone', confidence: 0.97 }),
    record('s2', { category: 'phishing', subject: 'Votre nom de domaine expire', confidence: 0.998, via: 'learned',
      learned: { verdict: 'spam', score: 0.998 },
      reasons: ['cite « ovh » sans venir de ses domaines', 'Filtre appris : spam (« renouvelez », « expire »)'] }),
  ],
  'GET /orders': {
    orders: [
      { key: 'k1', status: 'shipped', statusLabel: 'Expédiée', items: ['Lampe de bureau LED orientable avec pince et port USB, noir'],
        orderNumber: '402-1234567-1234567', total: 39.9, createdAt: daysAgo(2), updatedAt: daysAgo(1), eta: 'jeudi 18 décembre',
        trackUrl: 'https://suivi.exemple.fr/1', tracking: '6A12345678901', carrier: 'Colissimo', image: '',
        events: [{ status: 'confirmed', date: daysAgo(2) }, { status: 'shipped', date: daysAgo(1) }] },
      { key: 'k2', status: 'delivered', statusLabel: 'Livrée', items: ['Ramette papier A4'], total: 24.5, image: '',
        createdAt: daysAgo(6), updatedAt: daysAgo(3), invoice: true,
        events: [{ status: 'confirmed', date: daysAgo(6) }, { status: 'delivered', date: daysAgo(3) }] },
    ],
    byMonth: { [daysAgo(2).slice(0, 7)]: 64.4, [daysAgo(40).slice(0, 7)]: 120 },
    labels: {},
  },
};

test('screenshots of the mail tabs, light and dark, 700px and 1400px wide', async (t) => {
  await fs.mkdir(ARTIFACTS, { recursive: true });
  for (const theme of ['paper', 'tokyo']) {
    const app = await startLauncher(t, { prefs: { theme } });
    for (const width of [700, 1400]) {
      const page = await openPage(t, browser, app, {
        viewport: { width, height: 900 },
        before: (p) => fakeEngine(p, sample),
      });
      await until('the theme', () => page.evaluate((id) => BMTheme.current() === id, theme));
      for (const tab of ['inbox', 'review', 'clients', 'notifs', 'orders', 'spam', 'settings']) {
        await openTab(page, tab);
        if (tab === 'clients') await page.locator('.mail-card .mail-head').first().click();
        if (tab === 'settings') await page.locator('.mail-settings').waitFor();
        await sleep(300);
        await page.screenshot({ path: path.join(ARTIFACTS, `mail-${tab}-${theme}-${width}.png`) });
        if (tab === 'clients') {
          await page.locator('.mail-tabs.sub button', { hasText: 'Fiches clients' }).click();
          await sleep(300);
          await page.screenshot({ path: path.join(ARTIFACTS, `mail-files-${theme}-${width}.png`) });
        }
      }
    }
  }
});

// The views the interface can show, each opened from the one before as a user would; the
// overlays (reader, dialog, composer, client file) lie over the mail view.
const reader = {
  messageId: '<m7@exemple.fr>', subject: longSubject, from: { name: 'Mme Dupont-Lefèvre', address: 'c.dupont@exemple.fr' },
  to: [{ name: 'Jeanne', address: 'jeanne@brindlemark.test' }], cc: [], date: minutesAgo(90), flagged: true,
  text: 'Bonjour,\n\nPourriez-vous me faire un devis pour la boutique ?\n\nCordialement', html: null,
  attachments: [{ index: 0, name: 'plan de la boutique.pdf', size: 230000 }],
  triage: { id: 'r1', category: 'client', confidence: 0.62, reasons: ['client connu'] }, contact: null,
  unsub: { oneClick: true, mail: false, web: true }, replyTo: null, references: [],
};
const contact = {
  address: 'c.dupont@exemple.fr', name: 'Mme Dupont-Lefèvre', company: 'Cabinet', phone: '', type: 'client',
  tags: ['devis'], notes: '', waiting: 1, lastContact: minutesAgo(90),
};
const everything = {
  ...sample,
  'GET /accounts/a1/message': reader,
  'GET /accounts/a1/folders': [{ path: 'INBOX', name: 'Boîte de réception', unseen: 3 }],
  'POST /accounts/a1/unsubscribe/preview': {
    address: 'c.dupont@exemple.fr', scope: 'list',
    list: { by: 'listId', count: 2, latest: [{ subject: 'Lettre de mars', date: minutesAgo(90) }] },
    sender: { count: 4, latest: [{ subject: longSubject, date: minutesAgo(90) }], cautions: ['Cette adresse a une fiche contact.'], blocks: true },
    mail: { to: 'stop@exemple.fr', subject: 'unsubscribe', text: 'unsubscribe' },
  },
  'GET /contacts': [contact],
  'GET /contacts/c.dupont%40exemple.fr/history': [
    { dir: 'in', accountId: 'a1', folder: 'INBOX', uid: 7, subject: longSubject, date: minutesAgo(90), snippet: 'Bonjour', waiting: true },
  ],
};

const panelBack = (page) => page.locator('.mail-panel').last().locator('.mail-panel-bar button').first().click();
const nav = async (page, view, ready) => {
  await page.locator(`.nav[data-view="${view}"]`).click();
  await page.locator(ready).first().waitFor();
};
const VIEWS = [
  ['mail-review', (page) => openTab(page, 'review')],
  ['mail-clients', async (page) => {
    await openTab(page, 'clients');
    await page.locator('.mail-card .mail-head').first().click();
    await page.locator('.mail-reply').waitFor();
  }],
  ['mail-files', async (page) => {
    await page.locator('.mail-tabs.sub button', { hasText: 'Fiches clients' }).click();
    await page.locator('.mail-item').first().waitFor();
  }],
  ['client-file', async (page) => {
    await page.locator('.mail-item').first().click();
    await page.locator('.mail-panel .mail-item').first().waitFor();
  }],
  ['mail-notifs', async (page) => { await panelBack(page); await openTab(page, 'notifs'); }],
  ['mail-orders', (page) => openTab(page, 'orders')],
  ['mail-spam', (page) => openTab(page, 'spam')],
  ['mail-settings', async (page) => { await openTab(page, 'settings'); await page.locator('.mail-settings').waitFor(); }],
  ['mail-inbox', async (page) => { await openTab(page, 'inbox'); await page.locator('.mail-item').first().waitFor(); }],
  ['reader', async (page) => {
    await page.evaluate(() => MailUI.openReader('a1', 'INBOX', 7));
    await page.locator('.mail-read-subj').waitFor();
  }],
  ['unsubscribe', async (page) => {
    await page.locator('.mail-panel .mail-btn', { hasText: '🚫 Se désabonner' }).click();
    await page.locator('.mail-modal .mail-scope').waitFor();
  }],
  ['composer', async (page) => {
    await page.locator('.mail-modal .mail-btn', { hasText: 'Annuler' }).click();
    await page.locator('.mail-panel .mail-btn', { hasText: '↩ Répondre' }).first().click();
    await page.locator('.mail-compose').waitFor();
  }],
  ['toasts', async (page) => {
    await panelBack(page);
    await page.locator('.mail-panel').last().waitFor({ state: 'attached' });
    await panelBack(page);
    // kept on the page for the check: the toolkit's own toasts leave after a few seconds
    await page.evaluate(() => document.body.append(
      MailUI.h('div', { class: 'mail-toast', style: 'bottom:150px' }, 'Brouillon enregistré'),
      MailUI.h('div', { class: 'mail-toast bad' }, 'Erreur : le serveur a refusé le message')));
  }],
  ['models', async (page) => {
    await page.evaluate(() => document.querySelectorAll('.mail-toast').forEach((t) => t.remove()));
    await nav(page, 'ai', '.ai-job');
  }],
  ['logs', (page) => nav(page, 'logs', '.logline.error')],
  ['settings', (page) => nav(page, 'settings', '.theme-gallery')],
];

// Every look: the style sheet's light and dark sets ("Système"), then each palette.
async function looks(page) {
  const palettes = await page.evaluate(() => BMTheme.THEMES.slice(1).map((t) => t.id));
  return [['auto-light', 'auto', 'light'], ['auto-dark', 'auto', 'dark'], ...palettes.map((id) => [id, id, 'dark'])];
}

test('every view in every theme: no serious or critical accessibility fault, with its picture', async (t) => {
  const dir = path.join(ARTIFACTS, 'looks');
  await fs.mkdir(dir, { recursive: true });
  const ollama = await startFakeOllama(t, { models: { 'qwen2.5:7b': 4_683_087_332 } });
  const app = await startLauncher(t, { env: { OLLAMA_HOST: ollama.host } });
  const page = await openPage(t, browser, app, {
    before: async (p) => {
      await fakeEngine(p, everything);
      // downloads in each state, so every pill of the models page is drawn
      await p.route((url) => url.pathname === '/api/ai/status', async (route) => {
        const real = await (await route.fetch()).json();
        await route.fulfill({ json: { ...real, jobs: [
          { id: 'pull:qwen2.5:3b', label: 'Téléchargement de qwen2.5:3b', state: 'running', status: 'téléchargement', percent: 42 },
          { id: 'pull:gemma2:9b', label: 'Téléchargement de gemma2:9b', state: 'error', error: 'modèle introuvable', percent: null },
          { id: 'install', label: 'Installation d’Ollama', state: 'done', status: 'terminé', percent: 100 },
        ] } });
      });
      const lines = await scriptedList(p, '/api/logs');
      ['debug', 'info', 'warn', 'error'].forEach((level, i) => lines.push({
        id: i + 1, at: new Date().toISOString(), level, source: 'tri', msg: `Ligne ${level} du journal`,
      }));
    },
  });
  const all = await looks(page);
  const found = new Map(all.map(([name]) => [name, { serious: 0, critical: 0, faults: [] }]));
  const headings = {};
  for (const [view, open] of VIEWS) {
    await open(page);
    // one level-one heading names the view (the mail view's is for screen readers only)
    headings[view] = await page.evaluate(() => [...document.querySelectorAll('h1')]
      .filter((h) => h.getClientRects().length).map((h) => h.textContent));
    for (const [name, id, scheme] of all) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.evaluate((theme) => BMTheme.apply(theme, false), id);
      await sleep(50);
      // the first look runs every rule; a theme changes nothing but colours after that
      const faults = await accessibilityFaults(page, name === all[0][0] ? undefined : ['color-contrast', 'link-in-text-block']);
      const tally = found.get(name);
      for (const f of faults) {
        tally[f.impact] += f.nodes.length;
        tally.faults.push(`${view}: ${f.id} (${f.nodes.length}) ${f.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
      }
      await page.screenshot({ path: path.join(dir, `${view}-${name}.png`) });
    }
  }
  console.log(['theme            serious critical', ...[...found].map(([name, c]) => `${name.padEnd(16)} ${String(c.serious).padStart(7)} ${String(c.critical).padStart(8)}`)].join('\n'));
  assert.deepEqual([...found].filter(([, c]) => c.faults.length).map(([name, c]) => [name, c.faults]), []);
  assert.deepEqual(Object.entries(headings).filter(([, h]) => h.length !== 1), []);
  assert.deepEqual([headings['mail-review'], headings.models, headings.logs, headings.settings],
    [['Mail'], ["Modèles d'analyse"], ['Journal'], ['Paramètres']]);
});
