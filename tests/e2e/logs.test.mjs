import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchBrowser, openPage, scriptedList, startLauncher, until } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser.close());

const rows = (page) => page.locator('.logline').evaluateAll((lines) => lines.map((l) => ({
  time: l.children[0].textContent, source: l.children[1].textContent, msg: l.children[2].textContent,
  level: l.className.replace('logline ', ''),
})));
const messages = async (page) => (await rows(page)).map((r) => r.msg);

async function launcherLines(page, app) {
  return (await page.context().request.get(`${app.base}/_logs?since=0`)).json();
}

// The engine's process id, from the launcher's own "moteur lancé (pid …)" line.
async function enginePid(page, app) {
  const started = (await launcherLines(page, app)).filter((l) => /^moteur lancé \(pid \d+/.test(l.msg));
  return Number(/pid (\d+)/.exec(started.at(-1).msg)[1]);
}

async function killEngine(page, app) {
  const pid = await enginePid(page, app);
  process.kill(pid, 'SIGKILL');
  return pid;
}

test('the two logs merge by instant across clocks, and a restarted engine is followed', async (t) => {
  // the launcher writes local time with its offset (+09:00 here), the engine UTC
  const app = await startLauncher(t, { env: { TZ: 'JST-9' } });
  const page = await openPage(t, browser, app, { hash: 'logs' });
  await until('the engine start line', async () => (await messages(page)).some((m) => m.startsWith('moteur démarré')));
  assert.match((await launcherLines(page, app))[0].at, /\+09:00$/);

  await sleep(1100); // the launcher stamps whole seconds
  await killEngine(page, app);
  await until('the restarted engine start line', async () => (await messages(page))
    .filter((m) => m.startsWith('moteur démarré')).length === 2, { tries: 150 });

  const shown = await rows(page);
  const firstStart = shown.findIndex((r) => r.msg.startsWith('moteur démarré'));
  const restart = shown.findIndex((r) => /^moteur arrêté \(.*\), relance$/.test(r.msg));
  const secondStart = shown.findLastIndex((r) => r.msg.startsWith('moteur démarré'));
  assert.ok(firstStart < restart && restart < secondStart, JSON.stringify(shown.map((r) => r.msg)));
  assert.deepEqual([shown[restart].source, shown[restart].level], ['lanceur', 'warn']);
  assert.equal(shown[firstStart].source, 'moteur');
});

test('lines of both sides are placed by the instant their stamp denotes', async (t) => {
  const app = await startLauncher(t);
  let engine;
  let launcher;
  const page = await openPage(t, browser, app, {
    hash: 'logs',
    timezoneId: 'UTC',
    before: async (p) => {
      engine = await scriptedList(p, '/api/logs');
      launcher = await scriptedList(p, '/_logs');
      engine.push({ id: 1, at: '2026-03-02T09:30:00.000Z', level: 'info', source: 'tri', msg: 'moteur 09:30 UTC' });
      engine.push({ id: 2, at: '2026-03-02T08:59:59.999Z', level: 'info', source: 'tri', msg: 'moteur 08:59 UTC' });
      launcher.push({ id: 1, at: '2026-03-02T10:00:00+01:00', level: 'info', source: 'lanceur', msg: 'lanceur 09:00 UTC' });
    },
  });
  await until('three lines', async () => (await rows(page)).length === 3);
  assert.deepEqual((await rows(page)).map((r) => [r.time, r.msg]), [
    ['08:59:59', 'moteur 08:59 UTC'], ['09:00:00', 'lanceur 09:00 UTC'], ['09:30:00', 'moteur 09:30 UTC']]);
  assert.equal(await page.locator('.logbar .hint').textContent(), '3 ligne(s)');
});

test('level, source and text filters, with network text shown as text', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app, {
    hash: 'logs',
    before: async (p) => {
      const engine = await scriptedList(p, '/api/logs');
      const at = (s) => new Date(Date.now() - 60000 + s * 1000).toISOString();
      engine.push(
        { id: 1, at: at(1), level: 'debug', source: 'modèle local', msg: 'analyse locale en 120 ms' },
        { id: 2, at: at(2), level: 'info', source: 'tri', msg: 'mail de claude@exemple.fr : client' },
        { id: 3, at: at(3), level: 'warn', source: 'modèles', msg: '/api/ai/pull : Ollama ne répond pas' },
        { id: 4, at: at(4), level: 'error', source: 'claude', msg: 'appel refusé' },
        { id: 5, at: at(5), level: 'info', source: 'tri', msg: '<img src=x onerror="window.__pwned=1"><b>gras</b>' });
    },
  });
  await until('the lines', async () => (await messages(page)).includes('appel refusé')
    && (await rows(page)).some((r) => r.source === 'lanceur'));

  const level = page.locator('.logbar select').first();
  const source = page.locator('.logbar select').nth(1);
  const search = page.getByPlaceholder('Filtrer…');
  const cases = [
    ['Alertes et +', '', '', ['/api/ai/pull : Ollama ne répond pas', 'appel refusé']],
    ['Erreurs', '', '', ['appel refusé']],
    ['Tout', '', 'CLAUDE', ['mail de claude@exemple.fr : client', 'appel refusé']],
    ['Infos et +', 'tri', '', ['mail de claude@exemple.fr : client', '<img src=x onerror="window.__pwned=1"><b>gras</b>']],
    ['Tout', 'claude', 'refus', ['appel refusé']],
  ];
  for (const [levelLabel, sourceName, text, expected] of cases) {
    await level.selectOption({ label: levelLabel });
    await source.selectOption(sourceName);
    await search.fill(text);
    assert.deepEqual(await messages(page), expected, `${levelLabel} / ${sourceName} / ${text}`);
  }

  await level.selectOption({ label: 'Tout' });
  await search.fill('');
  await source.selectOption('lanceur');
  const launcherRows = await rows(page);
  assert.ok(launcherRows.length > 0 && launcherRows.every((r) => r.source === 'lanceur'));
  assert.deepEqual(await source.locator('option').allTextContents(),
    ['Toutes les sources', 'modèle local', 'tri', 'modèles', 'claude', 'lanceur']);

  assert.equal(await page.locator('.logbox img, .logbox b').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('pause stops polling; resuming brings what came meanwhile at once, in time order', async (t) => {
  const app = await startLauncher(t);
  let engine;
  const page = await openPage(t, browser, app, {
    hash: 'logs',
    before: async (p) => { engine = await scriptedList(p, '/api/logs'); },
  });
  await until('the launcher lines', async () => (await rows(page)).length > 0);
  const pause = page.locator('.logbar button').first();
  await pause.click();
  assert.equal(await pause.textContent(), '▶ Reprendre');
  await sleep(300);
  const served = engine.served;

  const now = Date.now();
  engine.push({ id: 1, at: new Date(now + 2000).toISOString(), level: 'info', source: 'tri', msg: 'deuxième' });
  engine.push({ id: 2, at: new Date(now + 1000).toISOString(), level: 'info', source: 'tri', msg: 'premier' });
  await sleep(3200);
  assert.equal(engine.served, served, 'nothing asked while paused');
  assert.ok(!(await messages(page)).includes('premier'));

  await pause.click();
  assert.equal(await pause.textContent(), '⏸ Pause');
  await until('the lines of the pause', async () => (await messages(page)).includes('deuxième'), { tries: 20 });
  assert.deepEqual((await messages(page)).slice(-2), ['premier', 'deuxième']);
});

test('3000 lines are kept, 1000 drawn, and copy and save take every visible one', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app, {
    hash: 'logs',
    permissions: ['clipboard-read', 'clipboard-write'],
    acceptDownloads: true,
    before: async (p) => {
      await p.route((url) => url.pathname === '/_logs', (route) => route.abort());
      const engine = await scriptedList(p, '/api/logs');
      const start = Date.now() - 3600000;
      for (let id = 1; id <= 3001; id++) {
        engine.push({ id, at: new Date(start + id * 10).toISOString(), level: 'warn', source: 'tri', msg: `ligne ${id}` });
      }
    },
  });
  await until('the lines', async () => (await page.locator('.logbar .hint').textContent()) === '1000 ligne(s)');
  await page.locator('.logbar select').nth(1).selectOption('tri');
  assert.equal(await page.locator('.logline').count(), 1000);
  assert.equal(await page.locator('.logline').last().locator('.msg').textContent(), 'ligne 3001');

  await page.getByRole('button', { name: '📋 Copier' }).click();
  await until('the toast', async () => (await page.locator('.mail-toast').allTextContents()).includes('Copié'));
  const copied = (await page.evaluate(() => navigator.clipboard.readText())).split('\n');
  assert.equal(copied.length, 3000);
  assert.match(copied[0], /^\d\d:\d\d:\d\d WARN  \[tri\] ligne 2$/);
  assert.match(copied.at(-1), /^\d\d:\d\d:\d\d WARN  \[tri\] ligne 3001$/);

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: '💾 Enregistrer' }).click(),
  ]);
  assert.equal(download.suggestedFilename(), 'brindlemark-mail-journal.txt');
  const saved = await (await download.createReadStream()).toArray();
  assert.equal(Buffer.concat(saved).toString('utf8'), copied.join('\n'));
});

