// Hostile mail in the reader, in a real browser: a local "remote" server (remote.test, resolved to
// 127.0.0.1 by the browser alone) counts every connection made to it. Before "🖼 Afficher les
// images distantes", none: not for pictures, styles, fonts, drawings, refreshes, hints, forms,
// videos, nor for frames, plugins and portals, which never reach the reader at all. A mail that
// would freeze the parser opens with its start and says so.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';
import { ARTIFACTS, openPage, startLauncher, until } from './harness.mjs';
import { assertAccessible, clickToRead, openTab, startMailHost } from './mail-harness.mjs';

let browser;
let host;
let app;
let remote;
let accountId;
const stops = [];
const shim = { after: (stop) => stops.push(stop) };

// What the remote server saw: every connection, and the path of every request.
function remoteServer() {
  const seen = { connections: 0, paths: [] };
  const server = http.createServer((request, response) => {
    seen.paths.push(request.url);
    const picture = /\.(png)$|\/t\/(img|srcset|picture|input-image|body-bg|table-bg|td-bg|poster)/.test(request.url);
    response.writeHead(200, { 'content-type': picture ? 'image/png' : 'text/html' });
    response.end(picture
      ? Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=', 'base64')
      : '<p>page</p>');
  });
  server.on('connection', () => { seen.connections++; });
  return { server, seen };
}

before(async () => {
  remote = remoteServer();
  await new Promise((resolve) => remote.server.listen(0, '127.0.0.1', resolve));
  stops.push(() => new Promise((resolve) => remote.server.close(resolve)));
  browser = await chromium.launch({
    executablePath: process.env.BM_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--host-resolver-rules=MAP remote.test 127.0.0.1, MAP *.remote.test 127.0.0.1'],
  });
  host = await startMailHost(shim);
  app = await startLauncher(shim, { env: host.env });
});
after(async () => {
  await browser.close();
  for (const stop of stops.reverse()) await stop();
});

let sequence = 0;
function htmlMail(subject, html) {
  sequence++;
  return `From: Lettre <lettre@exemple.fr>\r\nTo: ${host.user}\r\nSubject: ${subject}\r\n`
    + `Date: ${new Date(Date.now() + sequence * 1000).toUTCString()}\r\nMessage-ID: <hostile-${sequence}@exemple.fr>\r\n`
    + `MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n${html}\r\n`;
}

