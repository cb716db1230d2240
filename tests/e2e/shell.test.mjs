import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  launchBrowser, openPage, recordNotifications, scriptedList, startLauncher, until,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser.close());

const shownSection = (page) => page.locator('main > section:not(.hidden)').getAttribute('id');

test('first paint uses the stored copy, then the preferences take over', async (t) => {
  const app = await startLauncher(t, { prefs: { theme: 'paper' } });
  const page = await openPage(t, browser, app, {
    before: (p) => p.addInitScript(() => {
      // every theme the root element shows, from the very first one
      window.__themes = [];
      new MutationObserver(() => window.__themes.push(document.documentElement.getAttribute('data-theme')))
        .observe(document, { attributes: true, subtree: true, attributeFilter: ['data-theme'] });
    }),
  });
  await until('the preferences theme', () => page.evaluate(() => BMTheme.current() === 'paper'));
  assert.deepEqual(await page.evaluate(() => window.__themes), ['tokyo', 'paper']);
  assert.equal(await page.evaluate(() => localStorage.getItem('bm.theme')), 'paper');
  assert.equal(await page.locator('#foot').textContent(), 'v1.0.0');

  // the next load paints Papier at once from the copy
  await page.reload();
  await until('the reload', () => page.evaluate(() => document.readyState === 'complete'));
  assert.equal((await page.evaluate(() => window.__themes))[0], 'paper');
});

test('preferences with the shown theme but another font still switch the font', async (t) => {
  const app = await startLauncher(t, { prefs: { theme: 'tokyo', mono: true } });
  const page = await openPage(t, browser, app);
  await until('the mono font', () => page.evaluate(() => document.documentElement.dataset.font === 'mono'));
  const font = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
  assert.match(font, /Cascadia Mono/);
});

test('the fragment brings the view back on reload; pending model setup wins', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app, { hash: 'settings' });
  await until('settings view', async () => (await shownSection(page)) === 'v-settings');
  assert.equal(await page.locator('.nav.active').getAttribute('data-view'), 'settings');

  await page.locator('.nav[data-view="logs"]').click();
  assert.equal(new URL(page.url()).hash, '#logs');
  await page.reload();
  await until('log view after reload', async () => (await shownSection(page)) === 'v-logs');
  await page.locator('.logbox').waitFor();

  await fs.writeFile(path.join(app.dataDir, 'setup-ai.flag'), '1');
  await page.locator('.nav[data-view="settings"]').click();
  await page.reload();
  await until('models view', async () => (await shownSection(page)) === 'v-ai');
  assert.equal(await page.locator('.nav.active').getAttribute('data-view'), 'ai');
});

test('without a fragment the mail view stays and the address is left alone', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app);
  await until('the state read', async () => (await page.locator('#foot').textContent()) !== '');
  assert.equal(await shownSection(page), 'v-mail');
  assert.equal(new URL(page.url()).hash, '');
  assert.equal(await page.locator('#mailRoot').count(), 1);
});

test('a 700px window shows the view buttons as one row without brand and foot', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app, { viewport: { width: 700, height: 700 } });
  assert.equal(await page.locator('.brand').isVisible(), false);
  assert.equal(await page.locator('#foot').isVisible(), false);
  const boxes = await page.locator('.side .nav').evaluateAll((buttons) => buttons.map((b) => b.getBoundingClientRect()));
  assert.equal(new Set(boxes.map((b) => Math.round(b.top))).size, 1, 'all view buttons on one line');
  for (let i = 1; i < boxes.length; i++) assert.ok(boxes[i].left >= boxes[i - 1].right, 'side by side');
  const main = await page.locator('main').boundingBox();
  assert.ok(main.y >= boxes[0].bottom, 'main area below the bar');
});

test('the badge shows review plus clients and hides at zero', async (t) => {
  const app = await startLauncher(t);
  const cases = [
    [{ counts: { review: 0, clients: 0 } }, null],
    [{ counts: { review: 3, clients: 2 } }, '5'],
    [{ counts: { review: 4 } }, '4'],
    [{}, null],
  ];
  for (const [status, shown] of cases) {
    let answered;
    const page = await openPage(t, browser, app, {
      before: async (p) => {
        await p.route((url) => url.pathname === '/api/mail/status', (route) => route.fulfill({ json: status }));
        answered = p.waitForResponse((r) => r.url().endsWith('/api/mail/status'));
      },
    });
    await answered;
    const badge = page.locator('#badge');
    // The page draws the badge after the answer: wait for it, not a guess of how long that takes.
    if (shown) await badge.waitFor({ state: 'visible', timeout: 5000 }).catch(() => {});
    else await sleep(100);
    assert.equal(await badge.isVisible(), shown !== null, JSON.stringify(status));
    if (shown) assert.equal(await badge.textContent(), shown);
  }
});

