// A newcomer's first minute: a fresh data directory, the demo mailbox, no local model answering.
// The page opens as the launcher opens it, before the engine is ready; how long the sorted mail
// takes to show is printed here and measured by bench/first_start.sh, never asserted.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { freePort, launchBrowser, openPage, startLauncher, until } from './harness.mjs';
import { activeTab, assertAccessible, openTab, tabLabel } from './mail-harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser.close());

const subjects = (page) => page.locator('.mail-content .mail-card .mail-subj').allTextContents();

test('on a first start the demo\'s sorted mail is in its tabs, the mails to decide in "À traiter"', async (t) => {
  // nothing listens there: the local model cannot answer
  const app = await startLauncher(t, { env: { OLLAMA_HOST: `127.0.0.1:${await freePort()}` } });
  const page = await openPage(t, browser, app, { waitEngine: false });
  const opened = Date.now();
  await until('the sorted demo mail', async () => (await activeTab(page)) === 'review'
    && (await page.locator('.mail-content[data-tab="review"] .mail-card').count()) === 2
    && (await tabLabel(page, 'notifs')) === 'Notifs (1)'
    && (await tabLabel(page, 'orders')) === 'Commandes (1)', { tries: 300, every: 50 });
  console.log(`first start: the sorted demo mail in its tabs ${Date.now() - opened} ms after the page opened`);
  assert.deepEqual((await subjects(page)).sort(), ["Devis pour la réparation d'une carte électronique", 'Votre relevé']);
  await assertAccessible(page, '"À traiter" on a first start');

  for (const [tab, shown] of [
    ['notifs', ['Votre facture LWS est disponible']],
    ['spam', ['Gagnez du trafic : offre exclusive référencement', 'URGENT : votre hébergement LWS sera suspendu sous 24h']],
  ]) {
    await openTab(page, tab);
    assert.deepEqual((await subjects(page)).sort(), shown, tab);
  }
  await openTab(page, 'orders');
  assert.equal(await page.locator('.mail-card.order').count(), 1);
});
