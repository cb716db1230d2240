// Starts a real launcher (with its engine) on a loopback port and drives Debian's chromium at it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { rmSync } from 'node:fs';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

const LAUNCHER = process.env.BM_LAUNCHER;
const CHROMIUM = process.env.BM_CHROMIUM || '/usr/bin/chromium';
export const ARTIFACTS = path.join(import.meta.dirname, 'artifacts');

if (!LAUNCHER) throw new Error('BM_LAUNCHER must name the built BrindlemarkMail program');

// The engine the launcher carries, named as the launcher names it, made once per file: each test's
// new data folder gets it as a hard link, as every start after a user's first finds it in place
// (writing the test build's engine, near 100 MB, cost about a second per launcher start). Without
// BM_ENGINE the launcher writes it itself.
let engineCopy;
function carriedEngine() {
  engineCopy ??= (async () => {
    if (!process.env.BM_ENGINE) return null;
    const image = await fs.readFile(process.env.BM_ENGINE);
    const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'bm-e2e-engine-'));
    process.once('exit', () => rmSync(dir, { recursive: true, force: true }));
    const file = path.join(dir, `engine-${createHash('sha256').update(image).digest('hex').slice(0, 12)}`);
    await fs.writeFile(file, image, { mode: 0o700 });
    return file;
  })();
  return engineCopy;
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls `check` until it returns a truthy value; a bounded number of tries, never forever.
export async function until(what, check, { tries = 100, every = 100 } = {}) {
  for (let i = 0; i < tries; i++) {
    try {
      const value = await check();
      if (value) return value;
    } catch {
      // not yet
    }
    await sleep(every);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Starts the launcher for one test and stops it (and removes its data) when the test ends.
// `fixedPort: false` leaves the port to the launcher's preferences, as a user's start does.
// `webHosts` ("name:port=127.0.0.1:port,…") runs the test launcher with the test engine that
// serves those public names from loopback servers (the shipped engine never does).
export async function startLauncher(t, { env = {}, prefs, fixedPort = true, files = {}, webHosts } = {}) {
  const dataDir = await fs.mkdtemp(path.join(os.tmpdir(), 'bm-e2e-'));
  const engine = await carriedEngine();
  if (engine) {
    await fs.mkdir(path.join(dataDir, 'engine'), { mode: 0o700 });
    await fs.link(engine, path.join(dataDir, 'engine', path.basename(engine)));
  }
  if (prefs) await fs.writeFile(path.join(dataDir, 'launcher.json'), JSON.stringify(prefs));
  for (const [name, content] of Object.entries(files)) {
    await fs.mkdir(path.dirname(path.join(dataDir, name)), { recursive: true });
    await fs.writeFile(path.join(dataDir, name), content);
  }
  const args = ['--no-browser', '--data', dataDir];
  if (fixedPort) args.push('--port', String(await freePort()));
  const launcherEnv = { ...process.env, XDG_CONFIG_HOME: path.join(dataDir, 'xdg'), ...env };
  let program = LAUNCHER;
  if (webHosts) {
    program = process.env.BM_OTHER_LAUNCHER;
    Object.assign(launcherEnv, { BM_ENGINE_PROGRAM: process.env.BM_WEB_HOSTS_ENGINE, BM_TEST_WEB_HOSTS: webHosts });
  }
  const child = spawn(program, args, { env: launcherEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
  let running = true;
  exited.then(() => { running = false; });

  t.after(async () => {
    if (running) {
      child.kill('SIGTERM');
      const stopped = await Promise.race([exited.then(() => true), sleep(6000).then(() => false)]);
      if (!stopped) child.kill('SIGKILL');
      await exited;
    }
    await fs.rm(dataDir, { recursive: true, force: true });
  });

  const port = await until('running.port', async () => Number(await fs.readFile(path.join(dataDir, 'running.port'), 'utf8')),
    { tries: 150 }).catch((e) => { throw new Error(`${e.message}\n${output}`); });
  const base = `http://127.0.0.1:${port}`;
  await until('the launcher to answer /_ping', async () => (await fetch(`${base}/_ping`)).status === 204);
  return {
    base, port, dataDir, env: launcherEnv, child, exited, isRunning: () => running, output: () => output,
  };
}

// The one-time address in a launcher's output ("Adresse de l'interface … : <address>"), or null.
export function printedAddress(output) {
  const found = /^Adresse de l'interface[^\n]* : (http:\/\/\S+)$/m.exec(output);
  return found ? found[1] : null;
}

// A fresh one-time address, the way a user gets one while the program runs: a second start on the
// same data folder, which prints it (no browser is opened here).
export async function openingAddress(app) {
  const second = spawn(LAUNCHER, ['--no-browser', '--data', app.dataDir], {
    env: app.env, stdio: ['ignore', 'pipe', 'pipe'], timeout: 60000,
  });
  let output = '';
  second.stdout.on('data', (d) => { output += d; });
  second.stderr.on('data', (d) => { output += d; });
  const status = await new Promise((resolve) => second.once('exit', (code) => resolve(code)));
  const address = printedAddress(output);
  if (status !== 0 || !address) throw new Error(`a second start gave no address (${status}):\n${output}`);
  return address;
}

// A fresh browser context entered through a one-time address, so the session cookie is the real
// one. Every test's page runs under the launcher's content security policy: a view that breaks it
// fails the test.
export async function openPage(t, browser, app, { hash = '', waitEngine = true, before, ...contextOptions } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...contextOptions });
  t.after(() => context.close());
  const violations = [];
  await context.exposeBinding('__bmPolicyViolation', (_source, text) => { violations.push(text); });
  await context.addInitScript(() => {
    if (window.top !== window) return;
    document.addEventListener('securitypolicyviolation',
      (e) => window.__bmPolicyViolation(`${e.violatedDirective} ${e.blockedURI}`));
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  t.after(() => {
    if (errors.length) throw new Error(`page errors: ${errors.map((e) => e.message).join('; ')}`);
    if (violations.length) throw new Error(`content security policy violations: ${violations.join('; ')}`);
  });
  const address = await openingAddress(app);
  if (waitEngine) {
    // the context's requests share the page's cookies: the code is spent here, once
    assert.equal((await context.request.get(address, { maxRedirects: 0 })).status(), 303);
    await until('the engine', async () => (await context.request.get(`${app.base}/api/service`)).ok(), { tries: 150 });
  }
  if (before) await before(page, context);
  // the launcher's redirect to "/" keeps the fragment, as it does for a user's address
  await page.goto(`${waitEngine ? `${app.base}/` : address}${hash ? `#${hash}` : ''}`);
  if (hash) await page.locator(`#v-${hash}:not(.hidden)`).waitFor();
  return page;
}

// The launcher's own endpoints, called as the page would (cookie and same origin).
export async function launcherState(page, app) {
  return (await page.context().request.get(`${app.base}/_state`)).json();
}

// Serves a list of numbered records (log lines, notices) in place of one address, answering
// `since` as the programs do, so a test controls exactly what arrives and when; `served`
// counts the answers given.
export async function scriptedList(page, pathname) {
  const list = [];
  list.served = 0;
  await page.route((url) => url.pathname === pathname, async (route) => {
    if (route.request().method() !== 'GET') return route.fulfill({ json: { ok: true } });
    const since = Number(new URL(route.request().url()).searchParams.get('since')) || 0;
    await route.fulfill({ json: list.filter((r) => r.id > since) });
    list.served++;
  });
  return list;
}

// Holds every request to one address until the test releases it.
export async function gate(page, pathname) {
  let release;
  const opened = new Promise((resolve) => { release = resolve; });
  await page.route((url) => url.pathname === pathname, async (route) => {
    await opened;
    await route.continue();
  });
  return release;
}

// Records desktop notifications instead of showing them; the permission can be changed later.
export function recordNotifications(permission) {
  window.__shown = [];
  window.Notification = class {
    static permission = permission;
    static requestPermission() { return Promise.resolve(this.permission); }
    constructor(title, options) { window.__shown.push({ title, body: options && options.body }); }
  };
}

export async function toastTexts(page) {
  return page.locator('.mail-toast').allTextContents();
}