test('the badge stays hidden against the real engine with nothing waiting', async (t) => {
  // No account at all: the demo mailbox would give the badge mail to count.
  const app = await startLauncher(t, { files: { 'data/accounts.json': '{"accounts":[]}' } });
  let answered;
  const page = await openPage(t, browser, app, {
    before: (p) => { answered = p.waitForResponse((r) => r.url().endsWith('/api/mail/status')); },
  });
  await answered;
  await sleep(100);
  assert.equal(await page.locator('#badge').isVisible(), false);
});

// The engine raises notices only from mail events, so the list is served by the test here.
// `relayTick` moves the page's clock to the next 15 s tick and waits until that answer was taken.
async function relayTick(page, notices) {
  const served = notices.served;
  await until('a notice poll', async () => {
    await page.clock.runFor(15000);
    return notices.served > served;
  }, { tries: 20 });
  await sleep(150);
}

test('old notices are not replayed; new ones are; a restarted engine starts over', async (t) => {
  const app = await startLauncher(t);
  let notices;
  const page = await openPage(t, browser, app, {
    before: async (p) => {
      await p.clock.install();
      await p.addInitScript(recordNotifications, 'granted');
      notices = await scriptedList(p, '/api/notifications');
      for (let id = 1; id <= 30; id++) {
        notices.push({ id, at: `2026-01-01T08:00:${String(id).padStart(2, '0')}.000Z`, title: `ancien ${id}`, body: '' });
      }
    },
  });
  const shown = () => page.evaluate(() => window.__shown);
  await until('the first answer', () => notices.served >= 1);
  await relayTick(page, notices);
  assert.deepEqual(await shown(), []);

  notices.push({ id: 31, at: '2026-01-01T09:00:00.000Z', title: 'Nouveau client', body: 'Jeanne a écrit' });
  await relayTick(page, notices);
  await relayTick(page, notices);
  assert.deepEqual(await shown(), [{ title: 'Nouveau client', body: 'Jeanne a écrit' }]);

  // the engine restarts and numbers its notices from 1 again
  notices.length = 0;
  notices.push({ id: 1, at: '2026-01-01T10:00:00.000Z', title: 'Après redémarrage', body: '' });
  await relayTick(page, notices);
  assert.deepEqual((await shown()).map((n) => n.title), ['Nouveau client', 'Après redémarrage']);
});

test('with notifications denied the relay still moves on; granting later replays nothing', async (t) => {
  const app = await startLauncher(t);
  let notices;
  const page = await openPage(t, browser, app, {
    before: async (p) => {
      await p.clock.install();
      await p.addInitScript(recordNotifications, 'denied');
      notices = await scriptedList(p, '/api/notifications');
    },
  });
  await until('the first answer', () => notices.served >= 1);
  notices.push({ id: 1, at: '2026-01-01T09:00:00.000Z', title: 'pendant le refus', body: '' });
  await relayTick(page, notices);
  await page.evaluate(() => { Notification.permission = 'granted'; });
  await relayTick(page, notices);
  notices.push({ id: 2, at: '2026-01-01T09:01:00.000Z', title: 'après accord', body: '' });
  await relayTick(page, notices);
  assert.deepEqual(await page.evaluate(() => window.__shown.map((n) => n.title)), ['après accord']);
});

test('leaving the log view stops its polling', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app, { hash: 'logs' });
  const polls = [];
  page.on('request', (r) => {
    const { pathname } = new URL(r.url());
    if (pathname === '/api/logs' || pathname === '/_logs') polls.push(pathname);
  });
  await until('log polling', () => polls.length >= 2);
  await page.locator('.nav[data-view="ai"]').click();
  await sleep(300);
  polls.length = 0;
  await sleep(3500);
  assert.deepEqual(polls, []);
});

test('Quit asks first, then stops the launcher and says so', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app);
  const dialogs = [];
  page.once('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  await page.locator('#quit').click();
  await sleep(500);
  assert.equal(dialogs[0], 'Arrêter Brindlemark Mail ? Les boîtes ne seront plus relevées tant que le programme est fermé.');
  assert.equal(app.isRunning(), true);
  assert.equal(await page.locator('.shell').count(), 1);

  page.once('dialog', (d) => d.accept());
  await page.locator('#quit').click();
  await until('the stopped message', async () => (await page.locator('body').textContent())
    === 'Brindlemark Mail est arrêté. Vous pouvez fermer cette fenêtre.');
  assert.equal(await app.exited, 0);
});