test('scrolled up, new lines leave the view alone; at the bottom, it follows', async (t) => {
  const app = await startLauncher(t);
  let engine;
  const page = await openPage(t, browser, app, {
    hash: 'logs',
    viewport: { width: 1280, height: 600 },
    before: async (p) => {
      engine = await scriptedList(p, '/api/logs');
      for (let id = 1; id <= 200; id++) {
        engine.push({ id, at: new Date(Date.now() - 600000 + id).toISOString(), level: 'info', source: 'tri', msg: `ligne ${id}` });
      }
    },
  });
  const box = page.locator('.logbox');
  const metrics = () => box.evaluate((b) => ({ top: b.scrollTop, gap: b.scrollHeight - b.scrollTop - b.clientHeight }));
  const more = async (from) => {
    for (let id = from; id < from + 20; id++) {
      engine.push({ id, at: new Date().toISOString(), level: 'info', source: 'tri', msg: `ligne ${id}` });
    }
    await until('the new lines', async () => (await messages(page)).includes(`ligne ${from + 19}`), { tries: 30 });
  };
  await until('the lines', async () => (await messages(page)).includes('ligne 200'));
  assert.ok((await metrics()).gap < 2, 'follows from the start');

  await box.evaluate((b) => { b.scrollTop = b.scrollHeight - b.clientHeight - 100; });
  await sleep(100);
  const before = await metrics();
  await more(201);
  assert.equal((await metrics()).top, before.top);

  await box.evaluate((b) => { b.scrollTop = b.scrollHeight; });
  await sleep(100);
  await more(221);
  assert.ok((await metrics()).gap < 2, 'follows again at the bottom');
});

