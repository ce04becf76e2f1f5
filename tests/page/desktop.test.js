// The page with a shell bridge: a fake one, installed before the page scripts, records every call
// and lets each test decide when and how a command answers.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launch, openPage, tap, display, DISPLAYS, connectedDisplay } = require('./support');

let server, chromium;
before(async () => { server = await startServer(); chromium = await launch(); });
after(async () => { await chromium.close(); await server.close(); });

const ROUTES = [
  { id: 'DE', name: 'Germany', city: 'Франкфурт', ping: 28 },
  { id: 'PL', name: 'Poland', city: 'Варшава', ping: 33, best: true },
  { id: 'UK', name: 'United Kingdom', city: 'Лондон', ping: 41 },
  { id: 'FI', name: 'Finland', city: 'Хельсинки', ping: 30, best: true },
];
const DEFAULT_PROCS = ['cs2.exe', 'csgo.exe', 'dota2.exe', 'VALORANT-Win64-Shipping.exe', 'TslGame.exe', 'r5apex.exe',
  'r5apex_dx12.exe', 'FortniteClient-Win64-Shipping.exe', 'cod.exe'];

async function withPage(t, opts, body) {
  const p = await openPage(chromium, server.base, Object.assign({ bridge: true }, opts));
  try {
    await body(p.page, p);
    assert.deepEqual(await p.assertClean(), []);
  } finally {
    await p.close();
  }
}

const calls = (page) => page.evaluate(() => window.__fake.calls);
const invokes = async (page, cmd) => (await calls(page)).filter((c) => c.kind === 'invoke' && (!cmd || c.cmd === cmd));
const pending = (page, cmd) => page.evaluate((c) => window.__fake.pendingCount(c), cmd);
// Answers the oldest call of that command; the page's promise chain has run by the next evaluate.
const settle = (page, cmd, value, reject) =>
  page.evaluate(([c, v, r]) => window.__fake.settle(c, v, r), [cmd, value, !!reject]);
const text = (page, sel) => page.locator(sel).textContent();
const view = (page, v) => tap(page, `.ri[data-view="${v}"]`);
const chosenRoute = (page) => page.$$eval('.route.on', (rows) => rows.map((r) => r.dataset.r));

test('start calls get_routes only; window buttons and title-bar drag go to the shell', async (t) => {
  await withPage(t, { routes: ROUTES }, async (page) => {
    assert.deepEqual(await calls(page), [{ kind: 'invoke', cmd: 'get_routes', args: {} }]);
    await tap(page, '[data-win="min"]');
    await tap(page, '[data-win="close"]');
    await page.mouse.click(600, 20);
    await tap(page, '.tb-wm');
    await page.click('.tb-wm', { button: 'right' });
    await page.click('.smark', { button: 'middle' });
    assert.deepEqual((await calls(page)).slice(1), [
      { kind: 'win', op: 'minimize' }, { kind: 'win', op: 'close' }, { kind: 'win', op: 'start_drag' }, { kind: 'win', op: 'start_drag' }]);
  });
});

test('first choice of route: stored id, then the first best, then the first', async (t) => {
  const cases = [
    { routes: ROUTES, stored: null, chosen: 'PL' },
    { routes: ROUTES, stored: 'UK', chosen: 'UK' },
    { routes: ROUTES.map(({ best, ...r }) => r), stored: 'XX', chosen: 'DE' },
    { routes: [], stored: null, chosen: null },
  ];
  for (const c of cases) {
    const storage = c.stored ? { nivro_route: c.stored } : undefined;
    await withPage(t, { routes: c.routes, storage }, async (page) => {
      assert.deepEqual(await chosenRoute(page), c.chosen ? [c.chosen] : [], JSON.stringify(c));
      assert.equal(await page.locator('.route').count(), c.routes.length);
      await tap(page, '#connbtn');
      assert.equal((await invokes(page, 'connect'))[0].args.route, c.chosen || 'SE');
    });
  }
});

