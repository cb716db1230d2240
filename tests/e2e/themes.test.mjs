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

  await t.test('every text colour reads at 4.5:1 on every surface; colours that read already stay', async (t) => {
    const contrast = (a, b) => {
      const lum = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255)
        .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
        .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
      const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
      return (x + 0.05) / (y + 0.05);
    };
    const tokens = () => page.evaluate(() => Object.fromEntries(['--bg', '--bg-elevated', '--bg-raised', '--text',
      '--text-dim', '--accent', '--accent-strong', '--accent-2', '--danger', '--ok', '--warn', '--on-accent', '--on-danger']
      .map((p) => [p, getComputedStyle(document.documentElement).getPropertyValue(p).trim()])));
    // palette colour → the token that draws it as text
    const drawn = { ink: '--text', muted: '--text-dim', accent: '--accent', accent2: '--accent-2', ok: '--ok', warn: '--warn', err: '--danger' };
    const looks = [['auto', 'light'], ['auto', 'dark'], ...(await page.evaluate(() => BMTheme.THEMES.slice(1).map((x) => x.id)))
      .map((id) => [id, 'dark'])];
    t.after(() => page.emulateMedia({ colorScheme: 'dark' }));
    for (const [id, scheme] of looks) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.evaluate((theme) => BMTheme.apply(theme, false), id);
      const c = await tokens();
      const where = `${id} ${scheme}`;
      for (const text of Object.values(drawn)) {
        for (const surface of ['--bg', '--bg-elevated', '--bg-raised']) {
          assert.ok(contrast(c[text], c[surface]) >= 4.5, `${where}: ${text} ${c[text]} on ${surface} ${c[surface]}`);
        }
      }
      assert.ok(contrast(c['--on-accent'], c['--accent-strong']) >= 4.5, `${where}: text on the accent`);
      assert.ok(contrast(c['--on-danger'], c['--danger']) >= 4.5, `${where}: text on the danger colour`);
      const palette = await page.evaluate((theme) => BMTheme.byId(theme), id);
      if (!palette.bg) continue;
      for (const [colour, token] of Object.entries(drawn)) {
        const reads = [palette.bg, palette.card, palette.card2].every((x) => contrast(palette[colour], x) >= 4.5);
        if (reads) assert.equal(c[token], palette[colour], `${where}: ${colour} kept`);
      }
    }
    // the examples: Nord's accent carries its page colour; Tokyo Night's too now, as white reads at 2.5:1 only
    await page.evaluate(() => BMTheme.apply('nord', false));
    assert.equal((await look(page)).onAccent, '#242933');
    await page.evaluate(() => BMTheme.apply('tokyo', false));
    assert.equal((await look(page)).onAccent, '#16161e');
    await page.evaluate(() => BMTheme.apply('paper', false));
    assert.equal((await look(page)).onAccent, '#ffffff');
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
