// The measure of bench/first_start.sh: a few fresh starts, each in a new data directory, the page
// driven by Debian's chromium through the browser tests' playwright-core.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const { chromium } = createRequire(path.join(import.meta.dirname, '..', 'tests', 'e2e', 'package.json'))('playwright-core');
const launcher = process.argv[2];
const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const GOAL_MS = 3000;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer().once('error', reject);
    server.listen(0, '127.0.0.1', () => { const { port } = server.address(); server.close(() => resolve(port)); });
  });
}

// The demo's sorted mail in its tabs: the two mails to decide in "À traiter", shown first, the
// notice and the order counted in their tabs.
function sorted() {
  const active = document.querySelector('.mail-tabs:not(.sub) button.active');
  const label = (tab) => document.querySelector(`.mail-tabs button[data-tab="${tab}"]`)?.textContent;
  return active?.dataset.tab === 'review' && label('notifs') === 'Notifs (1)' && label('orders') === 'Commandes (1)'
    && document.querySelectorAll('.mail-content[data-tab="review"] .mail-card').length === 2;
}

async function round(browser) {
  const data = await fs.mkdtemp(path.join(os.tmpdir(), 'bm-first-start-'));
  const child = spawn(launcher, ['--no-browser', '--data', data, '--port', String(await freePort())], {
    env: { ...process.env, OLLAMA_HOST: `127.0.0.1:${await freePort()}` }, stdio: ['ignore', 'pipe', 'ignore'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  try {
    const started = Date.now();
    // In through the one-time address the launcher prints once it listens, as a user without a
    // browser window is.
    let address = null;
    for (let i = 0; i < 3000 && !address; i++) {
      address = /^Adresse de l'interface[^\n]* : (http:\/\/\S+)$/m.exec(output)?.[1];
      if (!address) await sleep(10);
    }
    if (!address) throw new Error('le lanceur ne répond pas');
    const listening = Date.now();
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const opened = Date.now();
    await page.goto(address);
    await page.waitForFunction(sorted, null, { polling: 20, timeout: 60000 });
    const shown = Date.now();
    await page.close();
    return { fromOpening: shown - opened, fromStart: shown - started, listening: listening - started };
  } finally {
    child.kill('SIGTERM');
    await new Promise((resolve) => { child.once('exit', resolve); setTimeout(resolve, 5000); });
    await fs.rm(data, { recursive: true, force: true });
  }
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const browser = await chromium.launch({
  executablePath: process.env.BM_CHROMIUM || '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
const rounds = [];
try {
  for (let i = 0; i < ROUNDS; i++) {
    const r = await round(browser);
    rounds.push(r);
    console.log(`premier démarrage ${i + 1} : ${r.fromOpening} ms après l'ouverture de la page `
      + `(${r.fromStart} ms après le lancement ; le lanceur écoute après ${r.listening} ms)`);
  }
} finally {
  await browser.close();
}
const ours = median(rounds.map((r) => r.fromOpening));
const row = (measure, value, goal, met) => console.log(`bench-row: ${JSON.stringify({
  measure, ours: `${value} ms`, peer: '', ratio: '', goal, met,
})}`);
row(`first start, page opening → demo's sorted mail in its tabs (median of ${ROUNDS})`, ours, '≤ 3 s', ours <= GOAL_MS);
row(`first start, launcher start → demo's sorted mail in its tabs (median of ${ROUNDS})`, median(rounds.map((r) => r.fromStart)), '', null);