test('connect arguments follow the route and the traffic selection in catalog order', async (t) => {
  await withPage(t, { routes: ROUTES }, async (page) => {
    const lastConnect = async () => (await invokes(page, 'connect')).pop().args;
    await tap(page, '#connbtn');
    assert.deepEqual(await lastConnect(), { route: 'PL', procs: DEFAULT_PROCS });
    await settle(page, 'connect', { ok: false });

    await view(page, 'games');
    for (const s of ['discord', 'cs2', 'dota2', 'apex', 'pubg', 'fortnite', 'warzone']) {
      await tap(page, `.catx[data-s="${s}"]`);
    }
    await tap(page, '.catx[data-s="gta5"]');
    await view(page, 'routes');
    await tap(page, '.route[data-r="UK"]');
    await view(page, 'connect');
    await tap(page, '#connbtn');
    assert.deepEqual(await lastConnect(), { route: 'UK', procs: ['VALORANT-Win64-Shipping.exe', 'GTA5.exe', 'GTA5_Enhanced.exe', 'Discord.exe'] });
    await settle(page, 'connect', { ok: false });

    await view(page, 'games');
    await tap(page, '#syscard');
    await view(page, 'connect');
    await tap(page, '#connbtn');
    assert.deepEqual(await lastConnect(), { route: 'UK', system: true });
    await settle(page, 'connect', { ok: false });

    await view(page, 'games');
    await tap(page, '#syscard');
    for (const s of ['valorant', 'gta5', 'discord']) await tap(page, `.catx[data-s="${s}"]`);
    await view(page, 'connect');
    await tap(page, '#connbtn');
    assert.deepEqual(await lastConnect(), { route: 'UK', procs: [] });
  });
});

test('failed attempts: offline, refusals, odd results and a rejected call', async (t) => {
  const cases = [
    [{ ok: false, offline: true, status: null, error: 'config_failed' }, 'offline'],
    [{ ok: false, offline: false, status: 503, error: 'config_failed' }, 'refused'],
    [{ ok: false, error: 'config_write_failed' }, 'refused'],
    [{ ok: false, error: 'tunnel_start_failed: No such file or directory' }, 'refused'],
    [{ ok: 'true', route: 'DE', ping: 5, was: 9 }, 'refused'],
    [{ offline: true }, 'offline'],
    [null, 'refused'],
    [[{ ok: true }], 'refused'],
    ['connect: invalid args `route`', 'callFailed', true],
  ];
  await withPage(t, { routes: ROUTES }, async (page) => {
    for (const [result, shown, reject] of cases) {
      await tap(page, '#connbtn');
      assert.deepEqual(await display(page), DISPLAYS.busy);
      await settle(page, 'connect', result, reject);
      assert.deepEqual(await display(page), DISPLAYS[shown], JSON.stringify(result));
      assert.equal(await page.$eval('#pingblock', (e) => e.classList.contains('hide')), true);
    }
    // None of these connected: every press started a new attempt and nothing sent disconnect.
    assert.equal((await invokes(page, 'connect')).length, cases.length);
    assert.equal((await invokes(page, 'disconnect')).length, 0);
  });
});

test('success figures: zero ping animates 63 to 24; without a route list the result names the route', async (t) => {
  await withPage(t, { routes: 'reject', clock: true }, async (page) => {
    assert.equal(await page.$eval('#routes', (e) => e.textContent),
      'Нет связи с сервером. Маршруты появятся, как только будет интернет.');
    await tap(page, '#connbtn');
    assert.deepEqual((await invokes(page, 'connect'))[0].args.route, 'SE');
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'SE', ping: 0, was: 0 });
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'SE'));
    assert.equal(await text(page, '#wasping'), '63 ms');
    assert.equal(await text(page, '#s-route'), 'SE · 0ms');
    await page.clock.runFor(90 * 12);
    assert.equal(await text(page, '#curping'), '24');
    await tap(page, '#connbtn');
    await settle(page, 'disconnect', { ok: true });
    await tap(page, '#connbtn');
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'SE', ping: 40, was: 'x' });
    assert.equal(await text(page, '#wasping'), '103 ms');
    assert.equal(await text(page, '#s-route'), 'SE · 40ms');
  });
  for (const routes of [{ ok: false, offline: true }, { ok: true }]) {
    await withPage(t, { routes }, async (page) => {
      assert.equal(await page.$eval('#routes', (e) => e.textContent),
        'Нет связи с сервером. Маршруты появятся, как только будет интернет.', JSON.stringify(routes));
    });
  }
});

test('after a failed start the routes are asked for again on each visit until they come', async (t) => {
  await withPage(t, { routes: 'reject' }, async (page) => {
    const asked = async () => (await invokes(page, 'get_routes')).length;
    assert.equal(await asked(), 1);
    await view(page, 'routes');
    assert.equal(await asked(), 2);
    assert.equal(await page.$eval('#routes', (e) => e.textContent),
      'Нет связи с сервером. Маршруты появятся, как только будет интернет.');
    await page.evaluate((r) => { window.__fake.routes = r; }, ROUTES);
    await view(page, 'connect');
    assert.equal(await asked(), 2, 'only the routes view asks');
    await view(page, 'routes');
    await page.waitForFunction(() => document.querySelectorAll('#routes .route').length > 0);
    assert.equal(await asked(), 3);
    assert.deepEqual(await chosenRoute(page), ['PL']);
    await view(page, 'connect');
    await view(page, 'routes');
    assert.equal(await asked(), 3, 'a list once shown is not asked for again');
  });
});

