// Pictures of the four views, of the kill-switch block and of an engine without rights for a person to look at
// (into NIVRO_PAGE_SHOTS), and the look they rest on: the faces and icons actually loaded, the palette and the cut corners.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startServer, launch, openPage } = require('./support');

const SHOTS = process.env.NIVRO_PAGE_SHOTS || path.join(os.tmpdir(), 'nivro-page-shots');
const CUT = 'polygon(0px 0px, 100% 0px, 100% calc(100% - 9px), calc(100% - 9px) 100%, 0px 100%)';

let server, chromium;
before(async () => { server = await startServer(); chromium = await launch(); });
after(async () => { await chromium.close(); await server.close(); });

test('the four views: faces loaded, palette, cut corners, screenshots', async (t) => {
  fs.mkdirSync(SHOTS, { recursive: true });
  t.diagnostic('screenshots in ' + SHOTS);
  const p = await openPage(chromium, server.base, { clock: true });
  const page = p.page;
  try {
    await page.click('#connbtn');
    await page.clock.runFor(1400 + 12 * 90);
    const settled = () => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' ||
      a.effect.getComputedTiming().iterations === Infinity));
    await settled();
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(SHOTS, 'connect.png') });

    const style = (sel, prop, pseudo) => page.$eval(sel, (e, [pr, ps]) => getComputedStyle(e, ps).getPropertyValue(pr), [prop, pseudo || null]);
    assert.equal(await style('body', 'background-color'), 'rgb(6, 18, 46)');
    assert.equal(await style('#connbig', 'color'), 'rgb(70, 224, 138)');
    assert.equal(await style('#curping', 'color'), 'rgb(251, 207, 99)');
    assert.equal(await style('.smark', 'color'), 'rgb(251, 207, 99)');
    assert.match(await style('#connbig', 'font-family'), /^Oswald/);
    for (const sel of ['.conn-hero', '.card', '#connbtn', '.mode', '.ri']) assert.equal(await style(sel, 'clip-path'), CUT, sel);

    for (const v of ['games', 'routes', 'settings']) {
      await page.click(`.ri[data-view="${v}"]`);
      if (v === 'games') await page.waitForFunction(() => [...document.querySelectorAll('.catx img')].every((i) => i.complete));
      await settled();
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: path.join(SHOTS, v + '.png') });
    }
    assert.equal(await style('.catx', 'border-top-left-radius'), '10px');
    assert.equal(await style('.route.on', 'border-top-color'), 'rgb(251, 207, 99)');
    assert.equal(await style('.route', 'clip-path'), CUT);

    const loaded = await page.evaluate(() => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, '')));
    for (const family of ['Oswald', 'Manrope', 'JetBrains Mono', 'tabler-icons']) assert.ok(loaded.includes(family), family);
    assert.ok(await page.evaluate(() => document.fonts.check('700 32px Oswald', 'ПАРАМЕТРЫ')));
    // An icon draws its own glyph, not a fallback box: the subset holds it.
    assert.ok(await page.$eval('.ri[data-view="settings"] .ti', (e) => e.getBoundingClientRect().width > 10));
    for (const f of ['connect', 'games', 'routes', 'settings']) assert.ok(fs.statSync(path.join(SHOTS, f + '.png')).size > 10000, f);
    assert.deepEqual(await p.assertClean(), []);
  } finally {
    await p.close();
  }
});

test('the kill-switch block: screenshot, red word and title bar', async (t) => {
  fs.mkdirSync(SHOTS, { recursive: true });
  const routes = [{ id: 'FI', name: 'Finland', city: 'Хельсинки', ping: 30, best: true }];
  const p = await openPage(chromium, server.base, { clock: true, bridge: true, routes });
  const page = p.page;
  try {
    await page.click('#connbtn');
    await page.evaluate(() => window.__fake.settle('connect', { ok: true, tunnel: true, route: 'FI', ping: 29, was: 88 }));
    await page.clock.runFor(5000);
    await page.evaluate(() => window.__fake.emit('tunnel_ended', { reason: 'FATAL[0000] start service: exit status 1', blocked: true }));
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' ||
      a.effect.getComputedTiming().iterations === Infinity));
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(SHOTS, 'blocked.png') });
    const color = (sel) => page.$eval(sel, (e) => getComputedStyle(e).color);
    assert.equal(await color('#connbig'), 'rgb(255, 96, 118)');
    assert.equal(await color('#tbstate'), 'rgb(255, 96, 118)');
    assert.equal(await color('#connbtn'), 'rgb(255, 96, 118)');
    assert.ok(fs.statSync(path.join(SHOTS, 'blocked.png')).size > 10000);
    assert.deepEqual(await p.assertClean(), []);
  } finally {
    await p.close();
  }
});

test('the display of an engine without rights: screenshot, amber word, the grant button draws its icon', async (t) => {
  fs.mkdirSync(SHOTS, { recursive: true });
  const routes = [{ id: 'FI', name: 'Finland', city: 'Хельсинки', ping: 30, best: true }];
  const p = await openPage(chromium, server.base, { clock: true, bridge: true, routes, platform: 'linux' });
  const page = p.page;
  try {
    await page.click('#connbtn');
    await page.evaluate(() => window.__fake.settle('connect', { ok: false, error: 'tunnel_needs_rights' }));
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' ||
      a.effect.getComputedTiming().iterations === Infinity));
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(SHOTS, 'rights.png') });
    const color = (sel) => page.$eval(sel, (e) => getComputedStyle(e).color);
    assert.equal(await color('#connbig'), 'rgb(240, 169, 42)');  // --gold2, apart from the busy --gold and the failures' --red
    assert.equal(await color('#tbstate'), 'rgb(110, 132, 171)');
    assert.ok(await page.$eval('#connbtn .ti', (e) => e.getBoundingClientRect().width > 10));
    assert.ok(fs.statSync(path.join(SHOTS, 'rights.png')).size > 10000);
    assert.deepEqual(await p.assertClean(), []);
  } finally {
    await p.close();
  }
});