// Every way a mail may reach out: name → markup, each naming its own path on the remote server.
function tricks(r) {
  const t = (name) => `${r}/t/${name}`;
  return {
    'img': `<img src="${t('img')}" alt="photo">`,
    'srcset': `<img srcset="${t('srcset')} 2x" alt="">`,
    'picture': `<picture><source srcset="${t('picture')}"><img alt=""></picture>`,
    'input-image': `<input type="image" src="${t('input-image')}" alt="ok">`,
    'table-bg': `<table background="${t('table-bg')}"><tr><td background="${t('td-bg')}">x</td></tr></table>`,
    'poster': `<video poster="${t('poster')}"></video>`,
    'video': `<video src="${t('video')}" autoplay></video><audio src="${t('audio')}" autoplay></audio>`,
    'source': `<video autoplay><source src="${t('source')}"><track src="${t('track')}"></video>`,
    'svg-image': `<svg width="10" height="10"><image href="${t('svg-image')}" width="10" height="10"/></svg>`,
    'svg-xlink': `<svg width="10" height="10"><image xlink:href="${t('svg-xlink')}" width="10" height="10"/></svg>`,
    'svg-use': `<svg width="10" height="10"><use href="${t('svg-use')}#a"/></svg>`,
    'feimage': `<svg width="10" height="10"><filter id="f"><feImage href="${t('feimage')}"/></filter><rect filter="url(#f)" width="10" height="10"/></svg>`,
    'inline-bg': `<div style="background:url(${t('inline-bg')})">a</div>`,
    'style-bg': `<style>.sb{background-image:url(${t('style-bg')})}</style><div class="sb">b</div>`,
    'import': `<style>@import url(${t('import')});</style>`,
    'import-string': `<style>@import "${t('import-string')}";</style>`,
    'link-css': `<link rel="stylesheet" href="${t('link-css')}">`,
    'font': `<style>@font-face{font-family:Lointaine;src:url(${t('font')})}</style><p style="font-family:Lointaine">c</p>`,
    'cursor': `<div style="cursor:url(${t('cursor')}),auto">d</div>`,
    'list': `<ul style="list-style-image:url(${t('list')})"><li>e</li></ul>`,
    'border': `<div style="border:10px solid;border-image:url(${t('border')}) 30">f</div>`,
    'content': `<style>.ct::before{content:url(${t('content')})}</style><p class="ct">g</p>`,
    'mask': `<div style="-webkit-mask-image:url(${t('mask')});mask-image:url(${t('mask')})">h</div>`,
    'image-set': `<div style="background-image:image-set(url(${t('image-set')}) 1x)">i</div>`,
    'refresh': `<meta http-equiv="refresh" content="0;url=${t('refresh')}">`,
    'prefetch': `<link rel="prefetch" href="${t('prefetch')}">`,
    'preconnect': `<link rel="preconnect" href="http://preconnect.remote.test:${new URL(r).port}">`,
    'dns-prefetch': `<link rel="dns-prefetch" href="//dns.remote.test">`,
    'preload': `<link rel="preload" href="${t('preload')}" as="image">`,
    'modulepreload': `<link rel="modulepreload" href="${t('modulepreload')}">`,
    'prerender': `<link rel="prerender" href="${t('prerender')}">`,
    'icon': `<link rel="icon" href="${t('icon')}">`,
    'base': `<base href="${t('base')}/"><img src="relative.png" alt="">`,
    'form': `<form action="${t('form')}" method="post"><input name="q" value="1" autofocus><button>envoyer</button></form>`,
    'script': `<script src="${t('script')}"></script><script>new Image().src = "${t('inline-script')}";</script>`,
    'onerror': `<img src="x:" onerror="new Image().src='${t('onerror')}'" alt="">`,
    'noscript': `<noscript><img src="${t('noscript')}" alt=""></noscript>`,
    'svg-script': `<svg><script href="${t('svg-script')}"></script></svg>`,
    'speculation': `<script type="speculationrules">{"prefetch":[{"source":"list","urls":["${t('speculation')}"]}]}</script>`,
    'lowsrc': `<img lowsrc="${t('lowsrc')}" alt="">`,
    'iframe': `<iframe src="${t('iframe')}"></iframe>`,
    'iframe-srcdoc': `<iframe srcdoc="<img src=${t('iframe-srcdoc')}>"></iframe>`,
    'iframe-data': `<iframe src="data:text/html,<img src=${t('iframe-data')}>"></iframe>`,
    'object': `<object data="${t('object')}"></object><object data="${t('object-svg')}" type="image/svg+xml"></object>`,
    'embed': `<embed src="${t('embed')}"><embed type="image/svg+xml" src="${t('embed-svg')}">`,
    'applet': `<applet code="A" codebase="${t('applet')}"></applet>`,
    'portal': `<portal src="${t('portal')}"></portal>`,
    'fencedframe': `<fencedframe src="${t('fencedframe')}"></fencedframe>`,
    'svg-frame': `<svg><foreignObject width="10" height="10"><iframe src="${t('svg-frame')}"></iframe></foreignObject></svg>`,
    'noscript-frame': `<noscript><iframe src="${t('noscript-frame')}"></iframe></noscript>`,
  };
}

// What never loads, even with remote pictures allowed: frames, plugins, portals, scripts.
const NEVER = ['iframe', 'iframe-srcdoc', 'iframe-data', 'object', 'object-svg', 'embed', 'embed-svg', 'applet',
  'portal', 'fencedframe', 'svg-frame', 'noscript-frame', 'frame', 'frame-2', 'script', 'inline-script', 'onerror',
  'svg-script', 'speculation', 'form', 'refresh'];