test('moves of a live connection, cancel, and the disconnect press', async (t) => {
  await withPage(t, { routes: ROUTES, clock: true }, async (page) => {
    await tap(page, '#connbtn');
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'PL', ping: 31, was: 90 });
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Poland'));
    assert.equal(await text(page, '#s-route'), 'PL · 33ms');
    await page.clock.runFor(4000);

    // A pick while connected reconnects at once; a failed move keeps the old figures running.
    await view(page, 'routes');
    await tap(page, '.route[data-r="DE"]');
    assert.deepEqual((await invokes(page, 'connect')).pop().args, { route: 'DE', procs: DEFAULT_PROCS });
    assert.deepEqual(await display(page), DISPLAYS.busy);
    await settle(page, 'connect', { ok: false, offline: false, status: 502, error: 'config_failed' });
    assert.deepEqual(await display(page), DISPLAYS.refused);
    assert.equal(await page.$eval('#pingblock', (e) => e.classList.contains('hide')), false);
    await page.clock.runFor(2000);
    assert.equal(await text(page, '#s-time'), '00:06');
    assert.deepEqual(await chosenRoute(page), ['DE']);

    // Two moves in flight: results are handled in the order they arrive.
    await tap(page, '.route[data-r="UK"]');
    await tap(page, '.route[data-r="FI"]');
    assert.equal(await pending(page, 'connect'), 2);
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'UK', ping: 44, was: 99 });
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'United Kingdom'));
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'FI', ping: 29, was: 70 });
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Finland'));
    assert.equal(await text(page, '#s-route'), 'FI · 30ms');
    assert.equal(await page.locator('.route[data-r="UK"] .fi-gb').count(), 1);

    // While connected the button disconnects; the display holds until the call ends; a second press sends another.
    await view(page, 'connect');
    await tap(page, '#connbtn');
    await tap(page, '#connbtn');
    assert.equal(await pending(page, 'disconnect'), 2);
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Finland'));
    await settle(page, 'disconnect', 'bridge gone', true);
    assert.deepEqual(await display(page), DISPLAYS.start);
    await settle(page, 'disconnect', { ok: true });
    assert.deepEqual(await display(page), DISPLAYS.start);

    // Cancel: the result is ignored even when it is a success, so nothing counts as connected,
    // and a tunnel that came up after all is taken down again.
    await tap(page, '#connbtn');
    await tap(page, '.ri[data-view="routes"]');
    await tap(page, '.route[data-r="PL"]');
    assert.equal(await pending(page, 'connect'), 1, 'a pick during an attempt only changes the choice');
    await view(page, 'connect');
    await tap(page, '#connbtn');
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'FI', ping: 29, was: 70 });
    assert.deepEqual(await display(page), DISPLAYS.cancelled);
    assert.equal(await pending(page, 'disconnect'), 1);
    await settle(page, 'disconnect', { ok: true });
    assert.deepEqual(await display(page), DISPLAYS.cancelled);
    await tap(page, '#connbtn');
    assert.deepEqual((await invokes(page, 'connect')).pop().args.route, 'PL');
    await settle(page, 'connect', 'boom', true);
    assert.deepEqual(await display(page), DISPLAYS.callFailed);
    // A rejection or a failure after a cancel reads as cancelled and brings nothing down.
    await tap(page, '#connbtn');
    await tap(page, '#connbtn');
    await settle(page, 'connect', 'boom', true);
    assert.deepEqual(await display(page), DISPLAYS.cancelled);
    await tap(page, '#connbtn');
    await tap(page, '#connbtn');
    await settle(page, 'connect', { ok: false, offline: true, error: 'service_unreachable' });
    assert.deepEqual(await display(page), DISPLAYS.cancelled);
    assert.equal((await invokes(page, 'disconnect')).length, 3);
  });
});

test('settings flips reach the shell for launch at login and start minimized only', async (t) => {
  await withPage(t, { routes: ROUTES }, async (page) => {
    await view(page, 'settings');
    const flip = (id) => tap(page, `#settings .toggle[data-s="${id}"]`);
    const sent = async () => (await invokes(page)).filter((c) => c.cmd !== 'get_routes').map((c) => [c.cmd, c.args]);
    await flip('autostart');
    await flip('killswitch');
    await flip('minimized');
    await flip('autostart');
    await flip('notify');
    assert.deepEqual(await sent(), [['set_autostart', { on: true }], ['set_start_minimized', { on: true }], ['set_autostart', { on: false }]]);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('nivro_settings'))),
      { autostart: 0, killswitch: 0, minimized: 1, notify: 0 });
    // Answers are not waited for; a failed one changes nothing.
    await settle(page, 'set_autostart', 'refused', true);
    await settle(page, 'set_start_minimized', { ok: false });
    assert.deepEqual(await page.$$eval('#settings .toggle', (ts) => ts.map((x) => x.classList.contains('on'))),
      [false, true, false, true, false]);
  });
});

