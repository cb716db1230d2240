import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  freePort, gate, launchBrowser, launcherState, openPage, startLauncher, until,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser.close());

const toasts = (page, bad) => page.locator(bad ? '.mail-toast.bad' : '.mail-toast:not(.bad)').allTextContents();
const marked = (page) => page.locator('.theme-swatch.active .sw-name').textContent();

test('a swatch switches the colours at once and the mark follows the stored choice', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app, { hash: 'settings' });
  assert.equal(await page.locator('.theme-swatch').count(), 11);
  assert.equal(await marked(page), 'Tokyo Night  ●');
  const system = await page.locator('.theme-swatch').first().evaluate((s) => getComputedStyle(s).backgroundImage);
  assert.match(system, /linear-gradient\(135deg, rgb\(244, 246, 249\) 50%, rgb\(16, 19, 26\) 50%\)/);

  const release = await gate(page, '/_prefs');
  await page.locator('.theme-swatch', { hasText: /^Papier/ }).click();
  assert.equal(await page.evaluate(() => BMTheme.current()), 'paper', 'shown before the launcher answers');
  assert.equal(await marked(page), 'Tokyo Night  ●');
  release();
  await until('the mark on Papier', async () => (await marked(page)) === 'Papier  ●');
  assert.equal((await launcherState(page, app)).prefs.theme, 'paper');
  assert.equal(await page.evaluate(() => localStorage.getItem('bm.theme')), 'paper');
  assert.deepEqual(await toasts(page), [], 'no toast for a theme');
});

test('the terminal font switches before the launcher answers, then is stored', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app, { hash: 'settings' });
  const mono = page.getByLabel('Police terminal partout');
  const release = await gate(page, '/_prefs');
  await mono.check();
  assert.match(await page.evaluate(() => getComputedStyle(document.body).fontFamily), /Cascadia Mono/);
  assert.equal(await page.evaluate(() => localStorage.getItem('bm.mono')), '1');
  release();
  await until('the stored font', async () => (await launcherState(page, app)).prefs.mono === true);

  await mono.uncheck();
  await until('the font off', async () => (await launcherState(page, app)).prefs.mono === false);
  assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-font')), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('bm.mono')), '');
});

test('the port: refused values show the launcher text, a good one is saved for the next start', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app, { hash: 'settings' });
  const field = page.locator('input[type="number"]');
  const apply = page.getByRole('button', { name: 'Appliquer' });
  assert.equal(await field.inputValue(), '8765');

  for (const typed of ['80', '']) {
    const release = await gate(page, '/_prefs');
    await field.fill(typed);
    await apply.click();
    assert.equal(await apply.isDisabled(), true, 'disabled while the save runs');
    release();
    await until('the red toast', async () => (await toasts(page, true)).includes('port invalide (1024-65535)'));
    assert.equal(await apply.isDisabled(), false, `enabled again after "${typed}"`);
    await page.unrouteAll();
    await page.evaluate(() => document.querySelectorAll('.mail-toast').forEach((e) => e.remove()));
  }
  assert.equal((await launcherState(page, app)).prefs.port, 8765);

  await field.fill('9000');
  await apply.click();
  await until('the toast', async () => (await toasts(page)).includes('Port enregistré — effectif au prochain lancement'));
  assert.equal(await page.getByText(/^actuel : /).textContent(), `actuel : ${app.port}`);
  const stored = JSON.parse(await fs.readFile(path.join(app.dataDir, 'launcher.json'), 'utf8'));
  assert.equal(stored.port, 9000);
});

test('a busy preferred port: the hint names the port asked for and the one in use', async (t) => {
  const busy = net.createServer();
  const wanted = await freePort();
  await new Promise((resolve) => busy.listen(wanted, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => busy.close(resolve)));
  const app = await startLauncher(t, { prefs: { port: wanted }, fixedPort: false });
  assert.notEqual(app.port, wanted);
  const page = await openPage(t, browser, app, { hash: 'settings' });
  await page.getByText(`Le port ${wanted} était occupé par un autre programme : le port ${app.port} est utilisé à la `
    + 'place pour cette session.', { exact: false }).waitFor();
});

test('a free port gives the general hint', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app, { hash: 'settings' });
  await page.getByText('Si le port choisi est occupé par un autre programme au lancement', { exact: false }).waitFor();
});

test('notifications: refused and granted permission', async (t) => {
  const app = await startLauncher(t);
  const denied = await openPage(t, browser, app, {
    hash: 'settings',
    before: async (p, context) => {
      const cdp = await context.newCDPSession(p);
      const { targetInfo } = await cdp.send('Target.getTargetInfo');
      await cdp.send('Browser.setPermission', {
        permission: { name: 'notifications' }, setting: 'denied', origin: app.base,
        browserContextId: targetInfo.browserContextId,
      });
    },
  });
  assert.equal(await denied.locator('.pill').textContent(), 'Autorisation : refusée');
  assert.equal(await denied.locator('.pill').getAttribute('class'), 'pill warn');
  assert.equal(await denied.getByRole('button', { name: 'Autoriser' }).count(), 1);
  await denied.getByRole('button', { name: 'Envoyer un test' }).click();
  await until('the red toast', async () => (await toasts(denied, true)).includes('Notifications non autorisées'));

  const granted = await openPage(t, browser, app, {
    hash: 'settings',
    before: (p, context) => context.grantPermissions(['notifications'], { origin: app.base }),
  });
  assert.equal(await granted.locator('.pill').textContent(), 'Autorisation : accordée');
  assert.equal(await granted.locator('.pill').getAttribute('class'), 'pill ok');
  assert.equal(await granted.getByRole('button', { name: 'Autoriser' }).count(), 0);
  await granted.getByRole('button', { name: 'Envoyer un test' }).click();
  assert.deepEqual(await toasts(granted, true), []);
});

test('login start is offered on Linux and writes its autostart entry', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app, { hash: 'settings' });
  const entry = path.join(app.dataDir, 'xdg', 'autostart', 'BrindlemarkMail.desktop');
  const box = page.getByLabel("Lancer à l'ouverture de session (en arrière-plan, pour relever les mails)");
  await box.check();
  await until('the toast', async () => (await toasts(page)).includes("Se lancera à l'ouverture de session"));
  await fs.access(entry);
  await box.uncheck();
  await until('the toast', async () => (await toasts(page)).includes('Lancement automatique retiré'));
  await assert.rejects(fs.access(entry));
  assert.equal((await launcherState(page, app)).prefs.autostart, false);
});

test('application check boxes are saved with "Enregistré"; data and version are shown', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app, { hash: 'settings' });
  await page.getByLabel("Ouvrir l'interface à chaque lancement").uncheck();
  await until('the toast', async () => (await toasts(page)).includes('Enregistré'));
  const { prefs } = await launcherState(page, app);
  assert.deepEqual([prefs.openAtStart, prefs.appWindow], [false, true]);
  assert.equal(await page.locator('.card code').textContent(), app.dataDir);
  await page.getByText('Brindlemark Mail 1.0.0', { exact: true }).waitFor();
});
