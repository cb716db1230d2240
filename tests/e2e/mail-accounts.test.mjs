// The "⚙" tab against the real engine and a real Dovecot account: adding with discovery, editing,
// removing, and the settings form built from the engine's schema.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, startLauncher, until } from './harness.mjs';
import { assertAccessible, openTab, sawToast, startMailHost } from './mail-harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser.close());

const acceptDialogs = (page) => page.addInitScript(() => {
  window.__confirms = [];
  window.confirm = (text) => { window.__confirms.push(text); return true; };
});

const engineGet = async (page, app, address) => (await page.context().request.get(`${app.base}/api/mail${address}`)).json();

test('an account added from the form replaces the demo one, is edited and removed', async (t) => {
  const host = await startMailHost(t);
  const app = await startLauncher(t, { env: host.env });
  const page = await openPage(t, browser, app, { before: acceptDialogs });
  // the inbox reads the accounts first: the demo one
  await openTab(page, 'inbox');
  await page.locator('.mail-item').first().waitFor();
  await openTab(page, 'settings');

  const demo = page.locator('.mail-card.account').first();
  await demo.locator('.mail-age', { hasText: '🧪 démo' }).waitFor();
  // folded, the card has nothing to save
  const save = demo.locator('.mail-btn', { hasText: '💾 Enregistrer' });
  assert.equal(await save.isVisible(), false);
  await demo.locator('summary').click();
  assert.equal(await save.isVisible(), true);
  assert.equal(await demo.locator('input[type="password"]').count(), 0);

  const form = page.locator('.account-add');
  const address = form.getByLabel('Adresse');
  // Gmail help switches the usage to personal; another domain hides the help and keeps the usage
  await address.fill('quelqu.un@gmail.com');
  assert.equal(await form.locator('.mail-help').isVisible(), true);
  assert.equal(await form.getByLabel('Usage').inputValue(), 'perso');
  await address.fill(host.user);
  assert.equal(await form.locator('.mail-help').isVisible(), false);
  assert.equal(await form.getByLabel('Usage').inputValue(), 'perso');
  await form.getByLabel('Usage').selectOption('pro');

  // a refused login: the engine's reason under the form, the fields kept, the button usable again
  await form.getByLabel('Mot de passe').fill('mauvais');
  await form.getByLabel('Nom').fill('Atelier');
  const connect = form.locator('.mail-btn', { hasText: 'Connecter' });
  await connect.click();
  await until('the refusal', async () => (await form.locator('.mail-out').textContent()).startsWith('❌ Connexion impossible : '),
    { tries: 300 });
  assert.match(await form.locator('.mail-out').textContent(), /identifiants refusés/);
  assert.equal(await connect.isEnabled(), true);
  assert.equal(await address.inputValue(), host.user);

  await form.getByLabel('Mot de passe').fill(host.password);
  await connect.click();
  await sawToast(page, 'Compte connecté');
  const cards = page.locator('.mail-card.account');
  await until('the new account alone', async () => (await cards.count()) === 1
    && (await cards.first().locator('.mail-from').textContent()) === host.user, { tries: 100 });
  const accounts = await engineGet(page, app, '/accounts');
  assert.deepEqual(accounts.map((a) => [a.address, a.label, a.role, a.kind]), [[host.user, 'Atelier', 'pro', 'imap']]);
  // a composer opened now (here as from a client file) offers the new account, not the demo one
  await page.evaluate(() => MailUI.openComposer({ to: 'client@exemple.fr' }));
  const from = page.locator('.mail-compose').getByLabel('De', { exact: true });
  await from.waitFor();
  assert.deepEqual(await from.locator('option').allTextContents(), [`Atelier <${host.user}>`]);
  await page.keyboard.press('Escape');
  await until('the composer closed', async () => (await page.locator('.mail-panel').count()) === 0);
  // the card and the status line come to "connected" once the engine has logged in; each
  // opening of the tab draws both again (the status line from an answer read just before the
  // cards', so one drawing may show the card connected and the line not yet): open it again until
  // both say so
  await until('connected, on the card and in the status line', async () => {
    const card = await cards.first().locator('.mail-age').textContent().catch(() => '');
    const line = await page.locator('.mail-status > div').first().textContent().catch(() => '');
    if (card === '🟢 connecté' && line === '🟢 Atelier') return true;
    await openTab(page, 'settings');
    return false;
  }, { tries: 60, every: 500 });

  // editing: label and usage saved through the engine
  const card = cards.first();
  // a drawing of the tab still under way may replace the card just unfolded: unfold it again then
  await until('the card unfolded', async () => {
    if (!(await card.getByLabel('Nom affiché').isVisible())) await card.locator('summary').click();
    return card.getByLabel('Nom affiché').isVisible();
  });
  await card.getByLabel('Nom affiché').fill('Boutique');
  await card.getByLabel('Notifier chaque nouveau mail').check();
  await card.locator('.mail-btn', { hasText: '💾 Enregistrer' }).click();
  await sawToast(page, 'Compte enregistré');
  await until('the new label', async () => (await cards.first().locator('b').textContent()) === 'Boutique');
  const edited = (await engineGet(page, app, '/accounts'))[0];
  assert.deepEqual([edited.label, edited.notifyAll], ['Boutique', true]);
  await assertAccessible(page, 'the "⚙" tab');

  await cards.first().locator('.mail-btn', { hasText: '🗑 Retirer' }).click();
  await until('no account left', async () => (await cards.count()) === 0);
  assert.deepEqual(await page.evaluate(() => window.__confirms),
    [`Retirer ${host.user} de l’application ? (le compte lui-même n’est pas supprimé)`]);
});