test('without a tray icon the start-minimized row says the window will open; the note follows the tray', async (t) => {
  await withPage(t, { routes: ROUTES }, async (page) => {
    await view(page, 'settings');
    const notes = () => page.$$eval('#settings .setrow', (rows) => rows.map((r) => {
      const n = r.querySelector('.l .trayless');
      return n ? [n.textContent, getComputedStyle(n).color] : null;
    }));
    const none = [null, null, null, null, null];
    const note = ['Нет значка в трее: окно будет открываться', 'rgb(110, 132, 171)'];  // --mut2
    assert.deepEqual(await notes(), none);
    await page.evaluate(() => window.__fake.emit('tray', { shown: false }));
    assert.deepEqual(await notes(), [null, note, null, null, null]);
    await page.evaluate(() => window.__fake.emit('tray', { shown: false }));
    assert.deepEqual(await notes(), [null, note, null, null, null], 'one note, however often it is told');
    // The switch still stores the setting and tells the shell.
    await tap(page, '#settings .toggle[data-s="minimized"]');
    assert.deepEqual((await invokes(page, 'set_start_minimized')).map((c) => c.args), [{ on: true }]);
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('nivro_settings'))).minimized, 1);
    await page.evaluate(() => window.__fake.emit('tray', { shown: true }));
    assert.deepEqual(await notes(), none);
    for (const odd of [null, 'no', { shown: 0 }]) {
      await page.evaluate((d) => window.__fake.emit('tray', d), odd);
      assert.deepEqual(await notes(), none, JSON.stringify(odd));
    }
  });
});

test('texts from the service and from storage are shown as text, never as markup', async (t) => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const routes = [
    { id: evil, name: evil, city: '<b>Город</b>', ping: '<i>9</i>', best: true },
    null, 7, 'SE', [1],
    { id: 'ZZ', name: 'Nowhere', city: 'Нигде', ping: 29 },
    { id: 'se nl', name: 'Two', city: 'Два', ping: 30 },
    { id: 'X1', name: 'Slow', city: 'Далеко', ping: 41 },
    { id: 'X2', name: 'Slower', city: 'Дальше', ping: 42 },
    { id: 'X3', name: 'Far', city: 'Край', ping: 500 },
  ];
  await withPage(t, { routes, clock: true, storage: { nivro_sel: JSON.stringify([evil, 'dota2']) } }, async (page) => {
    await page.waitForLoadState('load');
    const rows = await page.$$eval('.route', (rs) => rs.map((r) => [r.dataset.r, r.querySelector('.nm b').textContent,
      r.querySelector('.nm span').textContent, r.querySelector('.png').textContent, r.querySelectorAll('.bars i.lit').length,
      r.querySelector('.fi').className]));
    assert.deepEqual(rows, [
      [evil, evil, '<b>Город</b>', '<i>9</i>ms', 3, 'fi'],
      ['ZZ', 'Nowhere', 'Нигде', '29ms', 5, 'fi fi-zz'],
      ['se nl', 'Two', 'Два', '30ms', 4, 'fi'],
      ['X1', 'Slow', 'Далеко', '41ms', 4, 'fi fi-x1'],
      ['X2', 'Slower', 'Дальше', '42ms', 3, 'fi fi-x2'],
      ['X3', 'Far', 'Край', '500ms', 3, 'fi fi-x3'],
    ]);
    assert.equal(await page.locator('#routes img, #routes b b, #routes i:not(.lit):not(.bars i)').count(), 0);
    // A flag code without a picture keeps the box size of a real flag.
    const box = (sel) => page.$eval(sel, (e) => [e.getBoundingClientRect().width.toFixed(2), e.getBoundingClientRect().height]);
    await view(page, 'routes');
    assert.deepEqual(await box('.route[data-r="ZZ"] .fi'), ['29.33', 22]);
    assert.deepEqual(await box('.route[data-r="X1"] .fi'), ['29.33', 22]);

    await view(page, 'connect');
    await tap(page, '#connbtn');
    assert.deepEqual((await invokes(page, 'connect'))[0].args, { route: evil, procs: ['dota2.exe'] });
    await settle(page, 'connect', { ok: true, tunnel: true, route: evil, ping: 9, was: 70 });
    assert.deepEqual(await display(page), connectedDisplay('Dota 2', evil));
    assert.equal(await text(page, '#s-route'), evil + ' · <i>9</i>ms');
    assert.equal(await page.locator('#connstamp img, #s-route i').count(), 0);
    await page.clock.runFor(2000);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});