async function readerPage(t) {
  const page = await openPage(t, browser, app);
  if (!accountId) {
    const added = await page.evaluate(async (body) => (await fetch('api/mail/accounts', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    })).json(), host.account);
    assert.ok(added.id, JSON.stringify(added));
    accountId = added.id;
  }
  return page;
}

async function openMail(page, subject) {
  await until(`"${subject}" in the inbox`, async () => {
    await openTab(page, 'inbox');
    await page.locator('.mail-chip', { hasText: 'Atelier' }).click({ timeout: 5000 });
    await page.locator('.mail-content[data-tab="inbox"]:not([aria-busy])').waitFor({ timeout: 5000 });
    return (await page.locator('.mail-item', { hasText: subject }).count()) > 0;
  }, { tries: 20, every: 500 });
  await clickToRead(page, subject);
}

const tricked = (paths) => paths.map((p) => p.replace(/^\/t\//, '').replace(/[/?#].*$/, ''));

test('no remote connection before pictures are asked for, for any trick; frames never', async (t) => {
  const r = `http://remote.test:${remote.server.address().port}`;
  const all = tricks(r);
  assert.ok(Object.keys(all).length >= 40, `${Object.keys(all).length} tricks`);
  await host.deliver(htmlMail('Lettre piégée', `<html><body background="${r}/t/body-bg">`
    + `<p id="hello">Bonjour</p>${Object.values(all).join('\n')}<p id="end">Fin</p></body></html>`));
  await host.deliver(htmlMail('Lettre en cadres',
    `<frameset cols="50%,50%"><frame src="${r}/t/frame"><frame src="${r}/t/frame-2"></frameset>`));
  const page = await readerPage(t);

  await openMail(page, 'Lettre piégée');
  const frame = page.frameLocator('.mail-frame');
  await frame.locator('#end').waitFor();
  // A browser connects while it reads: give it time to try.
  await sleep(1500);
  assert.deepEqual(tricked(remote.seen.paths), [], 'nothing was asked of the remote server');
  assert.equal(remote.seen.connections, 0, 'no connection was made to the remote server');
  await assertAccessible(page, 'the reader of a hostile mail');
  await page.screenshot({ path: path.join(ARTIFACTS, 'mail-hostile-reader.png') });

  await page.locator('.mail-btn', { hasText: '🖼 Afficher les images distantes' }).click();
  await until('the remote picture', async () => tricked(remote.seen.paths).includes('img'));
  await sleep(1500);
  const loaded = tricked(remote.seen.paths);
  assert.deepEqual(loaded.filter((name) => NEVER.includes(name)), [], `loaded: ${loaded.join(', ')}`);
  await page.screenshot({ path: path.join(ARTIFACTS, 'mail-hostile-pictures.png') });

  const before = remote.seen.connections;
  const seenBefore = remote.seen.paths.length;
  await page.locator('.mail-panel').last().locator('.mail-panel-bar .mail-btn').first().click();
  await openMail(page, 'Lettre en cadres');
  await sleep(1500);
  assert.deepEqual(remote.seen.paths.slice(seenBefore), [], 'the frameset loads nothing');
  assert.equal(remote.seen.connections, before, 'the frameset connects nowhere');
});

test('a mail that would freeze the parser opens with its start, and says it was cut', async (t) => {
  await host.deliver(htmlMail('Lettre imbriquée', `<p id="start">Bonjour</p>${'<div/>'.repeat(24000)}<p>Fin</p>`));
  const page = await readerPage(t);
  await openMail(page, 'Lettre imbriquée');
  await page.getByRole('note').filter({ hasText: 'seul son début est affiché' }).waitFor();
  await page.frameLocator('.mail-frame').locator('#start').waitFor();
  // The engine still answers at once.
  const answer = await page.evaluate(async () => (await fetch('api/service')).status);
  assert.equal(answer, 200);
  await assertAccessible(page, 'the reader of a nested mail');
});
