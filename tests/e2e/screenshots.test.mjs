// Pictures of every view in a dark and a light theme, for a person to look at (not compared).
import fs from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { ARTIFACTS, launchBrowser, openPage, startLauncher, until } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(() => browser.close());

test('screenshots of the views in Tokyo Night and Papier', async (t) => {
  await fs.mkdir(ARTIFACTS, { recursive: true });
  for (const theme of ['tokyo', 'paper']) {
    const app = await startLauncher(t, { prefs: { theme } });
    for (const [width, suffix] of [[1280, ''], [700, '-700px']]) {
      const page = await openPage(t, browser, app, { viewport: { width, height: 800 } });
      await until('the theme', () => page.evaluate((id) => BMTheme.current() === id, theme));
      for (const view of ['mail', 'logs', 'settings']) {
        await page.locator(`.nav[data-view="${view}"]`).click();
        await sleep(view === 'logs' ? 1800 : 200);
        await page.screenshot({ path: path.join(ARTIFACTS, `${view}-${theme}${suffix}.png`) });
      }
    }
  }
});
