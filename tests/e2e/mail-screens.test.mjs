// Pictures of every mail tab, light and dark, narrow and wide, for a person to look at (not
// compared); and the accessibility check of every view of the page.
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { ARTIFACTS, launchBrowser, openPage, startLauncher, until } from './harness.mjs';
import {
  assertAccessible, daysAgo, fakeEngine, minutesAgo, openTab, record, status,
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
  'GET /messages?view=spam': [record('s1', { category: 'spam', subject: 'Gagnez un iPhone', confidence: 0.97 })],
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

test('no critical accessibility fault in any view', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app, { before: (p) => fakeEngine(p, sample) });
  for (const tab of ['inbox', 'review', 'clients', 'notifs', 'orders', 'spam', 'settings']) {
    await openTab(page, tab);
    await sleep(300);
    await assertAccessible(page, `the mail tab "${tab}"`);
  }
  for (const view of ['ai', 'logs', 'settings']) {
    await page.locator(`.nav[data-view="${view}"]`).click();
    await sleep(500);
    await assertAccessible(page, `the view "${view}"`);
  }
});
