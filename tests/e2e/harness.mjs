// Starts a real launcher (with its engine) on a loopback port and drives Debian's chromium at it.
import { spawn } from 'node:child_process';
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
export async function startLauncher(t, { env = {}, prefs, fixedPort = true, files = {} } = {}) {
  const dataDir = await fs.mkdtemp(path.join(os.tmpdir(), 'bm-e2e-'));
  if (prefs) await fs.writeFile(path.join(dataDir, 'launcher.json'), JSON.stringify(prefs));
  for (const [name, content] of Object.entries(files)) {
    await fs.mkdir(path.dirname(path.join(dataDir, name)), { recursive: true });
    await fs.writeFile(path.join(dataDir, name), content);
  }
  const args = ['--no-browser', '--data', dataDir];
  if (fixedPort) args.push('--port', String(await freePort()));
  const child = spawn(LAUNCHER, args, {
    env: { ...process.env, XDG_CONFIG_HOME: path.join(dataDir, 'xdg'), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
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
  const token = (await fs.readFile(path.join(dataDir, 'session.token'), 'utf8')).trim();
  return { base, port, dataDir, token, child, exited, isRunning: () => running, output: () => output };
}

// A fresh browser context entered through the token address, so the session cookie is the real one.
export async function openPage(t, browser, app, { hash = '', waitEngine = true, before, ...contextOptions } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...contextOptions });
  t.after(() => context.close());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  t.after(() => {
    if (errors.length) throw new Error(`page errors: ${errors.map((e) => e.message).join('; ')}`);
  });
  if (waitEngine) {
    await until('the engine', async () => (await context.request.get(`${app.base}/?t=${app.token}`)).ok()
      && (await context.request.get(`${app.base}/api/service`)).ok(), { tries: 150 });
  }
  if (before) await before(page, context);
  // the launcher's redirect to "/" keeps the fragment, as it does for a user's address
  await page.goto(`${app.base}/?t=${app.token}${hash ? `#${hash}` : ''}`);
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