test('manual servers: what the form sends', async (t) => {
  const app = await startLauncher(t);
  let sent;
  const page = await openPage(t, browser, app, {
    before: (p) => p.route((url) => url.pathname === '/api/mail/accounts', (route) => {
      if (route.request().method() !== 'POST') return route.continue();
      sent = JSON.parse(route.request().postData());
      return route.fulfill({ status: 400, json: { error: 'Connexion impossible : refusé' } });
    }),
  });
  await openTab(page, 'settings');
  const form = page.locator('.account-add');
  await form.getByLabel('Adresse').fill(' a@b.fr ');
  await form.getByLabel('Mot de passe').fill('pw');
  const chip = form.locator('.mail-chip', { hasText: 'Réglages avancés (serveur manuel)' });
  const connect = async () => {
    sent = undefined;
    await form.locator('.mail-btn', { hasText: 'Connecter' }).click();
    await until('the answer', async () => (await form.locator('.mail-out').textContent()) === '❌ Connexion impossible : refusé');
    await form.locator('.mail-btn', { hasText: 'Connecter' }).isEnabled();
    return sent;
  };
  await chip.click();
  await form.getByLabel('Serveur IMAP').fill(' imap.b.fr ');
  const cases = [
    ['993', '465', { host: 'imap.b.fr', port: 993, secure: true }, { host: 'imap.b.fr', port: 465, secure: true }],
    ['143', '587', { host: 'imap.b.fr', port: 143, secure: false }, { host: 'imap.b.fr', port: 587, secure: false }],
  ];
  for (const [imapPort, smtpPort, imap, smtp] of cases) {
    await form.getByLabel('Port IMAP').fill(imapPort);
    await form.getByLabel('Port SMTP').fill(smtpPort);
    assert.deepEqual(await connect(), { address: 'a@b.fr', password: 'pw', role: 'pro', imap, smtp });
  }
  // hidden again: nothing manual is sent
  await chip.click();
  assert.deepEqual(await connect(), { address: 'a@b.fr', password: 'pw', role: 'pro' });
});

test('the settings form: headings from the schema, a list and a number saved, bad JSON refused', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app);
  await openTab(page, 'settings');
  const form = page.locator('.mail-settings');
  await form.locator('.mail-btn', { hasText: '💾 Enregistrer et redémarrer la relève' }).waitFor();
  const headings = await form.locator('.mail-group').allTextContents();
  assert.deepEqual(headings.filter((g) => g === 'Tri').length, 2, headings.join(', '));

  // list heights follow their items: none → 2 rows, ten → 8 rows
  assert.equal(await page.locator('#set-blockedSenders').getAttribute('rows'), '2');
  assert.equal(await page.locator('#set-carrierDomains').getAttribute('rows'), '8');
  assert.equal(await page.locator('#set-anthropicApiKey').getAttribute('placeholder'), '');

  await page.locator('#set-blockedSenders').fill('arnaque.fr\npub@exemple.fr');
  await page.locator('#set-pollMinutes').fill('7');
  await page.locator('#set-anthropicApiKey').fill('sk-test');
  await form.locator('.mail-btn', { hasText: '💾 Enregistrer et redémarrer la relève' }).click();
  await sawToast(page, 'Réglages enregistrés');
  let { values } = await (await page.context().request.get(`${app.base}/api/mail/config`)).json();
  assert.deepEqual([values.blockedSenders, values.pollMinutes, values.anthropicApiKeySet], [['arnaque.fr', 'pub@exemple.fr'], 7, true]);
  // drawn again from the engine: the list has grown, the stored key shows as defined
  await until('the redrawn form', async () => (await page.locator('#set-blockedSenders').getAttribute('rows')) === '3');
  assert.equal(await page.locator('#set-anthropicApiKey').getAttribute('placeholder'), '•••••• (défini)');

  await page.locator('#set-brands').fill('{"lws": [');
  await page.locator('#set-pollMinutes').fill('9');
  await form.locator('.mail-btn', { hasText: '💾 Enregistrer et redémarrer la relève' }).click();
  await sawToast(page, 'Erreur : « Marques » : JSON invalide');
  ({ values } = await (await page.context().request.get(`${app.base}/api/mail/config`)).json());
  assert.equal(values.pollMinutes, 7);
  assert.equal(values.anthropicApiKeySet, true);
  await until('the refused edit undone', async () => (await page.locator('#set-pollMinutes').inputValue()) === '7');
});