test('with the launcher log unreadable, the engine lines still arrive', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app, {
    hash: 'logs',
    before: (p) => p.route((url) => url.pathname === '/_logs', (route) => route.abort()),
  });
  await until('the engine start line', async () => (await messages(page)).some((m) => m.startsWith('moteur démarré')));
  assert.ok((await rows(page)).every((r) => r.source !== 'lanceur'));
});

test('clearing empties the engine log and the page; later lines still come, old ones do not', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app, { hash: 'logs' });
  await until('both sides', async () => {
    const shown = await rows(page);
    return shown.some((r) => r.source === 'moteur') && shown.some((r) => r.source === 'lanceur');
  });
  const started = (line) => line.startsWith('moteur démarré');
  await page.getByRole('button', { name: '🧹 Vider' }).click();
  await until('the old lines gone', async () => !(await messages(page)).some(started));
  const engineLog = await (await page.context().request.get(`${app.base}/api/logs?since=0`)).json();
  assert.ok(!engineLog.some((l) => started(l.msg)), 'the engine log is cleared too');

  const oldPid = await killEngine(page, app);
  await until('the restarted engine', async () => (await messages(page)).some(started), { tries: 150 });
  const shown = await messages(page);
  assert.ok(shown.some((m) => /^moteur arrêté \(.*\), relance$/.test(m)), JSON.stringify(shown));
  assert.ok(!shown.some((m) => m.startsWith(`moteur lancé (pid ${oldPid},`)), 'cleared launcher lines stay away');
});

test('a failed clear is a red toast and keeps the lines', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app, { hash: 'logs' });
  await until('some lines', async () => (await rows(page)).length > 0);
  await page.route((url) => url.pathname === '/api/logs', (route) => (route.request().method() === 'DELETE'
    ? route.fulfill({ status: 500, json: { error: 'Journal verrouillé' } }) : route.continue()));
  const before = (await rows(page)).length;
  const clear = page.getByRole('button', { name: '🧹 Vider' });
  await clear.click();
  await until('the red toast', async () => (await page.locator('.mail-toast.bad').allTextContents()).includes('Journal verrouillé'));
  assert.equal(await clear.isDisabled(), false);
  assert.ok((await rows(page)).length >= before);
});
