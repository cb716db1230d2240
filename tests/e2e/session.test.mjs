// Who gets in: only a browser that brought a fresh one-time code, and no other page on this
// machine can frame the interface or write to it, even though the browser hands it the cookie.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  ARTIFACTS, freePort, launchBrowser, openPage, printedAddress, startLauncher, until,
} from './harness.mjs';
import { assertAccessible } from './mail-harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser.close());

test('the printed address opens the interface once, with a cookie for this run and port', async (t) => {
  const app = await startLauncher(t);
  const address = await until('the printed address', () => printedAddress(app.output()));
  assert.match(address, new RegExp(`^http://127\\.0\\.0\\.1:${app.port}/\\?code=[0-9a-f-]+$`));

  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  const answer = await page.goto(address);
  assert.equal(new URL(page.url()).pathname, '/');
  await page.locator('#v-mail').waitFor();
  const policy = answer.headers()['content-security-policy'];
  assert.match(policy, /script-src 'self';/);
  assert.match(policy, /frame-ancestors 'none'/);
  await assertAccessible(page, 'the interface opened by its address');

  const cookies = await context.cookies();
  assert.deepEqual(cookies.map((c) => [c.name, c.expires, c.httpOnly, c.sameSite]),
    [[`bm_session_${app.port}`, -1, true, 'Strict']]);

  // the same address in another browser: spent
  const other = await browser.newContext();
  t.after(() => other.close());
  const late = await other.newPage();
  assert.equal((await late.goto(address)).status(), 401);
  assert.match(await late.locator('h2').textContent(), /Accès protégé/);
  await late.screenshot({ path: path.join(ARTIFACTS, 'access-page.png') });
  await assertAccessible(late, 'the access page');
});

test('another local page gets the cookie sent along but can neither frame nor write', async (t) => {
  const app = await startLauncher(t, { files: { 'setup-ai.flag': '1' } });
  const page = await openPage(t, browser, app);

  // A program of its own on another port of 127.0.0.1: the same site to the browser, so the
  // session cookie goes with its requests.
  let cookieSeen = '';
  const evil = http.createServer((req, res) => {
    if (req.url === '/') {
      cookieSeen = req.headers.cookie ?? '';
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(`<!doctype html><html lang="fr"><title>autre</title><body>
<iframe id="f" title="cadre" src="${app.base}/"></iframe>
<form id="q" method="POST" action="${app.base}/_quit"></form>
<script>
  window.wrote = Promise.all([
    fetch('${app.base}/_ai-setup-done', { method: 'POST', mode: 'no-cors', credentials: 'include' }),
    fetch('${app.base}/api/mail/accounts/demo/flag', { method: 'POST', mode: 'no-cors', credentials: 'include',
      headers: { 'Content-Type': 'text/plain' }, body: '{"uid":1,"flag":"seen","on":true}' }),
  ]).then(() => 'sent', (e) => String(e));
</script>`);
      return;
    }
    res.writeHead(404).end();
  });
  const evilPort = await freePort();
  await new Promise((resolve) => evil.listen(evilPort, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => evil.close(resolve)));

  // Every request the browser sends to the launcher from that page, as the launcher receives it.
  const sent = [];
  page.on('request', (r) => { if (r.url().startsWith(app.base)) sent.push(r); });
  await page.goto(`http://127.0.0.1:${evilPort}/`);
  assert.equal(await page.evaluate(() => window.wrote), 'sent');
  assert.match(cookieSeen, new RegExp(`bm_session_${app.port}=`), 'browsers send a host\'s cookies to all its ports');
  // 403, not 401: the cookie went along, the origin did not match
  const writes = sent.filter((r) => r.method() !== 'GET');
  assert.deepEqual(await Promise.all(writes.map(async (w) => (await w.response()).status())), [403, 403]);
  assert.equal(await page.locator('iframe').contentFrame().locator('.shell').count(), 0);
  const framed = page.frames().find((f) => f !== page.mainFrame());
  assert.ok(!framed.url().startsWith(app.base), `the frame shows ${framed.url()}`);

  // a plain form post to Quit, the oldest trick
  const quitAnswer = page.waitForResponse((r) => r.url() === `${app.base}/_quit`);
  await page.evaluate(() => document.getElementById('q').submit());
  assert.equal((await quitAnswer).status(), 403);
  assert.ok(app.isRunning());
  assert.equal((await (await page.context().request.get(`${app.base}/_state`)).json()).aiSetupPending, true);
});
