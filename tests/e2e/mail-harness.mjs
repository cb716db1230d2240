// What the mail tab's browser tests share: a real Dovecot account with an SMTP sink (the
// e2e_mailhost program), mails to deliver, the accessibility check and the mail view's waits.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import { createRequire } from 'node:module';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { until } from './harness.mjs';

const MAILHOST = process.env.BM_MAILHOST;

// Starts the test Dovecot for one test; `env` is what the launcher needs to reach it.
export async function startMailHost(t) {
  if (!MAILHOST) throw new Error('BM_MAILHOST must name the built e2e_mailhost program');
  const child = spawn(MAILHOST, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (d) => { errors += d; });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const answers = [];
  lines.on('line', (line) => {
    const next = waiting.shift();
    if (next) next(line);
    else answers.push(line);
  });
  const nextLine = () => new Promise((resolve, reject) => {
    if (answers.length) return resolve(answers.shift());
    const timer = setTimeout(() => reject(new Error(`mailhost did not answer\n${errors}`)), 60000);
    waiting.push((line) => { clearTimeout(timer); resolve(line); });
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  t.after(async () => {
    child.stdin.end();
    await Promise.race([exited, sleep(10000)]);
    if (child.exitCode === null) child.kill('SIGKILL');
  });
  const hello = JSON.parse(await nextLine());
  let queue = Promise.resolve();
  const call = (command) => {
    const result = queue.then(async () => {
      child.stdin.write(`${JSON.stringify(command)}\n`);
      const answer = JSON.parse(await nextLine());
      if (answer.error) throw new Error(answer.error);
      return answer;
    });
    queue = result.catch(() => {});
    return result;
  };
  return {
    ...hello,
    env: { BM_TEST_MAIL_HOSTS: hello.hosts, SSL_CERT_FILE: hello.caFile },
    // The account as the accounts route takes it, reached through the test host names.
    account: {
      address: hello.user, password: hello.password, label: 'Atelier', triage: false,
      imap: { host: 'mail.brindlemark.test', port: 993, secure: true },
      smtp: { host: 'smtp.brindlemark.test', port: 465, secure: true },
    },
    deliver: (message, mailbox = '') => call({ op: 'deliver', message, mailbox }),
    // Subjects of the mails in one folder of the account, as Dovecot holds them.
    subjects: async (mailbox) => {
      const { out } = await call({ op: 'doveadm', args: ['fetch', 'hdr.subject', 'mailbox', mailbox, 'all'] });
      return out.split('\n').filter((l) => l.startsWith('hdr.subject:')).map((l) => l.slice('hdr.subject:'.length).trim());
    },
    sent: async () => (await call({ op: 'sent' })).messages,
  };
}

let mailCount = 0;

// One raw mail for LMTP delivery.
export function mail({ from, to = 'jeanne@brindlemark.test', subject, text, date = new Date(), headers = {} }) {
  mailCount++;
  const extra = Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('');
  return `From: ${from}\r\nTo: ${to}\r\nSubject: ${subject}\r\nDate: ${date.toUTCString()}\r\n`
    + `Message-ID: <e2e-${Date.now()}-${mailCount}@brindlemark.test>\r\nMIME-Version: 1.0\r\n`
    + `Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n${extra}\r\n${text}\r\n`;
}

const axeSource = fs.readFile(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// The serious and critical accessibility faults in what the page shows; `rules` limits the check.
export async function accessibilityFaults(page, rules) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(await axeSource);
  const result = await page.evaluate((only) => window.axe.run(document, {
    resultTypes: ['violations'], ...(only ? { runOnly: { type: 'rule', values: only } } : {}),
  }), rules);
  return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

// No serious or critical accessibility fault in what the page shows.
export async function assertAccessible(page, where) {
  const faults = await accessibilityFaults(page);
  assert.deepEqual(faults.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`), [],
    `accessibility faults in ${where}`);
}

// Clicks a tab of the mail view and waits until its content is drawn.
export async function openTab(page, tab) {
  await page.locator(`.mail-tabs button[data-tab="${tab}"]`).click();
  await page.locator(`.mail-content[data-tab="${tab}"]:not([aria-busy])`).waitFor();
}

// Clicks the inbox row of `subject` and waits for its reader. The inbox redraws while new mail
// lands, and a row can move or be replaced between being found and being clicked: a click that
// opened no reader, or another mail's, is made again (three times at most).
export async function clickToRead(page, subject) {
  for (let attempt = 1; ; attempt += 1) {
    const before = await page.locator('.mail-panel').count();
    await page.locator('.mail-item', { hasText: subject }).first().click();
    const reader = page.locator('.mail-panel').nth(before);
    const opened = await reader.waitFor({ timeout: 5000 }).then(() => true, () => false);
    if (opened) {
      const shown = reader.locator('.mail-read-subj');
      await shown.waitFor();
      const text = (await shown.textContent()).trim();
      if (text.includes(subject)) return;
      assert.ok(attempt < 3, `the row of "${subject}" opened "${text}"`);
      await reader.locator('.mail-panel-bar .mail-btn').first().click();
    } else {
      assert.ok(attempt < 3, `the row of "${subject}" opened no reader`);
    }
  }
}

// The tab shown (the name of its `tab`).
export const activeTab = (page) => page.locator('.mail-tabs:not(.sub) button.active').getAttribute('data-tab');

// The label of a tab with its count, as the tab bar shows it.
export const tabLabel = (page, tab) => page.locator(`.mail-tabs button[data-tab="${tab}"]`).textContent();

// Waits for a toast holding `text`.
export async function sawToast(page, text) {
  await until(`the toast "${text}"`, async () => (await page.locator('.mail-toast').allTextContents())
    .some((t) => t.includes(text)), { tries: 300 });
}

// ---- Engine answers a test controls ----

export const minutesAgo = (m) => new Date(Date.now() - m * 60000).toISOString();
export const daysAgo = (d) => minutesAgo(d * 1440);

export function record(id, fields = {}) {
  return {
    id, category: 'unknown', state: 'review', date: minutesAgo(5), from: { name: `Nom ${id}`, address: `${id}@exemple.fr` },
    subject: `Sujet ${id}`, snippet: `Extrait ${id}`, confidence: 0.5, reasons: [], accountId: 'a1', folder: 'INBOX',
    uid: 1, messageId: `<${id}@exemple.fr>`, ...fields,
  };
}

// Serves the mail routes from `engine` (path → answer, or a function of the request) and
// records every request it answered; other paths reach the real engine.
export async function fakeEngine(page, engine) {
  const requests = [];
  await page.route((url) => url.pathname.startsWith('/api/mail/'), async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    const key = `${request.method()} ${url.pathname.slice('/api/mail'.length)}${url.search}`;
    const found = engine[key] ?? engine[key.replace(/\?.*/, '')];
    if (found === undefined) return route.continue();
    requests.push({ key, body: request.postData() ? JSON.parse(request.postData()) : undefined });
    const answer = typeof found === 'function' ? await found(request) : found;
    if (answer && answer.status) return route.fulfill({ status: answer.status, json: answer.json });
    return route.fulfill({ json: answer });
  });
  return requests;
}

// A status answer with one connected account and these counts.
export const status = (counts = {}, extra = {}) => ({
  accounts: [{ id: 'a1', label: 'Pro', status: { connected: true, mode: 'imap' } }],
  lastError: null, claude: { total: 4, today: 1, week: 3 },
  counts: { review: 0, consent: 0, clients: 0, notifications: 0, spam: 0, orders: 0, ...counts }, ...extra,
});
