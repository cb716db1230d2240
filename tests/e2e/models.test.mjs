// The analysis models page against the real launcher and engine, with Ollama and Anthropic's API
// played by fakes on loopback ports.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { startFakeAnthropic, startFakeOllama } from './fake_ollama.mjs';
import { ARTIFACTS, launchBrowser, openPage, startLauncher, toastTexts, until } from './harness.mjs';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser.close());

// A folder on the search path holding a `claude` program that does nothing.
async function claudeOnPath(t) {
  const bin = await fs.mkdtemp(path.join(os.tmpdir(), 'bm-e2e-bin-'));
  t.after(() => fs.rm(bin, { recursive: true, force: true }));
  await fs.writeFile(path.join(bin, 'claude'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  return `${bin}:${process.env.PATH}`;
}

async function modelsPage(t, { ollama, env = {}, ...options } = {}) {
  const app = await startLauncher(t, { env: { OLLAMA_HOST: ollama.host, ...env }, ...options });
  const page = await openPage(t, browser, app, { hash: 'ai' });
  await page.getByText('📦 Modèles disponibles').waitFor();
  return { app, page };
}

const catalogRow = (page, name) => page.locator(`tr[data-model="${name}"]`);
const installedRow = (page, name) => page.locator('.card', { hasText: 'Modèle installé' }).locator('tr', { hasText: name });
const waitToast = (page, pattern) => until(`a toast ${pattern}`, async () => (await toastTexts(page)).find((x) => pattern.test(x)));

test('the catalogue is marked by what fits this machine, with the service address and the claude program', async (t) => {
  const ollama = await startFakeOllama(t, { models: { 'qwen2.5:7b': 4_683_087_332 } });
  const { app, page } = await modelsPage(t, { ollama, env: { PATH: await claudeOnPath(t) } });
  const status = await (await page.context().request.get(`${app.base}/api/ai/status`)).json();

  // figures in French, as the model names beside them ("1,5 Md")
  const go = (n) => `${String(n).replace('.', ',')} Go`;
  assert.equal(await page.locator('.card h3 small', { hasText: 'votre PC' }).textContent(),
    `votre PC : ${go(status.ramGB)} de mémoire`);
  for (const entry of status.catalog) {
    const row = catalogRow(page, entry.name);
    const fits = status.ramGB >= entry.minRamGB;
    const memory = row.locator('td').nth(2).locator('.pill');
    assert.equal(await memory.textContent(), fits ? go(entry.minRamGB) : `${go(entry.minRamGB)} (juste)`, entry.name);
    assert.equal(await row.locator('td').nth(1).textContent(), go(entry.sizeGB), entry.name);
    assert.equal(await memory.getAttribute('class'), fits ? 'pill ok' : 'pill warn', entry.name);
    assert.equal(await row.getByText('recommandé', { exact: true }).count(), entry.name === status.recommended ? 1 : 0);
  }
  assert.equal(await catalogRow(page, 'qwen2.5:7b').locator('td').last().textContent(), 'installé');
  assert.equal(await catalogRow(page, 'qwen2.5:3b').getByRole('button', { name: 'Télécharger' }).count(), 1);

  assert.equal(await page.locator('.card h3 small', { hasText: 'en marche' }).textContent(), 'en marche · v0.5.7');
  await page.getByText(`Adresse du service : http://${ollama.host}`).waitFor();
  assert.equal(await installedRow(page, 'qwen2.5:7b').locator('td').nth(2).textContent(), '4,4 Go');

  // The account connection hides the key and tells whether the claude program is there.
  const key = page.getByLabel("Clé d'API Anthropic");
  assert.ok(await key.isVisible());
  await page.getByLabel('Connexion à Claude').selectOption('account');
  assert.ok(!(await key.isVisible()));
  await page.getByText('Claude Code détecté').waitFor();

  // evaluated, not added as a tag: the page's security policy refuses inline scripts
  await page.evaluate(await fs.readFile(AXE, 'utf8'));
  const violations = await page.evaluate(async () => (await axe.run(document.getElementById('v-ai'))).violations);
  assert.deepEqual(violations.filter((v) => v.impact === 'critical').map((v) => `${v.id}: ${v.help}`), []);

  await fs.mkdir(ARTIFACTS, { recursive: true });
  for (const theme of ['paper', 'tokyo']) {
    await page.evaluate((id) => BMTheme.apply(id, false), theme);
    await page.screenshot({ path: path.join(ARTIFACTS, `ai-${theme}.png`), fullPage: true });
  }
});

test('a download moves its bar to 100 %, the model then shows as installed, and removing it takes it away', async (t) => {
  const ollama = await startFakeOllama(t);
  const { page } = await modelsPage(t, { ollama });
  assert.equal(await page.locator('.ai-jobs').isVisible(), false, 'no downloads card without jobs');
  await page.getByText('Aucun modèle installé. Choisissez-en un ci-dessous.').waitFor();

  await catalogRow(page, 'qwen2.5:3b').getByRole('button', { name: 'Télécharger' }).click();
  const job = page.locator('.ai-job[data-job="pull:qwen2.5:3b"]');
  await job.waitFor();
  assert.equal(await job.locator('.grow > div').first().textContent(), 'Téléchargement de qwen2.5:3b');
  assert.equal(await catalogRow(page, 'qwen2.5:3b').locator('td').last().textContent(), 'en cours…');

  const widths = [];
  await until('the download to end', async () => {
    const width = await job.locator('.bar i').evaluate((i) => i.style.width).catch(() => null);
    if (width && widths[widths.length - 1] !== width) widths.push(width);
    return (await job.locator('.pill').textContent().catch(() => '')) === 'terminé';
  }, { tries: 150, every: 200 });
  const numbers = widths.map((w) => parseFloat(w));
  assert.ok(numbers.some((n) => n > 5 && n < 100), `the bar moved through ${widths}`);
  assert.deepEqual(numbers, [...numbers].sort((a, b) => a - b), `the bar only grows: ${widths}`);
  assert.equal(await job.locator('.bar i').evaluate((i) => i.style.width), '100%');

  // The page is drawn again once the last download has ended.
  await until('the model among the installed ones', async () => (await installedRow(page, 'qwen2.5:3b').count()) === 1);
  assert.equal(await catalogRow(page, 'qwen2.5:3b').locator('td').last().textContent(), 'installé');

  page.once('dialog', (dialog) => dialog.accept());
  await installedRow(page, 'qwen2.5:3b').getByRole('button', { name: 'Supprimer' }).click();
  await waitToast(page, /^Supprimé$/);
  await page.getByText('Aucun modèle installé. Choisissez-en un ci-dessous.').waitFor();
  assert.equal(ollama.held.has('qwen2.5:3b'), false);
});

test('a failing download shows its error', async (t) => {
  const ollama = await startFakeOllama(t, { failures: { 'broken:1b': 'pull model manifest: file does not exist' }, every: 100 });
  const { page } = await modelsPage(t, { ollama });
  await page.getByPlaceholder('autre modèle Ollama, ex. gemma2:9b').fill('  broken:1b ');
  await page.locator('.row', { has: page.getByPlaceholder('autre modèle Ollama, ex. gemma2:9b') })
    .getByRole('button', { name: 'Télécharger' }).click();
  const job = page.locator('.ai-job[data-job="pull:broken:1b"]');
  await until('the failure', async () => (await job.locator('.pill').textContent()) === 'échec');
  assert.equal(await job.locator('.hint').textContent(), 'Échec : pull model manifest: file does not exist');

  // A bad name is refused by the engine, and its text shows as a red toast.
  await page.getByPlaceholder('autre modèle Ollama, ex. gemma2:9b').fill('qwen 2.5');
  await page.locator('.row', { has: page.getByPlaceholder('autre modèle Ollama, ex. gemma2:9b') })
    .getByRole('button', { name: 'Télécharger' }).click();
  await until('the red toast', async () => (await page.locator('.mail-toast.bad').allTextContents()).includes('nom de modèle invalide'));
});

test('the local and the Claude tests report their answer and time', async (t) => {
  const ollama = await startFakeOllama(t, { models: { 'qwen2.5:7b': 4_683_087_332 } });
  const anthropic = await startFakeAnthropic(t);
  const { page } = await modelsPage(t, { ollama, env: { ANTHROPIC_BASE_URL: anthropic } });

  await installedRow(page, 'qwen2.5:7b').getByRole('button', { name: 'Tester' }).click();
  await waitToast(page, /^qwen2\.5:7b : « OK » en \d+,\d s$/);

  await page.getByLabel("Clé d'API Anthropic").fill('sk-ant-test');
  await page.getByRole('button', { name: '💾 Enregistrer' }).click();
  await waitToast(page, /^Claude enregistré$/);
  await page.getByPlaceholder('•••••• (clé enregistrée)').waitFor();
  await page.getByRole('button', { name: '🧪 Tester' }).click();
  await waitToast(page, /^Claude répond « OK » en \d+,\d s$/);
});

test('with the setup pending the application opens here with the banner, until "Plus tard"', async (t) => {
  const ollama = await startFakeOllama(t);
  const app = await startLauncher(t, { env: { OLLAMA_HOST: ollama.host }, files: { 'setup-ai.flag': '' } });
  const page = await openPage(t, browser, app);
  const banner = page.locator('.banner');
  await banner.waitFor();
  assert.match(await banner.textContent(), /^Installer le modèle d'analyse local \? Ollama puis qwen2\.5:\S+ \(adapté à vos [\d,]+ Go de mémoire\)\./);
  await banner.getByRole('button', { name: 'Plus tard' }).click();
  await until('the banner gone', async () => (await page.locator('.banner').count()) === 0);
  await page.reload();
  await page.getByText('📦 Modèles disponibles').waitFor(); // the address still names this view
  assert.equal(await page.locator('.banner').count(), 0);
});
