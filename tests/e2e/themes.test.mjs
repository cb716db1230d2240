import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, startLauncher, until } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser.close());

// What the root element shows: a token's computed value, the inline value, the attributes, storage.
function look(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const css = getComputedStyle(root);
    return {
      bg: css.getPropertyValue('--bg').trim(),
      onAccent: css.getPropertyValue('--on-accent').trim(),
      shadow: css.getPropertyValue('--shadow').trim(),
      inlineShadow: root.style.getPropertyValue('--shadow'),
      theme: root.getAttribute('data-theme'),
      font: root.getAttribute('data-font'),
      scheme: root.style.colorScheme,
      stored: [localStorage.getItem('bm.theme'), localStorage.getItem('bm.mono')],
    };
  });
}

test('theme module: text on accent, shadows, system look, unknown names, mono', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app, { colorScheme: 'dark' });
  await until('the start-up state read', async () => (await page.locator('#foot').textContent()) !== '');

  await t.test('text on accent follows the luminance of the accent', async () => {
    const onBg = ['matrix', 'nord', 'gruvbox', 'amber', 'graphite'];
    for (const theme of await page.evaluate(() => BMTheme.THEMES.slice(1))) {
      await page.evaluate((id) => BMTheme.apply(id, false), theme.id);
      const expected = onBg.includes(theme.id) ? theme.bg : '#ffffff';
      assert.equal((await look(page)).onAccent, expected, theme.id);
    }
    await page.evaluate(() => BMTheme.apply('nord', false));
    assert.equal((await look(page)).onAccent, '#242933');
  });

  await t.test('from Dracula to Papier no dark shadow is left behind', async () => {
    await page.evaluate(() => BMTheme.apply('dracula', false));
    assert.equal((await look(page)).scheme, 'dark');
    await page.evaluate(() => BMTheme.apply('paper', false));
    const l = await look(page);
    assert.equal(l.inlineShadow, '');
    assert.match(l.shadow, /rgba\(20, ?30, ?60, ?\.10?\)/);
    assert.equal(l.scheme, 'light');
  });

  await t.test('"auto" shows the style sheet set of the system scheme', async () => {
    await page.evaluate(() => BMTheme.apply('auto', false));
    let l = await look(page);
    assert.deepEqual([l.theme, l.bg, l.scheme, l.stored[0]], [null, '#0f1420', '', 'auto']);
    await page.emulateMedia({ colorScheme: 'light' });
    l = await look(page);
    assert.deepEqual([l.theme, l.bg], [null, '#f4f6f9']);
    assert.equal(await page.evaluate(() => BMTheme.current()), 'auto');
  });

  await t.test('a name that no palette has shows the system look and stores "auto"', async () => {
    await page.evaluate(() => BMTheme.apply('gruvbox', false));
    await page.evaluate(() => BMTheme.apply('solaris', false));
    const l = await look(page);
    assert.deepEqual([l.theme, l.bg, l.stored[0]], [null, '#f4f6f9', 'auto']);
  });

  await t.test('mono sets and removes data-font and its stored copy', async () => {
    await page.evaluate(() => BMTheme.apply('tokyo', true));
    let l = await look(page);
    assert.deepEqual([l.font, l.stored], ['mono', ['tokyo', '1']]);
    assert.equal(await page.evaluate(() => BMTheme.mono()), true);
    await page.evaluate(() => BMTheme.apply('tokyo', false));
    l = await look(page);
    assert.deepEqual([l.font, l.stored], [null, ['tokyo', '']]);
  });
});

test('without browser storage the page still paints Tokyo Night and runs', async (t) => {
  const app = await startLauncher(t);
  const page = await openPage(t, browser, app, {
    before: (p) => p.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', { get() { throw new Error('storage off'); } });
    }),
  });
  await until('the start-up state read', async () => (await page.locator('#foot').textContent()) === 'v1.0.0');
  assert.equal(await page.evaluate(() => BMTheme.current()), 'tokyo');
  await page.evaluate(() => BMTheme.apply('paper', true));
  assert.equal(await page.evaluate(() => BMTheme.current()), 'paper');
});
