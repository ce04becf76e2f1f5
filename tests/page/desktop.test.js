// The page with a shell bridge: a fake one, installed before the page scripts, records every call
// and lets each test decide when and how a command answers.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const vm = require('vm');
const { UI, CLOCK_START, startServer, launch, openPage, tap, display, DISPLAYS, connectedDisplay, lostDisplay, blockedDisplay, RIGHTS_WHY,
  rightsDisplay, gameCard, NO_GAME, runningCard } = require('./support');

let server, chromium;
before(async () => { server = await startServer(); chromium = await launch(); });
after(async () => { await chromium.close(); await server.close(); });

const ROUTES = [
  { id: 'DE', name: 'Germany', city: 'Франкфурт', ping: 28 },
  { id: 'PL', name: 'Poland', city: 'Варшава', ping: 33, best: true },
  { id: 'UK', name: 'United Kingdom', city: 'Лондон', ping: 41 },
  { id: 'FI', name: 'Finland', city: 'Хельсинки', ping: 30, best: true },
];
const CAT = vm.runInNewContext(fs.readFileSync(path.join(UI, 'catalog.js'), 'utf8') + ';NIVRO_CAT');
// Every image name of the catalog, games then apps, in catalog order.
const ALL_PROCS = [].concat(...CAT.games.map((e) => e.p), ...CAT.apps.map((e) => e.p));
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
// The arguments of every window operation `op` sent so far.
const wins = async (page, op) => (await calls(page)).filter((c) => c.kind === 'win' && c.op === op).map((c) => c.args);
const flipSetting = async (page, id) => {
  await view(page, 'settings');
  await tap(page, `#settings .toggle[data-s="${id}"]`);
  await view(page, 'connect');
};
const emit = (page, name, data) => page.evaluate(([n, d]) => window.__fake.emit(n, d), [name, data]);
const pingHidden = (page) => page.$eval('#pingblock', (e) => e.classList.contains('hide'));
// Whether anything still writes the connection figures: the ticker and the ping animation.
async function figuresStopped(page) {
  await page.$eval('#curping', (e) => { e.textContent = 'idle'; });
  const before = await text(page, '#s-time');
  await page.clock.runFor(5000);
  return (await text(page, '#curping')) === 'idle' && (await text(page, '#s-time')) === before;
}
// Connects through the button and answers with a success on `route`.
async function connectOn(page, route, ping) {
  await view(page, 'connect');
  await tap(page, '#connbtn');
  await settle(page, 'connect', { ok: true, tunnel: true, route, ping, was: ping + 50 });
}
// A display that a refused disconnect left standing: the same, with a line that says so.
const undisconnected = (shown) => ({ ...shown, line: shown.line + '\nНе удалось отключить. Попробуй ещё раз.' });
// Starts a move of the live connection by picking a route.
async function move(page, route) {
  await view(page, 'routes');
  await tap(page, `.route[data-r="${route}"]`);
  await view(page, 'connect');
}

test('start asks get_state, get_routes and get_running only, then hands the game watch to the shell; window buttons and title-bar drag go to the shell', async (t) => {
  await withPage(t, { routes: ROUTES }, async (page) => {
    assert.deepEqual(await calls(page), [{ kind: 'invoke', cmd: 'get_state', args: {} },
      { kind: 'invoke', cmd: 'get_routes', args: {} }, { kind: 'invoke', cmd: 'get_running', args: { procs: ALL_PROCS } },
      { kind: 'win', op: 'watch_games', args: { procs: DEFAULT_PROCS, on: true } }]);
    assert.deepEqual([ALL_PROCS[0], ALL_PROCS[1], ALL_PROCS[ALL_PROCS.length - 1]], ['cs2.exe', 'csgo.exe', 'WhatsApp.exe']);
    await tap(page, '[data-win="min"]');
    await tap(page, '[data-win="close"]');
    await page.mouse.click(600, 20);
    await tap(page, '.tb-wm');
    await page.click('.tb-wm', { button: 'right' });
    await page.click('.smark', { button: 'middle' });
    assert.deepEqual((await calls(page)).slice(4), [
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
    assert.deepEqual(
        await lastConnect(),
        {route: 'PL', procs: DEFAULT_PROCS, killswitch: true, racing: true, bonding: false});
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
    assert.deepEqual(await lastConnect(), {
        route: 'UK',
        procs: ['VALORANT-Win64-Shipping.exe', 'GTA5.exe', 'GTA5_Enhanced.exe', 'Discord.exe'],
        killswitch: true,
        racing: true,
        bonding: false
    });
    await settle(page, 'connect', { ok: false });

    await view(page, 'games');
    await tap(page, '#syscard');
    await view(page, 'connect');
    await tap(page, '#connbtn');
    assert.deepEqual(
        await lastConnect(),
        {route: 'UK', system: true, killswitch: true, racing: true, bonding: false});
    await settle(page, 'connect', { ok: false });

    await view(page, 'games');
    await tap(page, '#syscard');
    for (const s of ['valorant', 'gta5', 'discord']) await tap(page, `.catx[data-s="${s}"]`);
    await view(page, 'connect');
    await tap(page, '#connbtn');
    assert.deepEqual(
        await lastConnect(),
        {route: 'UK', procs: [], killswitch: true, racing: true, bonding: false});
    await settle(page, 'connect', { ok: false });

    // The kill-switch's current value goes with every connect.
    for (const on of [false, true, false]) {
      await view(page, 'settings');
      await tap(page, '#settings .toggle[data-s="killswitch"]');
      await settle(page, 'set_killswitch', { ok: true, tunnel: 'none' });
      await view(page, 'connect');
      await tap(page, '#connbtn');
      assert.deepEqual(
          await lastConnect(),
          {route: 'UK', procs: [], killswitch: on, racing: true, bonding: false});
      await settle(page, 'connect', { ok: false });
    }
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

test('success figures: no figure without NIVRO invented for a missing one; without a route list the result names the route', async (t) => {
  await withPage(t, { routes: 'reject', clock: true }, async (page) => {
    assert.equal(await page.$eval('#routes', (e) => e.textContent),
      'Нет связи с сервером. Маршруты появятся, как только будет интернет.');
    await tap(page, '#connbtn');
    assert.deepEqual((await invokes(page, 'connect'))[0].args.route, 'SE');
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'SE', ping: 0, was: 0 });
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'SE'));
    assert.equal(await text(page, '#wasping'), '—');
    assert.equal(await text(page, '#s-route'), 'SE · 0ms');
    await page.clock.runFor(90 * 12);
    assert.equal(await text(page, '#curping'), '—', 'nothing measured yet');
    // The first measurement stands at once: there is nothing to ease down from.
    await emit(page, 'figures', { ping: 24, loss: 0, jitter: null, up: null, down: null, samples: [24] });
    assert.equal(await text(page, '#curping'), '24');
    await tap(page, '#connbtn');
    await settle(page, 'disconnect', { ok: true });
    await tap(page, '#connbtn');
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'SE', ping: 40, was: 'x' });
    assert.equal(await text(page, '#wasping'), '—');
    assert.equal(await text(page, '#curping'), '—');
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
    assert.deepEqual(
        (await invokes(page, 'connect')).pop().args,
        {route: 'DE', procs: DEFAULT_PROCS, killswitch: true, racing: true, bonding: false});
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
    // A failed one leaves the tunnel up and says so; the other's success ends it.
    await view(page, 'connect');
    await tap(page, '#connbtn');
    await tap(page, '#connbtn');
    assert.equal(await pending(page, 'disconnect'), 2);
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Finland'));
    await settle(page, 'disconnect', 'bridge gone', true);
    assert.deepEqual(await display(page), undisconnected(connectedDisplay('Counter-Strike 2', 'Finland')));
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

test('a tunnel that stops by itself: ОБРЫВ and the reason as text, nothing left running; ignored when none is up', async (t) => {
  await withPage(t, { routes: ROUTES, clock: true }, async (page) => {
    await emit(page, 'tunnel_ended', { reason: 'before any connect' });
    assert.deepEqual(await display(page), DISPLAYS.start);

    await connectOn(page, 'PL', 31);
    await page.clock.runFor(3000);
    const reason = '<b>FATAL</b> decode config: unknown field "x"';
    await emit(page, 'tunnel_ended', { reason });
    assert.deepEqual(await display(page), lostDisplay('Туннель остановился: ' + reason));
    assert.equal(await page.$eval('#connbig', (e) => getComputedStyle(e).color), 'rgb(255, 96, 118)');  // --red
    assert.equal(await page.locator('#connsub b').count(), 0);
    assert.equal(await pingHidden(page), true);
    assert.equal(await figuresStopped(page), true);
    assert.equal((await invokes(page, 'disconnect')).length, 0, 'nothing to take down');
    await emit(page, 'tunnel_ended', { reason: 'a second time' });
    assert.deepEqual(await display(page), lostDisplay('Туннель остановился: ' + reason), 'a lost tunnel is lost once');

    // The next press connects again; odd payloads still read as a stop.
    for (const [payload, line] of [[null, 'Туннель остановился.'], [{ reason: 7 }, 'Туннель остановился.'],
      [{ reason: 'exit status 1' }, 'Туннель остановился: exit status 1']]) {
      await tap(page, '#connbtn');
      assert.deepEqual(await display(page), DISPLAYS.busy);
      await settle(page, 'connect', { ok: true, tunnel: true, route: 'DE', ping: 28, was: 80 });
      assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Germany'));
      await emit(page, 'tunnel_ended', payload);
      assert.deepEqual(await display(page), lostDisplay(line), JSON.stringify(payload));
    }
    assert.equal((await invokes(page, 'connect')).length, 4);

    // After a disconnect the event means nothing: that stop was ours.
    await connectOn(page, 'PL', 31);
    await tap(page, '#connbtn');
    await settle(page, 'disconnect', { ok: true });
    await emit(page, 'tunnel_ended', { reason: 'late' });
    assert.deepEqual(await display(page), DISPLAYS.start);
  });
});

test('a tunnel that stops during a move: ОБРЫВ while the move runs, then the move result decides', async (t) => {
  await withPage(t, { routes: ROUTES, clock: true }, async (page) => {
    await connectOn(page, 'PL', 31);
    await move(page, 'DE');
    await emit(page, 'tunnel_ended', { reason: 'killed' });
    assert.deepEqual(await display(page), lostDisplay('Туннель остановился: killed', true));
    assert.equal(await pingHidden(page), true);
    assert.equal(await figuresStopped(page), true);
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'DE', ping: 28, was: 80 });
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Germany'));
    assert.equal(await pingHidden(page), false);

    // The move fails with the old tunnel's stop already known: nothing is up, the next press connects.
    await move(page, 'UK');
    await emit(page, 'tunnel_ended', { reason: 'killed' });
    await settle(page, 'connect', { ok: false, offline: false, status: 502, error: 'config_failed' });
    assert.deepEqual(await display(page), DISPLAYS.refused);
    assert.equal(await pingHidden(page), true);
    await tap(page, '#connbtn');
    assert.equal(await pending(page, 'connect'), 1);
    assert.equal((await invokes(page, 'disconnect')).length, 0);
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'UK', ping: 41, was: 90 });

    // Cancelled after the stop: whatever the move brought up is taken down.
    await move(page, 'FI');
    await emit(page, 'tunnel_ended', { reason: 'killed' });
    await tap(page, '#connbtn');
    assert.equal(await pending(page, 'connect'), 1, 'the press cancels, it starts nothing');
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'FI', ping: 29, was: 70 });
    assert.deepEqual(await display(page), DISPLAYS.cancelled);
    assert.equal(await pending(page, 'disconnect'), 1);
  });
});

test('a cancelled attempt leaves nothing running: disconnect after a success or when a tunnel was up before', async (t) => {
  const cases = [
    // [connected before, answer, rejected, disconnect sent]
    [false, { ok: true, tunnel: true, route: 'DE', ping: 28, was: 80 }, false, true],
    [false, { ok: false, error: 'tunnel_exited: bad config' }, false, false],
    [false, 'boom', true, false],
    [true, { ok: true, tunnel: true, route: 'DE', ping: 28, was: 80 }, false, true],
    [true, { ok: false, offline: false, status: 503, error: 'config_failed' }, false, true],
    [true, { ok: false, offline: true, error: 'service_unreachable' }, false, true],
    [true, 'boom', true, true],
    // A block the page did not know of (a press before the state came) took over: lifted with the cancel.
    [false, { ok: false, error: 'tunnel_exited: bad config', blocked: true }, false, true],
  ];
  await withPage(t, { routes: ROUTES, clock: true }, async (page) => {
    for (const [up, answer, reject, undone] of cases) {
      const where = JSON.stringify([up, answer]);
      const before = (await invokes(page, 'disconnect')).length;
      if (up) {
        await connectOn(page, 'PL', 31);
        await move(page, 'DE');
      } else {
        await tap(page, '#connbtn');
      }
      await tap(page, '#connbtn');
      await settle(page, 'connect', answer, reject);
      assert.deepEqual(await display(page), DISPLAYS.cancelled, where);
      assert.equal(await pingHidden(page), true, where);
      assert.equal(await figuresStopped(page), true, where);
      assert.equal((await invokes(page, 'disconnect')).length - before, undone ? 1 : 0, where);
      if (undone) await settle(page, 'disconnect', { ok: true });
      assert.deepEqual(await display(page), DISPLAYS.cancelled, where);
      // Nothing counts as connected: the next press starts an attempt.
      await tap(page, '#connbtn');
      assert.equal(await pending(page, 'connect'), 1, where);
      await settle(page, 'connect', { ok: false, error: 'config_failed' });
      assert.equal((await invokes(page, 'disconnect')).length - before, undone ? 1 : 0, where);
    }
  });
});

test('a failed move that leaves no tunnel ends the connection; one that keeps the old tunnel does not', async (t) => {
  const cases = [
    [{ ok: false, error: 'tunnel_start_failed: No such file or directory' }, 'refused', true],
    [{ ok: false, error: 'tunnel_exited: FATAL[0000] start service: permission denied' }, 'refused', true],
    [{ ok: false, offline: true, error: 'tunnel_exited: signal 9' }, 'offline', true],
    [{ ok: false, error: 'config_write_failed' }, 'refused', false],
    [{ ok: false, error: 'xtunnel_exited: 1' }, 'refused', false],
  ];
  await withPage(t, { routes: ROUTES, clock: true }, async (page) => {
    for (const [answer, shown, ended] of cases) {
      const where = JSON.stringify(answer);
      await connectOn(page, 'PL', 31);
      await page.clock.runFor(2000);
      await move(page, 'DE');
      await settle(page, 'connect', answer);
      assert.deepEqual(await display(page), DISPLAYS[shown], where);
      assert.equal(await pingHidden(page), ended, where);
      assert.equal(await figuresStopped(page), ended, where);
      // The button disconnects only a connection that still runs.
      await tap(page, '#connbtn');
      if (ended) {
        assert.equal(await pending(page, 'connect'), 1, where);
        await settle(page, 'connect', { ok: false, error: 'config_failed' });
      } else {
        assert.equal(await pending(page, 'disconnect'), 1, where);
        await settle(page, 'disconnect', { ok: true });
      }
      assert.equal(await pending(page, 'connect') + await pending(page, 'disconnect'), 0, where);
    }
  });
});

test('a refused disconnect keeps the tunnel or the block on screen, says so and notifies nothing', async (t) => {
  const refusals = [['disconnect: bridge gone', true], [{ ok: false, error: 'stop_failed' }], [null], [{ ok: 'true' }], [{}]];
  await withPage(t, { routes: ROUTES, clock: true }, async (page) => {
    const watchOn = async () => (await wins(page, 'watch_games')).pop().on;
    await connectOn(page, 'PL', 31);
    await page.clock.runFor(3000);
    for (const [answer, reject] of refusals) {
      await tap(page, '#connbtn');
      await settle(page, 'disconnect', answer, reject);
      assert.deepEqual(await display(page), undisconnected(connectedDisplay('Counter-Strike 2', 'Poland')), JSON.stringify(answer));
      assert.equal(await pingHidden(page), false);
      assert.equal(await watchOn(), false, 'a tunnel still runs');
    }
    // The tunnel's figures run on: the time counts from the connection's start.
    assert.equal(await text(page, '#s-time'), '00:03');
    await page.clock.runFor(2000);
    assert.equal(await text(page, '#s-time'), '00:05');

    await emit(page, 'tunnel_ended', { reason: 'killed', blocked: true });
    for (const [answer, reject] of refusals) {
      await tap(page, '#connbtn');
      await settle(page, 'disconnect', answer, reject);
      assert.deepEqual(await display(page), undisconnected(blockedDisplay('killed')), JSON.stringify(answer));
      assert.equal(await watchOn(), false, 'the block still holds');
    }
    assert.deepEqual((await wins(page, 'notify')).map((n) => n.title), ['NIVRO: подключено', 'NIVRO: интернет заблокирован']);
    assert.equal((await invokes(page, 'connect')).length, 1, 'a refusal starts nothing');

    // Done at last: the block is lifted and that is told.
    await tap(page, '#connbtn');
    await settle(page, 'disconnect', { ok: true });
    assert.deepEqual(await display(page), DISPLAYS.start);
    assert.equal(await watchOn(), true);
    assert.deepEqual((await wins(page, 'notify')).pop(), { title: 'NIVRO: отключено', body: 'Блокировка снята, интернет работает напрямую.' });
  });
});

test('current-game card: the first running entry, selected ones first; a failed answer keeps the card', async (t) => {
  const storage = { nivro_sel: JSON.stringify(['lol', 'valorant']) };
  await withPage(t, { routes: ROUTES, clock: true, storage }, async (page) => {
    assert.deepEqual(await gameCard(page), NO_GAME, 'nothing is claimed before the first answer');
    const answers = [
      [{ ok: true, running: ['cs2.exe', 'League of Legends.exe', 'Discord.exe'] }, runningCard('League of Legends', 'Варшава')],
      [{ ok: true, running: ['Discord.exe', 'csgo.exe'] }, runningCard('Counter-Strike 2', 'Варшава', true)],
      ['get_running: refused', runningCard('Counter-Strike 2', 'Варшава', true), true],
      [{ ok: false }, runningCard('Counter-Strike 2', 'Варшава', true)],
      [{ ok: true }, runningCard('Counter-Strike 2', 'Варшава', true)],
      [{ ok: true, running: 'cs2.exe' }, runningCard('Counter-Strike 2', 'Варшава', true)],
      [null, runningCard('Counter-Strike 2', 'Варшава', true)],
      [{ ok: true, running: [] }, NO_GAME],
      [{ ok: false }, NO_GAME],
      [{ ok: true, running: ['Discord.exe'] }, runningCard('Discord', 'Варшава', true)],
      [{ ok: true, running: ['cs2.exe', 'VALORANT-Win64-Shipping.exe', '<b>x</b>'] }, runningCard('Valorant', 'Варшава')],
    ];
    for (const [answer, card, reject] of answers) {
      await settle(page, 'get_running', answer, reject);
      assert.deepEqual(await gameCard(page), card, JSON.stringify(answer));
      await page.clock.runFor(3000);
      assert.equal(await pending(page, 'get_running'), 1);
    }
    assert.deepEqual((await invokes(page, 'get_running')).map((c) => c.args), Array(answers.length + 1).fill({ procs: ALL_PROCS }));
    assert.equal(await page.locator('#gamest b, #gname b').count(), 0);
    // The status line follows the chosen route at once.
    await view(page, 'routes');
    await tap(page, '.route[data-r="UK"]');
    assert.deepEqual(await gameCard(page), runningCard('Valorant', 'Лондон'));
  });
  // Without a route list no route is chosen: the line names SE.
  await withPage(t, { routes: 'reject' }, async (page) => {
    await settle(page, 'get_running', { ok: true, running: ['dota2.exe'] });
    assert.deepEqual(await gameCard(page), runningCard('Dota 2', 'SE'));
  });
});

test('current-game card: a running game left out of the selection is added by a click', async (t) => {
  const storage = { nivro_sel: JSON.stringify(['dota2', 'discord']) };
  await withPage(t, { routes: ROUTES, storage }, async (page) => {
    const sel = () => page.evaluate(() => JSON.parse(localStorage.getItem('nivro_sel')));
    await settle(page, 'get_running', { ok: true, running: ['r5apex_dx12.exe'] });
    assert.deepEqual(await gameCard(page), runningCard('Apex Legends', 'Варшава', true));
    await tap(page, '#gamecard');
    assert.deepEqual(await sel(), ['dota2', 'discord', 'apex']);
    assert.deepEqual(await gameCard(page), runningCard('Apex Legends', 'Варшава'));
    await tap(page, '#gamecard');
    assert.deepEqual(await sel(), ['dota2', 'discord', 'apex'], 'a selected game is not added twice');
    await view(page, 'games');
    assert.deepEqual(await page.$$eval('.catx.on', (ts) => ts.map((x) => x.dataset.s)), ['dota2', 'apex', 'discord']);
    // Taken out again on the games view, it is marked again; the whole system accelerates everything.
    await tap(page, '.catx[data-s="apex"]');
    assert.deepEqual(await gameCard(page), runningCard('Apex Legends', 'Варшава', true));
    await tap(page, '#syscard');
    assert.deepEqual(await gameCard(page), runningCard('Apex Legends', 'Варшава'));
    await view(page, 'connect');
    await tap(page, '#gamecard');
    assert.deepEqual(await sel(), ['dota2', 'discord']);
    await tap(page, '#connbtn');
    assert.deepEqual(
        (await invokes(page, 'connect')).pop().args,
        {route: 'PL', system: true, killswitch: true, racing: true, bonding: false});
  });
});

test('get_running is asked every 3 s while the page is visible, never twice at once, never while hidden', async (t) => {
  // Headless Chromium keeps every page visible, so the test sets the document's visibility itself.
  const init = () => {
    let state = 'visible';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
    window.__show = (v) => { state = v; document.dispatchEvent(new Event('visibilitychange')); };
  };
  await withPage(t, { routes: ROUTES, clock: true, init }, async (page) => {
    const asked = async () => (await invokes(page, 'get_running')).length;
    const show = (v) => page.evaluate((x) => window.__show(x), v);
    const answer = () => settle(page, 'get_running', { ok: true, running: [] });
    assert.equal(await asked(), 1);
    await page.clock.runFor(6000);
    assert.equal(await asked(), 1, 'no second call while one is out');
    await answer();
    await page.clock.runFor(2999);
    assert.equal(await asked(), 1);
    await page.clock.runFor(1);
    assert.equal(await asked(), 2);
    await answer();

    await show('hidden');
    await page.clock.runFor(60000);
    assert.equal(await asked(), 2);
    await show('visible');
    assert.equal(await asked(), 3, 'asked at once when shown');
    await answer();
    await page.clock.runFor(2999);
    assert.equal(await asked(), 3);
    await page.clock.runFor(1);
    assert.equal(await asked(), 4);

    // Hidden with a call out: its answer still counts, and nothing more is asked.
    await show('hidden');
    await settle(page, 'get_running', { ok: true, running: ['Steam.exe', 'steam.exe'] });
    assert.deepEqual(await gameCard(page), runningCard('Steam', 'Варшава', true));
    await page.clock.runFor(60000);
    assert.equal(await asked(), 4);
  });
});

test('connected and hidden: nothing on the page is written; shown again, the time has caught up and the ping rests on its figure', async (t) => {
  const init = () => {
    let state = 'visible';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
    window.__show = (v) => { state = v; document.dispatchEvent(new Event('visibilitychange')); };
    window.__writes = 0;
    new MutationObserver((m) => { window.__writes += m.length; })
      .observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
  };
  await withPage(t, { routes: ROUTES, clock: true, init }, async (page) => {
    const show = (v) => page.evaluate((x) => window.__show(x), v);
    const writes = () => page.evaluate(() => window.__writes);
    const runners = () => page.$$eval('.run', (rs) => rs.map((r) => r.style.transform));
    // PL by its measured 31 behind DE's 28 (the finish) and FI's 30.
    const sent = (r) => r[1] === 'translateX(calc(100% - 40px))' &&
        !r.includes('translateX(-26px)') && r[0] !== r[2];
    await settle(page, 'get_running', { ok: true, running: [] });

    // Hidden in the middle of the ping's easing, before the runners start.
    await connectOn(page, 'PL', 31);
    await emit(page, 'figures', { ping: 31, loss: 0, jitter: null, up: 100, down: 2000, samples: [31] });
    await page.clock.runFor(90);
    await show('hidden');
    const before = await writes();
    await page.clock.runFor(70000);
    assert.equal(await writes(), before, 'nothing written while hidden');
    await show('visible');
    assert.equal(await text(page, '#s-time'), '01:10');
    assert.equal(await text(page, '#curping'), '31');
    assert.ok(sent(await runners()), JSON.stringify(await runners()));
    await page.clock.runFor(1000);
    assert.equal(await text(page, '#s-time'), '01:11');
    await page.clock.runFor(400);
    assert.equal(await text(page, '#curping'), '31');

    // Hidden once settled: the same; the ticker counts on from the connection's start.
    await show('hidden');
    const settled = await writes();
    await page.clock.runFor(3600 * 1000);
    assert.equal(await writes(), settled);
    await show('visible');
    assert.equal(await text(page, '#s-time'), '61:11');

    // A tunnel that ends while hidden leaves nothing to resume.
    await show('hidden');
    await emit(page, 'tunnel_ended', { reason: 'x' });
    await show('visible');
    assert.ok(await pingHidden(page));
    assert.ok(await figuresStopped(page));
  });
});

test('settings: launch at login, start minimized and the kill-switch wait for the shell; a refused change flips back and says so', async (t) => {
  await withPage(t, { routes: ROUTES, clock: true }, async (page) => {
    await view(page, 'settings');
    const flip = (id) => tap(page, `#settings .toggle[data-s="${id}"]`);
    const sent = async () => (await invokes(page)).filter((c) => c.cmd.startsWith('set_')).map((c) => [c.cmd, c.args]);
    const switchesOn = () => page.$$eval('#settings .toggle', (ts) => ts.map((x) => x.classList.contains('on')));
    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('nivro_settings')));
    const lines = () => page.$$eval('#settings .setrow', (rows) => rows.map((r) => {
      const n = r.querySelector('.l .setfail');
      return n ? [n.textContent, getComputedStyle(n).color] : null;
    }));
    const FAILED = ['Не удалось изменить настройку.', 'rgb(255, 96, 118)'];  // --red

    await flip('autostart');
    await flip('killswitch');
    await flip('minimized');
    await flip('notify');
    assert.deepEqual(await sent(), [['set_autostart', { on: true }], ['set_killswitch', { on: false }], ['set_start_minimized', { on: true }]]);
    assert.deepEqual(await switchesOn(), [true, true, false, true, false], 'the switches move at once');
    assert.deepEqual(await stored(), { notify: 0 }, 'the three waiting ones are not stored yet');
    await flip('autostart');
    assert.equal((await sent()).length, 3, 'a switch whose answer is awaited ignores clicks');
    assert.deepEqual(await switchesOn(), [true, true, false, true, false]);

    await settle(page, 'set_autostart', { ok: true });
    await settle(page, 'set_start_minimized', { ok: false });
    await settle(page, 'set_killswitch', { ok: true, tunnel: 'none' });
    assert.deepEqual(await switchesOn(), [true, false, false, true, false]);
    assert.deepEqual(await stored(), { killswitch: 0, notify: 0, autostart: 1 });
    assert.deepEqual(await lines(), [null, FAILED, null, null, null]);

    // A rejected call and an answer that is not a success count as refused too.
    await page.clock.runFor(2000);
    for (const [answer, reject] of [['set_autostart: invalid args `on`', true], [null, false]]) {
      await flip('autostart');
      assert.deepEqual(await sent().then((x) => x.pop()), ['set_autostart', { on: false }]);
      await settle(page, 'set_autostart', answer, reject);
      assert.deepEqual(await switchesOn(), [true, false, false, true, false], JSON.stringify(answer));
      assert.deepEqual(await stored(), { killswitch: 0, notify: 0, autostart: 1 });
      assert.deepEqual(await lines(), [FAILED, FAILED, null, null, null]);
    }
    // Each line stays a few seconds from its own last failure.
    await page.clock.runFor(1999);
    assert.deepEqual(await lines(), [FAILED, FAILED, null, null, null]);
    await page.clock.runFor(1);
    assert.deepEqual(await lines(), [FAILED, null, null, null, null]);
    await page.clock.runFor(2000);
    assert.deepEqual(await lines(), [null, null, null, null, null]);

    await flip('minimized');
    await settle(page, 'set_start_minimized', { ok: true });
    assert.deepEqual(await switchesOn(), [true, true, false, true, false]);
    assert.deepEqual(await stored(), { killswitch: 0, notify: 0, autostart: 1, minimized: 1 });
    assert.deepEqual(await lines(), [null, null, null, null, null]);
  });
});

test('the launch-at-login row names what the shell runs on', async (t) => {
  const cases = [
    ['linux', 'Запуск при входе в систему'],
    ['windows', 'Запуск при старте Windows'],
    [undefined, 'Запуск при старте Windows'],
  ];
  for (const [platform, label] of cases) {
    await withPage(t, { routes: ROUTES, platform }, async (page) => {
      await view(page, 'settings');
      const first = await page.$eval('#settings .setrow .l b', (b) => b.textContent);
      assert.equal(first, label, String(platform));
    });
  }
});

// What the native side says of its engine: the connect refusal's line where the engine belongs
// for each download, and the settings row from get_state and from those refusals.
test('an engine that is missing or too old: its line instead of the error, and the settings row follows', async (t) => {
  const FOLDER = 'Он должен лежать в папке программы: bin/sing-box рядом с nivro.';
  const INSTALLER = 'Переустановите NIVRO установщиком.';
  const refused = (line) => ({ ...DISPLAYS.refused, line });
  const cases = [
    ['linux', { ok: false, error: 'engine_missing' }, 'Нет движка туннеля sing-box. ' + FOLDER, ['Движок: не найден', FOLDER]],
    ['windows', { ok: false, error: 'engine_missing' }, 'Нет движка туннеля sing-box. ' + INSTALLER, ['Движок: не найден', INSTALLER]],
    ['linux', { ok: false, error: 'engine_too_old: 1.10.7' },
      'Движок туннеля sing-box 1.10.7 устарел: нужен 1.11.0 или новее. Замените bin/sing-box в папке программы.',
      ['Движок: sing-box 1.10.7', 'Устарел: нужен 1.11.0 или новее']],
    ['windows', { ok: false, error: 'engine_too_old: 1.9.0' },
      'Движок туннеля sing-box 1.9.0 устарел: нужен 1.11.0 или новее. ' + INSTALLER,
      ['Движок: sing-box 1.9.0', 'Устарел: нужен 1.11.0 или новее']],
  ];
  const row = (page) => page.$eval('#enginerow', (r) => [r.querySelector('b').textContent, r.querySelector('span').textContent]);
  for (const [platform, result, line, shownRow] of cases) {
    const state = { ok: true, tunnel: 'none', route: null, since: null, killswitch: false,
      engine: { name: 'sing-box', status: 'ok', version: '1.13.2' } };
    await withPage(t, { routes: ROUTES, platform, state }, async (page) => {
      const where = platform + ' ' + result.error;
      assert.deepEqual(await row(page), ['Движок: sing-box 1.13.2', 'Движок туннеля, GPL-3.0-or-later'], where);
      await tap(page, '#connbtn');
      await settle(page, 'connect', result);
      assert.deepEqual(await display(page), refused(line), where);
      const body = await page.locator('body').textContent();
      assert.ok(!body.includes('engine_') && !body.includes('No such file'), where);
      await view(page, 'settings');
      assert.deepEqual(await row(page), shownRow, where);
      assert.equal(await page.$eval('#enginerow', (r) => r.classList.contains('bad')), true, where);

      // A move refused so leaves the tunnel on its route, and says why under its figures.
      await view(page, 'connect');
      await tap(page, '#connbtn');
      await settle(page, 'connect', { ok: true, tunnel: true, route: 'PL', ping: 31, was: 90 });
      // The engine that connected is the one the row names now.
      await view(page, 'settings');
      assert.deepEqual(await row(page), ['Движок: sing-box 1.13.2', 'Движок туннеля, GPL-3.0-or-later'], where);
      await move(page, 'DE');
      await settle(page, 'connect', result);
      assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Poland', 'Измеряем пинг…\n' + line), where);
      assert.equal((await invokes(page, 'disconnect')).length, 0, where);
    });
  }
});

test('the settings row names the engine get_state tells of, and is absent while nothing told', async (t) => {
  const cases = [
    [{ name: 'sing-box', status: 'ok', version: '1.13.2' }, ['Движок: sing-box 1.13.2', 'Движок туннеля, GPL-3.0-or-later']],
    [{ name: 'sing-box', status: 'unread', version: null }, ['Движок: sing-box', 'Версия не прочитана']],
    [{ name: 'sing-box', status: 'missing', version: null }, ['Движок: не найден', 'Переустановите NIVRO установщиком.']],
    [{ name: 'sing-box', status: 'too_old', version: '1.10.0' }, ['Движок: sing-box 1.10.0', 'Устарел: нужен 1.11.0 или новее']],
    [undefined, null],
    ['reject', null],
  ];
  for (const [engine, shown] of cases) {
    const state = engine === 'reject' ? 'reject' : { ok: true, tunnel: 'none', route: null, since: null, killswitch: false, engine };
    await withPage(t, { routes: ROUTES, state }, async (page) => {
      await view(page, 'settings');
      const got = await page.$$eval('#enginerow', (rows) => rows.map((r) => [r.querySelector('b').textContent, r.querySelector('span').textContent]));
      assert.deepEqual(got, shown ? [shown] : [], JSON.stringify(engine));
      // The switches are all still there, before it.
      assert.equal(await page.$$eval('#settings .setrow .toggle', (t) => t.length), 5);
    });
  }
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
    // The switch still tells the shell and stores the setting once it is done.
    await tap(page, '#settings .toggle[data-s="minimized"]');
    assert.deepEqual((await invokes(page, 'set_start_minimized')).map((c) => c.args), [{ on: true }]);
    await settle(page, 'set_start_minimized', { ok: true });
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('nivro_settings'))).minimized, 1);
    await page.evaluate(() => window.__fake.emit('tray', { shown: true }));
    assert.deepEqual(await notes(), none);
    for (const odd of [null, 'no', { shown: 0 }]) {
      await page.evaluate((d) => window.__fake.emit('tray', d), odd);
      assert.deepEqual(await notes(), none, JSON.stringify(odd));
    }
  });
});

test('on a desktop without a notification service the notifications row says so; the note follows the service', async (t) => {
  await withPage(t, { routes: ROUTES }, async (page) => {
    await view(page, 'settings');
    const notes = () => page.$$eval('#settings .setrow', (rows) => rows.map((r) => {
      const n = r.querySelector('.l .noteless');
      return n ? [n.textContent, getComputedStyle(n).color] : null;
    }));
    const none = [null, null, null, null, null];
    const note = ['Нет службы уведомлений: рабочий стол их не покажет', 'rgb(110, 132, 171)'];  // --mut2
    assert.deepEqual(await notes(), none);
    for (const [data, want] of [
      [{ available: false }, [null, null, null, null, note]],
      [{ available: false }, [null, null, null, null, note]],
      [{ available: true }, none],
      [null, none],
      [{ available: 0 }, none],
    ]) {
      await page.evaluate((d) => window.__fake.emit('notifications', d), data);
      assert.deepEqual(await notes(), want, JSON.stringify(data));
    }
    // The switch itself still works and is kept.
    await page.evaluate(() => window.__fake.emit('notifications', { available: false }));
    await tap(page, '#settings .toggle[data-s="notify"]');
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('nivro_settings'))).notify, 0);
    assert.deepEqual(await notes(), [null, null, null, null, note]);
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
    // Measured while the view may still slide in: its transform can leave a trace in the last digits.
    const box = (sel) => page.$eval(sel, (e) => [e.getBoundingClientRect().width.toFixed(2), e.getBoundingClientRect().height.toFixed(2)]);
    await view(page, 'routes');
    assert.deepEqual(await box('.route[data-r="ZZ"] .fi'), ['29.33', '22.00']);
    assert.deepEqual(await box('.route[data-r="X1"] .fi'), ['29.33', '22.00']);

    await view(page, 'connect');
    await tap(page, '#connbtn');
    assert.deepEqual(
        (await invokes(page, 'connect'))[0].args,
        {route: evil, procs: ['dota2.exe'], killswitch: true, racing: true, bonding: false});
    await settle(page, 'connect', { ok: true, tunnel: true, route: evil, ping: 9, was: 70 });
    assert.deepEqual(await display(page), connectedDisplay('Dota 2', evil));
    assert.equal(await text(page, '#s-route'), evil + ' · <i>9</i>ms');
    assert.equal(await page.locator('#connstamp img, #s-route i').count(), 0);
    await page.clock.runFor(2000);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});

// ---- the kill-switch, boost on game start and notifications ----

const RED = 'rgb(255, 96, 118)';
const colours = (page) => page.evaluate(() => [getComputedStyle(document.querySelector('#connbig')).color,
  getComputedStyle(document.querySelector('#tbstate')).color]);
const SEL_PROCS = (slugs) => [].concat(...CAT.games.concat(CAT.apps).filter((e) => slugs.includes(e.s)).map((e) => e.p));

test('kill-switch block: БЛОКИРОВКА in red with the reason as text; "Отключить" lifts it, a connect replaces it', async (t) => {
  await withPage(t, { routes: ROUTES, clock: true }, async (page) => {
    await emit(page, 'tunnel_ended', { reason: 'x', blocked: true });
    assert.deepEqual(await display(page), DISPLAYS.start, 'nothing to block before any connect');

    await connectOn(page, 'PL', 31);
    await page.clock.runFor(3000);
    const reason = '<b>FATAL</b> exit status 1';
    await emit(page, 'tunnel_ended', { reason, blocked: true });
    assert.deepEqual(await display(page), blockedDisplay(reason));
    assert.deepEqual(await colours(page), [RED, RED]);
    assert.equal(await page.locator('#connsub b').count(), 0);
    assert.equal(await pingHidden(page), true);
    assert.equal(await figuresStopped(page), true);
    assert.equal((await invokes(page, 'disconnect')).length, 0);
    // The press lifts the block: the display holds until the answer, then reads disconnected.
    await tap(page, '#connbtn');
    assert.equal(await pending(page, 'connect'), 0);
    assert.deepEqual(await display(page), blockedDisplay(reason));
    await settle(page, 'disconnect', { ok: true });
    assert.deepEqual(await display(page), DISPLAYS.start);
    await tap(page, '#connbtn');
    assert.equal(await pending(page, 'connect'), 1, 'the next press connects');
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'DE', ping: 28, was: 80 });

    // A block with no reason; a rejected disconnect leaves it standing, the next press lifts it.
    await emit(page, 'tunnel_ended', { blocked: true });
    assert.deepEqual(await display(page), blockedDisplay(''));
    await tap(page, '#connbtn');
    await settle(page, 'disconnect', 'bridge gone', true);
    assert.deepEqual(await display(page), undisconnected(blockedDisplay('')));
    await tap(page, '#connbtn');
    await settle(page, 'disconnect', { ok: true });
    assert.deepEqual(await display(page), DISPLAYS.start);

    // A move in flight when the block comes: its button cancels; its success replaces the block.
    await connectOn(page, 'PL', 31);
    await move(page, 'DE');
    await emit(page, 'tunnel_ended', { reason: 'killed', blocked: true });
    assert.deepEqual(await display(page), blockedDisplay('killed', true));
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'DE', ping: 28, was: 80 });
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Germany'));

    // A failed move leaves the block standing unless no engine runs any more.
    const failures = [
      [{ ok: false, offline: false, status: 502, error: 'config_failed' }, false, blockedDisplay('killed')],
      ['connect: refused', true, blockedDisplay('killed')],
      [{ ok: false, error: 'tunnel_start_failed: No such file or directory' }, false, DISPLAYS.refused],
    ];
    for (const [answer, reject, shown] of failures) {
      await move(page, 'UK');
      await emit(page, 'tunnel_ended', { reason: 'killed', blocked: true });
      await settle(page, 'connect', answer, reject);
      assert.deepEqual(await display(page), shown, JSON.stringify(answer));
      await tap(page, '#connbtn');
      if (shown === DISPLAYS.refused) {
        assert.equal(await pending(page, 'connect'), 1);
        await settle(page, 'connect', { ok: true, tunnel: true, route: 'UK', ping: 41, was: 90 });
      } else {
        assert.equal(await pending(page, 'disconnect'), 1);
        await settle(page, 'disconnect', { ok: true });
        assert.deepEqual(await display(page), DISPLAYS.start);
        await connectOn(page, 'UK', 41);
      }
    }

    // A cancelled move takes the block down with it.
    await move(page, 'FI');
    await emit(page, 'tunnel_ended', { reason: 'killed', blocked: true });
    await tap(page, '#connbtn');
    await settle(page, 'connect', { ok: false, error: 'config_failed' });
    assert.deepEqual(await display(page), DISPLAYS.cancelled);
    assert.equal(await pending(page, 'disconnect'), 1);
  });
});

test('a kill-switch that could not block: ОБРЫВ with why, the engine\'s own reason kept when it differs', async (t) => {
  const cases = [
    [{ reason: 'exit status 1', killswitch_failed: 'blocking engine: exit status 2' },
      'Туннель остановился: exit status 1\nkill-switch не сработал: blocking engine: exit status 2'],
    [{ reason: 'signal 9', killswitch_failed: 'signal 9' }, 'Туннель остановился.\nkill-switch не сработал: signal 9'],
    [{ reason: 'signal 9', killswitch_failed: '' }, 'Туннель остановился: signal 9\nkill-switch не сработал.'],
    [{ reason: 'signal 9', killswitch_failed: '<b>no</b>', blocked: true }, 'Туннель остановился: signal 9\nkill-switch не сработал: <b>no</b>'],
    [{ reason: 'signal 9' }, 'Туннель остановился: signal 9'],
  ];
  await withPage(t, { routes: ROUTES, clock: true }, async (page) => {
    for (const [payload, line] of cases) {
      await connectOn(page, 'PL', 31);
      await emit(page, 'tunnel_ended', payload);
      assert.deepEqual(await display(page), lostDisplay(line), JSON.stringify(payload));
      assert.equal(await page.locator('#connsub b').count(), 0);
      assert.equal(await figuresStopped(page), true);
    }
    // The blocking engine ends later: the block is over, the next press connects.
    await connectOn(page, 'PL', 31);
    await emit(page, 'tunnel_ended', { reason: 'signal 9', blocked: true });
    await emit(page, 'tunnel_ended', { reason: 'signal 15', killswitch_failed: 'signal 15' });
    assert.deepEqual(await display(page), lostDisplay('Туннель остановился.\nkill-switch не сработал: signal 15'));
    await tap(page, '#connbtn');
    assert.equal(await pending(page, 'connect'), 1);
    assert.equal((await invokes(page, 'disconnect')).length, 0);
    // During a move the button still cancels it.
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'PL', ping: 31, was: 80 });
    await move(page, 'DE');
    await emit(page, 'tunnel_ended', { reason: 'a', killswitch_failed: 'b' });
    assert.deepEqual(await display(page), lostDisplay('Туннель остановился: a\nkill-switch не сработал: b', true));
  });
});

test('a reason that is one long word (a key, a path) wraps inside the card instead of running out of it', async (t) => {
  const word = '/var/lib/nivro/keys/' + 'Qm9vc3Q'.repeat(40);
  // Whether the line fits its box and its text ends inside the card's content.
  const fits = (page) => page.evaluate(() => {
    const sub = document.querySelector('#connsub'), card = document.querySelector('.conn-hero');
    const range = document.createRange();
    range.selectNodeContents(sub);
    const right = card.getBoundingClientRect().right - parseFloat(getComputedStyle(card).paddingRight);
    return { scroll: sub.scrollWidth <= sub.clientWidth, inside: range.getBoundingClientRect().right <= right + 0.5 };
  });
  await withPage(t, { routes: ROUTES, platform: 'linux' }, async (page) => {
    for (const payload of [{ reason: word }, { reason: word, blocked: true }, { reason: 'exit status 1', killswitch_failed: word }]) {
      await connectOn(page, 'PL', 31);
      await emit(page, 'tunnel_ended', payload);
      assert.ok((await text(page, '#connsub')).includes(word));
      assert.deepEqual(await fits(page), { scroll: true, inside: true }, JSON.stringify(payload).slice(0, 40));
      if (payload.blocked) {
        await tap(page, '#connbtn');
        await settle(page, 'disconnect', { ok: true });
      }
    }
    // The text of a failed grant is the system's own, just as long.
    await tap(page, '#connbtn');
    await settle(page, 'connect', { ok: false, error: 'tunnel_needs_rights' });
    await tap(page, '#connbtn');
    await settle(page, 'grant_engine_rights', { ok: false, error: 'rights_failed: ' + word });
    assert.deepEqual(await display(page), rightsDisplay('Не удалось выдать права: ' + word, { grant: true }));
    assert.deepEqual(await fits(page), { scroll: true, inside: true });
  });
});

test('the game watch runs only while the page is disconnected: off for an attempt, a tunnel or a block', async (t) => {
  await withPage(t, { routes: ROUTES }, async (page) => {
    const on = async () => (await wins(page, 'watch_games')).pop().on;
    assert.equal(await on(), true);
    await view(page, 'connect');
    await tap(page, '#connbtn');
    assert.equal(await on(), false, 'an attempt in flight');
    await settle(page, 'connect', { ok: false, error: 'config_failed' });
    assert.equal(await on(), true, 'a failed attempt');
    await connectOn(page, 'SE', 24);
    assert.equal(await on(), false, 'connected');
    await page.evaluate(() => window.__fake.emit('tunnel_ended', { reason: 'gone', blocked: true }));
    assert.equal(await on(), false, 'blocked');
    await tap(page, '#connbtn');
    await settle(page, 'disconnect', { ok: true });
    assert.equal(await on(), true, 'disconnected');
    await connectOn(page, 'SE', 24);
    await page.evaluate(() => window.__fake.emit('tunnel_ended', { reason: 'gone' }));
    assert.equal(await on(), true, 'lost');
  });
});

test('watch_games: the selected games\' names, on with the autogame switch and a selection; sent only when it changes', async (t) => {
  // Apps of the selection (a launcher, a chat program) are not watched: their start at login must not connect.
  const starts = [
    [{}, { procs: DEFAULT_PROCS, on: true }],
    [{ nivro_settings: '{"autogame":0}' }, { procs: DEFAULT_PROCS, on: false }],
    [{ nivro_sel: '[]' }, { procs: [], on: false }],
    [{ nivro_sel: '["discord","lol","nope"]', nivro_mode: 'system' }, { procs: ['League of Legends.exe'], on: true }],
    [{ nivro_sel: '["discord","steam","telegram"]' }, { procs: [], on: false }],
  ];
  for (const [storage, sent] of starts) {
    await withPage(t, { routes: ROUTES, storage }, async (page) => {
      assert.deepEqual(await wins(page, 'watch_games'), [sent], JSON.stringify(storage));
    });
  }

  await withPage(t, { routes: ROUTES, clock: true, storage: { nivro_sel: '["dota2"]' } }, async (page) => {
    const last = async () => (await wins(page, 'watch_games')).pop();
    const count = async () => (await wins(page, 'watch_games')).length;
    const tile = async (s) => { await view(page, 'games'); await tap(page, `.catx[data-s="${s}"]`); };
    await tile('lol');
    assert.deepEqual(await last(), { procs: SEL_PROCS(['dota2', 'lol']), on: true });
    await tile('dota2');
    await tile('lol');
    assert.deepEqual(await last(), { procs: [], on: false });
    await tile('apex');
    assert.deepEqual(await last(), { procs: ['r5apex.exe', 'r5apex_dx12.exe'], on: true });
    assert.equal(await count(), 5);
    // The whole system keeps the selection's names; switching it changes nothing to send.
    await tap(page, '#syscard');
    await tap(page, '#syscard');
    assert.equal(await count(), 5);
    await flipSetting(page, 'autogame');
    assert.deepEqual(await last(), { procs: ['r5apex.exe', 'r5apex_dx12.exe'], on: false });
    await flipSetting(page, 'killswitch');
    await flipSetting(page, 'notify');
    assert.equal(await count(), 6, 'other switches change nothing');
    await flipSetting(page, 'autogame');
    assert.deepEqual(await last(), { procs: ['r5apex.exe', 'r5apex_dx12.exe'], on: true });

    // A refused watch is sent again at the next chance, even unchanged.
    await page.evaluate(() => { window.__fake.refuseWin = ['watch_games']; });
    await flipSetting(page, 'autogame');
    await page.evaluate(() => { window.__fake.refuseWin = []; });
    assert.equal(await count(), 8);
    await view(page, 'games');
    await tap(page, '#syscard');
    assert.equal(await count(), 9);
    assert.deepEqual(await last(), { procs: ['r5apex.exe', 'r5apex_dx12.exe'], on: false });
    await tap(page, '#syscard');
    assert.equal(await count(), 9);
    // The current-game card's click is a change of selection too; an app added there changes nothing to watch.
    await view(page, 'connect');
    await settle(page, 'get_running', { ok: true, running: ['dota2.exe'] });
    await tap(page, '#gamecard');
    assert.deepEqual(await last(), { procs: ['dota2.exe', 'r5apex.exe', 'r5apex_dx12.exe'], on: false });
    await page.clock.runFor(3000);
    await settle(page, 'get_running', { ok: true, running: ['Discord.exe'] });
    await tap(page, '#gamecard');
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('nivro_sel'))), ['apex', 'dota2', 'discord']);
    assert.equal(await count(), 10);
  });
});

test('game_started connects once from a disconnected page with autogame on, for a selected name only', async (t) => {
  const init = () => {
    let state = 'visible';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
    window.__show = (v) => { state = v; document.dispatchEvent(new Event('visibilitychange')); };
  };
  await withPage(t, { routes: ROUTES, clock: true, init }, async (page) => {
    const started = (proc) => emit(page, 'game_started', { proc });
    const attempts = async () => (await invokes(page, 'connect')).length;
    const show = (v) => page.evaluate((x) => window.__show(x), v);

    // Names outside the selection and odd payloads start nothing.
    for (const odd of [{ proc: 'League of Legends.exe' }, { proc: 'Discord.exe' }, { proc: 'cs2' }, { proc: 7 }, null, 'cs2.exe']) {
      await emit(page, 'game_started', odd);
      assert.equal(await attempts(), 0, JSON.stringify(odd));
    }
    assert.deepEqual(await display(page), DISPLAYS.start);

    // Hidden in the tray: the event still connects, as the button would.
    await show('hidden');
    await started('csgo.exe');
    assert.deepEqual(
        (await invokes(page, 'connect')).pop().args,
        {route: 'PL', procs: DEFAULT_PROCS, killswitch: true, racing: true, bonding: false});
    assert.deepEqual(await display(page), DISPLAYS.busy);
    await started('dota2.exe');
    assert.equal(await attempts(), 1, 'nothing while the attempt is in flight');
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'PL', ping: 31, was: 80 });
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Poland'));
    await show('visible');
    await page.clock.runFor(2000);
    assert.equal(await text(page, '#s-time'), '00:02');
    await started('dota2.exe');
    assert.equal(await attempts(), 1, 'nothing while connected');
    await move(page, 'DE');
    await started('dota2.exe');
    assert.equal(await attempts(), 2, 'nothing during a move');

    // Blocked: nothing; after the tunnel is lost: a new connect.
    await emit(page, 'tunnel_ended', { reason: 'x', blocked: true });
    await settle(page, 'connect', { ok: false, error: 'config_failed' });
    assert.deepEqual(await display(page), blockedDisplay('x'));
    await started('dota2.exe');
    assert.equal(await attempts(), 2, 'nothing while blocked');
    await emit(page, 'tunnel_ended', { reason: 'y', killswitch_failed: 'y' });
    await started('dota2.exe');
    assert.equal(await attempts(), 3, 'ОБРЫВ counts as disconnected');
    await settle(page, 'connect', { ok: false, error: 'config_failed' });
    assert.deepEqual(await display(page), DISPLAYS.refused);
    await started('r5apex_dx12.exe');
    assert.equal(await attempts(), 4, 'so does a failed attempt');
    await settle(page, 'connect', { ok: false, error: 'config_failed' });

    // Autogame off: nothing; on again: the next start connects.
    await flipSetting(page, 'autogame');
    await started('dota2.exe');
    assert.equal(await attempts(), 4);
    await flipSetting(page, 'autogame');
    await started('dota2.exe');
    assert.equal(await attempts(), 5);
    await settle(page, 'connect', { ok: false, error: 'config_failed' });

    // The whole system: a selected game connects it all; with nothing selected nothing connects.
    await view(page, 'games');
    await tap(page, '#syscard');
    await started('dota2.exe');
    assert.deepEqual(
        (await invokes(page, 'connect')).pop().args,
        {route: 'DE', system: true, killswitch: true, racing: true, bonding: false});
    await settle(page, 'connect', { ok: false, error: 'config_failed' });
    await page.evaluate(() => localStorage.setItem('nivro_sel', '[]'));
    await started('dota2.exe');
    assert.equal(await attempts(), 6);
  });
});

test('game_started: an app of the selection connects nothing; a game does, and the apps\' traffic goes with it', async (t) => {
  await withPage(t, { routes: ROUTES, storage: { nivro_sel: '["discord","steam","dota2"]' } }, async (page) => {
    for (const proc of ['Discord.exe', 'steam.exe']) {
      await emit(page, 'game_started', { proc });
      assert.equal((await invokes(page, 'connect')).length, 0, proc);
    }
    assert.deepEqual(await display(page), DISPLAYS.start);
    assert.deepEqual(await wins(page, 'notify'), []);
    await emit(page, 'game_started', { proc: 'dota2.exe' });
    assert.deepEqual((await invokes(page, 'connect')).map((c) => c.args), [{
                         route: 'PL',
                         procs: ['dota2.exe', 'Discord.exe', 'steam.exe'],
                         killswitch: true,
                         racing: true,
                         bonding: false
                     }]);
  });
});

test('notifications: connected, disconnected, lost, blocked and boost, with short texts; none with the switch off', async (t) => {
  // The engine's texts name hosts; the window shows them, a notification (kept in the desktop's history) never does.
  const hosts = ['dial tcp: lookup mail.corp.example: no such host', 'tls: handshake with 203.0.113.7:443 failed',
    'killswitch: cannot block /home/ann/vpn.key'];
  // One run through every case; `notes` is what the shell is asked to show when notifications are on.
  async function scenario(page) {
    await connectOn(page, 'PL', 31);
    await tap(page, '#connbtn');
    await settle(page, 'disconnect', { ok: true });
    await tap(page, '#connbtn');
    await settle(page, 'connect', { ok: false, offline: true });
    await connectOn(page, 'DE', 0);
    await emit(page, 'tunnel_ended', { reason: hosts[0] });
    assert.deepEqual(await display(page), lostDisplay('Туннель остановился: ' + hosts[0]));
    await connectOn(page, 'UK', 41);
    await emit(page, 'tunnel_ended', { reason: hosts[1], blocked: true });
    assert.deepEqual(await display(page), blockedDisplay(hosts[1]));
    await tap(page, '#connbtn');
    await settle(page, 'disconnect', { ok: true });
    await emit(page, 'game_started', { proc: 'r5apex.exe' });
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'FI', ping: 29, was: 70 });
    await emit(page, 'tunnel_ended', { reason: hosts[1], killswitch_failed: hosts[2] });
    assert.deepEqual(await display(page), lostDisplay(`Туннель остановился: ${hosts[1]}\nkill-switch не сработал: ${hosts[2]}`));
  }
  const notes = [
    { title: 'NIVRO: подключено', body: 'Маршрут Poland, пинг 31 мс' },
    { title: 'NIVRO: отключено', body: 'Ускорение выключено, трафик идёт напрямую.' },
    { title: 'NIVRO: подключено', body: 'Маршрут Germany' },
    { title: 'NIVRO: обрыв туннеля', body: 'Туннель остановился. Маршрут Germany.' },
    { title: 'NIVRO: подключено', body: 'Маршрут United Kingdom, пинг 41 мс' },
    { title: 'NIVRO: интернет заблокирован', body: 'Туннель упал, kill-switch держит блокировку. Маршрут United Kingdom.' },
    { title: 'NIVRO: отключено', body: 'Блокировка снята, интернет работает напрямую.' },
    { title: 'NIVRO: автобуст', body: 'Обнаружен запуск Apex Legends, подключаемся…' },
    { title: 'NIVRO: подключено', body: 'Маршрут Finland, пинг 29 мс' },
    { title: 'NIVRO: обрыв туннеля', body: 'Туннель остановился, kill-switch не сработал. Маршрут Finland.' },
  ];
  for (const [storage, sent] of [[{}, notes], [{ nivro_settings: '{"notify":0}' }, []]]) {
    await withPage(t, { routes: ROUTES, clock: true, storage }, async (page) => {
      await scenario(page);
      assert.deepEqual(await wins(page, 'notify'), sent, JSON.stringify(storage));
    });
  }

  // Long and odd route names: one line, at most 200 characters, never half a character; a refusal changes nothing.
  const odd = [{ id: 'L1', name: 'x'.repeat(300) }, { id: 'L2', name: '😀'.repeat(150) },
    { id: 'L3', name: 'line one\n\tline\u0007two' }];
  await withPage(t, { routes: ROUTES.concat(odd), clock: true }, async (page) => {
    const connected = async (route) => {
      await connectOn(page, route, 31);
      return (await wins(page, 'notify')).pop().body;
    };
    const long = await connected('L1');
    assert.equal(long, 'Маршрут ' + 'x'.repeat(191) + '…');
    assert.equal(long.length, 200);
    await emit(page, 'tunnel_ended', { reason: 'gone' });
    assert.equal((await wins(page, 'notify')).pop().body, 'Туннель остановился. Маршрут ' + 'x'.repeat(170) + '…');
    const astral = await connected('L2');
    assert.ok(astral.length <= 200 && astral.endsWith('😀…'), astral);
    assert.doesNotThrow(() => encodeURIComponent(astral));
    await emit(page, 'tunnel_ended', { reason: 'gone' });
    assert.equal(await connected('L3'), 'Маршрут line one line two, пинг 31 мс');
    await emit(page, 'tunnel_ended', { reason: 'gone' });
    await page.evaluate(() => { window.__fake.refuseWin = ['notify']; });
    await connectOn(page, 'PL', 31);
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Poland'));
    assert.deepEqual((await wins(page, 'notify')).pop(), { title: 'NIVRO: подключено', body: 'Маршрут Poland, пинг 31 мс' });
    for (const n of await wins(page, 'notify')) assert.ok(n.title.length <= 200 && n.body.length <= 200);
  });
});

// ---- a tunnel engine without its rights ----

const NEEDS_RIGHTS = { ok: false, error: 'tunnel_needs_rights' };
const GRANTING = 'Подтверди выдачу прав в окне системы…';
const AMBER = 'rgb(240, 169, 42)', MUT2_COLOR = 'rgb(110, 132, 171)';
const watchOn = async (page) => (await wins(page, 'watch_games')).pop().on;

test('a tunnel that needs rights: НУЖНЫ ПРАВА in amber with why, "Выдать права" on Linux, "Подключить" elsewhere; never the code', async (t) => {
  const cases = [
    ['linux', rightsDisplay(RIGHTS_WHY.linux, { grant: true }), 'grant_engine_rights'],
    ['windows', rightsDisplay(RIGHTS_WHY.other), 'connect'],
    [undefined, rightsDisplay(RIGHTS_WHY.other), 'connect'],
  ];
  for (const [platform, shown, pressSends] of cases) {
    await withPage(t, { routes: ROUTES, platform }, async (page) => {
      const where = String(platform);
      await tap(page, '#connbtn');
      await settle(page, 'connect', NEEDS_RIGHTS);
      assert.deepEqual(await display(page), shown, where);
      assert.deepEqual(await colours(page), [AMBER, MUT2_COLOR], where);
      const body = await page.evaluate(() => document.body.innerText);
      assert.ok(!body.includes('tunnel_needs_rights') && !body.includes('ОШИБКА'), where);
      assert.deepEqual(await wins(page, 'notify'), [], where);
      assert.equal(await watchOn(page), true, 'a page without a tunnel watches for games');
      assert.equal((await invokes(page, 'grant_engine_rights')).length, 0, 'nothing is asked for by itself');
      // The press asks for the rights where the page can, else it tries again.
      await tap(page, '#connbtn');
      assert.deepEqual(
          (await invokes(page)).pop(), {
              kind: 'invoke',
              cmd: pressSends,
              args: pressSends === 'connect' ? {
                  route: 'PL',
                  procs: DEFAULT_PROCS,
                  killswitch: true,
                  racing: true,
                  bonding: false
              } :
                                               {}
          },
          where);
      if (pressSends === 'connect') {
        await settle(page, 'connect', NEEDS_RIGHTS);
        assert.deepEqual(await display(page), shown, where);
      }
    });
  }
});

test('"Выдать права": a spinner while the system asks, one request at a time; each refusal says why and offers it again', async (t) => {
  const GENERIC = 'Не удалось выдать права.';
  const answers = [
    [{ ok: false, error: 'rights_refused' }, 'Права не выданы: запрос отклонён.'],
    [{ ok: false, error: 'rights_unavailable' },
      'Не удалось запросить права: в системе нет pkexec или агента аутентификации. Выдайте их командой из docs/running.md.'],
    [{ ok: false, error: 'rights_failed: <b>pkexec</b> exit status 127' }, 'Не удалось выдать права: <b>pkexec</b> exit status 127'],
    ['grant_engine_rights: bridge gone', GENERIC, true],
    [{ ok: false, error: 'rights_failed: ' }, GENERIC],
    [{ ok: false, error: 'rights_failed' }, GENERIC],
    [{ ok: false, error: 'tunnel_needs_rights' }, GENERIC],
    [{ ok: false, error: 'toString' }, GENERIC],
    [{ ok: 'true' }, GENERIC],
    [{ ok: false }, GENERIC],
    [null, GENERIC],
  ];
  await withPage(t, { routes: ROUTES, platform: 'linux', clock: true }, async (page) => {
    await tap(page, '#connbtn');
    await settle(page, 'connect', NEEDS_RIGHTS);
    for (const [answer, line, reject] of answers) {
      const where = JSON.stringify(answer);
      await tap(page, '#connbtn');
      assert.deepEqual(await display(page), rightsDisplay(GRANTING, { granting: true }), where);
      assert.equal(await watchOn(page), false, 'no game starts a connect while the system asks');
      // The password dialog may stay open for minutes; presses meanwhile send nothing.
      await page.clock.runFor(120000);
      await tap(page, '#connbtn');
      assert.equal(await pending(page, 'grant_engine_rights'), 1, where);
      assert.deepEqual(await display(page), rightsDisplay(GRANTING, { granting: true }), where);
      await settle(page, 'grant_engine_rights', answer, reject);
      assert.deepEqual(await display(page), rightsDisplay(line, { grant: true }), where);
      assert.equal(await page.locator('#connsub b').count(), 0);
      assert.equal(await watchOn(page), true, where);
    }
    assert.deepEqual((await invokes(page, 'grant_engine_rights')).map((c) => c.args), Array(answers.length).fill({}));
    assert.equal((await invokes(page, 'connect')).length, 1, 'no refusal repeats the connect');
    assert.deepEqual(await wins(page, 'notify'), []);
  });
});

test('granted rights repeat the connect the user asked for, once; a cancel still cancels it', async (t) => {
  const storage = { nivro_sel: '["dota2","discord"]', nivro_settings: '{"killswitch":0}' };
  await withPage(t, {routes: ROUTES, platform: 'linux', clock: true, storage}, async (page) => {
      const asked = {
          route: 'UK',
          procs: ['dota2.exe', 'Discord.exe'],
          killswitch: false,
          racing: true,
          bonding: false
      };
      const grant = async () => {
          await tap(page, '#connbtn');
          await settle(page, 'grant_engine_rights', {ok: true});
      };
      await view(page, 'routes');
      await tap(page, '.route[data-r="UK"]');
      await view(page, 'connect');
      await tap(page, '#connbtn');
      await settle(page, 'connect', NEEDS_RIGHTS);

      await grant();
      assert.deepEqual(await display(page), DISPLAYS.busy);
      assert.deepEqual((await invokes(page, 'connect')).map((c) => c.args), [asked, asked]);
      // Still without rights: the display again, and nothing more is tried by itself.
      await settle(page, 'connect', NEEDS_RIGHTS);
      assert.deepEqual(await display(page), rightsDisplay(RIGHTS_WHY.linux, {grant: true}));
      await page.clock.runFor(60000);
      assert.equal((await invokes(page, 'connect')).length, 2);
      assert.equal((await invokes(page, 'grant_engine_rights')).length, 1);

      // The repeated connect shows the usual "Отмена"; a press cancels it.
      await grant();
      await tap(page, '#connbtn');
      await settle(page, 'connect', NEEDS_RIGHTS);
      assert.deepEqual(await display(page), DISPLAYS.cancelled);
      assert.equal(
          (await invokes(page, 'disconnect')).length, 0,
          'nothing was started, nothing to take down');

      // The cancelled display is the ordinary one: its press connects, and with the rights in place
      // it succeeds.
      await tap(page, '#connbtn');
      await settle(page, 'connect', NEEDS_RIGHTS);
      await grant();
      await settle(page, 'connect', {ok: true, tunnel: true, route: 'UK', ping: 41, was: 90});
      assert.deepEqual(await display(page), connectedDisplay('Dota 2', 'United Kingdom'));
      assert.deepEqual((await invokes(page, 'connect')).map((c) => c.args), Array(5).fill(asked));
      assert.deepEqual(
          await wins(page, 'notify'),
          [{title: 'NIVRO: подключено', body: 'Маршрут United Kingdom, пинг 41 мс'}]);
  });
});

test('a move that needs rights leaves the tunnel on its old route; with the tunnel gone or a block up, those are shown', async (t) => {
  await withPage(t, { routes: ROUTES, platform: 'linux', clock: true }, async (page) => {
    await connectOn(page, 'PL', 31);
    await page.clock.runFor(3000);
    await move(page, 'DE');
    await settle(page, 'connect', NEEDS_RIGHTS);
    assert.deepEqual(await display(page),
      { ...connectedDisplay('Counter-Strike 2', 'Poland'), line: 'Маршрут не сменён: движку туннеля нужны права.' });
    assert.equal(await pingHidden(page), false);
    await page.clock.runFor(1000);
    assert.equal(await text(page, '#s-time'), '00:04');
    assert.equal(await watchOn(page), false);
    // Still connected: the press disconnects.
    await tap(page, '#connbtn');
    assert.equal(await pending(page, 'disconnect'), 1);
    await settle(page, 'disconnect', { ok: true });
    assert.deepEqual(await display(page), DISPLAYS.start);

    // The old tunnel stopped during the move: nothing runs, so the rights are what is missing.
    await connectOn(page, 'PL', 31);
    await move(page, 'DE');
    await emit(page, 'tunnel_ended', { reason: 'killed' });
    await settle(page, 'connect', NEEDS_RIGHTS);
    assert.deepEqual(await display(page), rightsDisplay(RIGHTS_WHY.linux, { grant: true }));
    assert.equal(await pingHidden(page), true);
    assert.equal(await watchOn(page), true);
    await tap(page, '#connbtn');
    await settle(page, 'grant_engine_rights', { ok: true });
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'DE', ping: 28, was: 80 });

    // A block that holds is what the user must know about.
    await move(page, 'UK');
    await emit(page, 'tunnel_ended', { reason: 'killed', blocked: true });
    await settle(page, 'connect', NEEDS_RIGHTS);
    assert.deepEqual(await display(page), blockedDisplay('killed'));
    assert.equal((await invokes(page, 'grant_engine_rights')).length, 1);
  });
});

test('boost on game start meets an engine without rights: the display and no request; it counts as disconnected', async (t) => {
  await withPage(t, { routes: ROUTES, platform: 'linux' }, async (page) => {
    const attempts = async () => (await invokes(page, 'connect')).length;
    await emit(page, 'game_started', { proc: 'cs2.exe' });
    await settle(page, 'connect', NEEDS_RIGHTS);
    assert.deepEqual(await display(page), rightsDisplay(RIGHTS_WHY.linux, { grant: true }));
    assert.equal((await invokes(page, 'grant_engine_rights')).length, 0);
    assert.equal(await watchOn(page), true);
    assert.deepEqual((await wins(page, 'notify')).map((n) => n.title), ['NIVRO: автобуст']);
    // The next game start tries again, as from any disconnected page.
    await emit(page, 'game_started', { proc: 'dota2.exe' });
    assert.equal(await attempts(), 2);
    await settle(page, 'connect', NEEDS_RIGHTS);
    assert.equal((await invokes(page, 'grant_engine_rights')).length, 0);
    // While the user is asked for the password a game start waits for the answer's own connect.
    await tap(page, '#connbtn');
    await emit(page, 'game_started', { proc: 'dota2.exe' });
    assert.equal(await attempts(), 2);
    await settle(page, 'grant_engine_rights', { ok: false, error: 'rights_refused' });
    await emit(page, 'game_started', { proc: 'dota2.exe' });
    assert.equal(await attempts(), 3);
  });
});

// ---- what a reloaded page finds running ----

const HOUR_AGO = CLOCK_START - 3600 * 1000;
const nativeState = (tunnel, route, since) => ({ ok: true, tunnel, route, since, killswitch: true });
// The session figures: route, time, ping and the figure without NIVRO, and whether the ping block shows.
const figures = (page) => page.evaluate(() => ['#s-route', '#s-time', '#curping', '#wasping']
  .map((s) => document.querySelector(s).textContent).concat(!document.querySelector('#pingblock').classList.contains('hide')));
const BYE = { title: 'NIVRO: отключено', body: 'Ускорение выключено, трафик идёт напрямую.' };
const UNBLOCKED = { title: 'NIVRO: отключено', body: 'Блокировка снята, интернет работает напрямую.' };

test('a reloaded page shows what the native side runs: the tunnel with its route, time and ping, the block, or the start', async (t) => {
  // [get_state's answer, shown, figures at once and 2 s later (connected only), told by the press's disconnect]
  const cases = [
    [nativeState('connected', 'UK', HOUR_AGO), connectedDisplay('Counter-Strike 2', 'United Kingdom'),
      [['UK · 41ms', '60:01', '—', '—', true], '60:03'], BYE],
    [nativeState('connected', 'XX', HOUR_AGO + 3000), connectedDisplay('Counter-Strike 2', 'XX'),
      [['XX', '59:58', '—', '—', true], '60:00'], BYE],
    [nativeState('blocked', 'PL', null), blockedDisplay(''), null, UNBLOCKED],
    [nativeState('none', null, null), DISPLAYS.start],
    ['reject', DISPLAYS.start],
    [{ ok: false, error: 'busy' }, DISPLAYS.start],
    [{ ok: true, tunnel: 'up', route: 'UK', since: HOUR_AGO }, DISPLAYS.start],
    [null, DISPLAYS.start],
  ];
  for (const [state, shown, figs, bye] of cases) {
    await withPage(t, { routes: ROUTES, clock: true, state }, async (page) => {
      const where = JSON.stringify(state);
      assert.deepEqual(await display(page), shown, where);
      assert.deepEqual(await wins(page, 'watch_games'), [{ procs: DEFAULT_PROCS, on: !bye }], where);
      if (figs) {
        assert.deepEqual(await figures(page), figs[0], where);
        await page.clock.runFor(2000);
        assert.equal(await text(page, '#s-time'), figs[1], where);
      } else {
        assert.equal(await pingHidden(page), true, where);
      }
      assert.deepEqual(await wins(page, 'notify'), [], 'nothing new happened: ' + where);
      // The button acts on what is shown: a tunnel or a block is taken down, the start connects.
      await tap(page, '#connbtn');
      assert.equal(await pending(page, bye ? 'disconnect' : 'connect'), 1, where);
      if (bye) {
        await settle(page, 'disconnect', { ok: true });
        assert.deepEqual(await display(page), DISPLAYS.start, where);
        assert.deepEqual(await wins(page, 'notify'), [bye], where);
      }
    });
  }
});

test('a tunnel found running before the route list came is named by its id, then by the list', async (t) => {
  await withPage(t, { routes: 'reject', clock: true, state: nativeState('connected', 'FI', HOUR_AGO) }, async (page) => {
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'FI'));
    assert.deepEqual(await figures(page), ['FI', '60:01', '—', '—', true]);
    await page.evaluate((r) => { window.__fake.routes = r; }, ROUTES);
    await view(page, 'routes');
    await page.waitForFunction(() => document.querySelectorAll('#routes .route').length > 0);
    await view(page, 'connect');
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Finland'));
    assert.deepEqual(await figures(page), ['FI · 30ms', '60:01', '—', '—', true]);
    await page.clock.runFor(1000);
    assert.equal(await text(page, '#s-time'), '60:02');
    // A move from the found tunnel is the usual one.
    await move(page, 'DE');
    assert.deepEqual((await invokes(page, 'connect')).map((c) => c.args.route), ['DE']);
  });
  // A block's route is the one its tunnel ran on; the notifications name it.
  await withPage(t, { routes: ROUTES, state: nativeState('blocked', 'FI', null) }, async (page) => {
    await emit(page, 'tunnel_ended', { reason: 'signal 15', killswitch_failed: 'signal 15' });
    assert.deepEqual(await display(page), lostDisplay('Туннель остановился.\nkill-switch не сработал: signal 15'));
    assert.deepEqual(await wins(page, 'notify'),
      [{ title: 'NIVRO: обрыв туннеля', body: 'Туннель остановился, kill-switch не сработал. Маршрут Finland.' }]);
  });
});

test('before get_state answers: a press wins over the answer; a game start or a tunnel\'s end waits for it; the watch is left alone', async (t) => {
  await withPage(t, { routes: ROUTES, clock: true, state: 'wait' }, async (page) => {
    assert.deepEqual(await display(page), DISPLAYS.start);
    assert.deepEqual(await wins(page, 'watch_games'), [], 'the native side keeps the watch it has');
    await tap(page, '#connbtn');
    assert.deepEqual(await display(page), DISPLAYS.busy);
    assert.deepEqual(await wins(page, 'watch_games'), [{ procs: DEFAULT_PROCS, on: false }]);
    await settle(page, 'get_state', nativeState('connected', 'UK', HOUR_AGO));
    assert.deepEqual(await display(page), DISPLAYS.busy);
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'PL', ping: 31, was: 80 });
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Poland'));
    assert.equal(await text(page, '#s-time'), '00:00');
  });

  const BOOST = { title: 'NIVRO: автобуст', body: 'Обнаружен запуск Dota 2, подключаемся…' };
  // [event before the answer, the answer, shown after it, connects sent, notified]
  const held = [
    [['game_started', { proc: 'dota2.exe' }], nativeState('none', null, null), DISPLAYS.busy, 1, [BOOST]],
    [['game_started', { proc: 'dota2.exe' }], nativeState('connected', 'UK', HOUR_AGO),
      connectedDisplay('Counter-Strike 2', 'United Kingdom'), 0, []],
    [['tunnel_ended', { reason: 'killed' }], nativeState('connected', 'UK', HOUR_AGO), lostDisplay('Туннель остановился: killed'), 0,
      [{ title: 'NIVRO: обрыв туннеля', body: 'Туннель остановился. Маршрут United Kingdom.' }]],
    [['tunnel_ended', { reason: 'killed', blocked: true }], nativeState('blocked', 'UK', null), blockedDisplay('killed'), 0,
      [{ title: 'NIVRO: интернет заблокирован', body: 'Туннель упал, kill-switch держит блокировку. Маршрут United Kingdom.' }]],
    [['tunnel_ended', { reason: 'killed' }], nativeState('none', null, null), DISPLAYS.start, 0, []],
  ];
  for (const [[name, data], state, shown, connects, notes] of held) {
    await withPage(t, { routes: ROUTES, clock: true, state: 'wait' }, async (page) => {
      const where = JSON.stringify([name, state.tunnel]);
      await emit(page, name, data);
      assert.deepEqual(await display(page), DISPLAYS.start, where);
      assert.equal((await invokes(page, 'connect')).length, 0, where);
      await settle(page, 'get_state', state);
      assert.deepEqual(await display(page), shown, where);
      assert.equal((await invokes(page, 'connect')).length, connects, where);
      assert.deepEqual(await wins(page, 'notify'), notes, where);
    });
  }
});

// ---- the kill-switch acts on the running tunnel ----

test('the kill-switch switch asks the native side each time; switched off under a block it lifts it: ОБРЫВ with why, told as a lifted block', async (t) => {
  const LIFTED = 'Kill-switch выключен: блокировка снята, интернет работает напрямую.';
  await withPage(t, { routes: ROUTES, clock: true }, async (page) => {
    const switchOn = () => page.$eval('#settings .toggle[data-s="killswitch"]', (x) => x.classList.contains('on'));
    const stored = () => page.evaluate(() => (JSON.parse(localStorage.getItem('nivro_settings')) || {}).killswitch);
    const sent = async () => (await invokes(page, 'set_killswitch')).map((c) => c.args.on);
    const watchOn = async () => (await wins(page, 'watch_games')).pop().on;
    // Flips the switch and answers with `answer`; the view stays on the connect display between flips.
    const flipKs = async (answer, reject) => {
      await flipSetting(page, 'killswitch');
      await settle(page, 'set_killswitch', answer, reject);
    };

    // With nothing running the call still goes; refusals flip the switch back and keep the old setting.
    for (const [answer, reject] of [[{ ok: false }], ['set_killswitch: refused', true], [null], [{ ok: 'true', tunnel: 'none' }]]) {
      await flipKs(answer, reject);
      assert.equal(await switchOn(), true, JSON.stringify(answer));
      assert.equal(await stored(), undefined);
    }
    assert.equal(await page.$eval('#settings .toggle[data-s="killswitch"]', (x) => x.parentNode.querySelector('.setfail').textContent),
      'Не удалось изменить настройку.');
    await flipKs({ ok: true, tunnel: 'none' });
    assert.equal(await stored(), 0);
    assert.deepEqual(await display(page), DISPLAYS.start);
    await flipKs({ ok: true, tunnel: 'none' });
    assert.equal(await stored(), 1);
    assert.deepEqual(await sent(), [false, false, false, false, false, true]);

    // Connected: the switch changes nothing on screen.
    await connectOn(page, 'PL', 31);
    await flipKs({ ok: true, tunnel: 'connected' });
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Poland'));
    assert.equal(await stored(), 0);
    await flipKs({ ok: true, tunnel: 'connected' });

    // Blocked: a refused switch-off keeps the block; a done one shows the open internet.
    await emit(page, 'tunnel_ended', { reason: 'killed', blocked: true });
    await flipKs({ ok: false });
    assert.deepEqual(await display(page), blockedDisplay('killed'));
    assert.equal(await switchOn(), true);
    await flipKs({ ok: true, tunnel: 'none' });
    assert.deepEqual(await display(page), lostDisplay(LIFTED));
    assert.equal(await stored(), 0);
    assert.equal(await watchOn(), true);
    assert.deepEqual(await wins(page, 'notify'), [{ title: 'NIVRO: подключено', body: 'Маршрут Poland, пинг 31 мс' },
      { title: 'NIVRO: интернет заблокирован', body: 'Туннель упал, kill-switch держит блокировку. Маршрут Poland.' }, UNBLOCKED]);
    // Nothing is left to take down: the press connects, without the kill-switch now.
    await tap(page, '#connbtn');
    assert.deepEqual(
        (await invokes(page, 'connect')).pop().args,
        {route: 'PL', procs: DEFAULT_PROCS, killswitch: false, racing: true, bonding: false});
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'PL', ping: 31, was: 80 });

    // A block during a move: lifted, the move's "Отмена" stays and its result decides.
    await flipKs({ ok: true, tunnel: 'connected' });
    await move(page, 'DE');
    await emit(page, 'tunnel_ended', { reason: 'killed', blocked: true });
    await flipKs({ ok: true, tunnel: 'none' });
    assert.deepEqual(await display(page), lostDisplay(LIFTED, true));
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'DE', ping: 28, was: 80 });
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Germany'));
    assert.equal((await invokes(page, 'disconnect')).length, 0);
  });
});

test('a failed move the kill-switch answered: БЛОКИРОВКА with the engine\'s reason when the block took over, ОБРЫВ with why when it could not', async (t) => {
  const BLOCK_NOTE = { title: 'NIVRO: интернет заблокирован', body: 'Туннель упал, kill-switch держит блокировку. Маршрут Germany.' };
  const LOST_NOTE = { title: 'NIVRO: обрыв туннеля', body: 'Туннель остановился, kill-switch не сработал. Маршрут Germany.' };
  const cases = [
    [{ ok: false, error: 'tunnel_exited: FATAL[0000] start service: <b>x</b>', blocked: true },
      blockedDisplay('FATAL[0000] start service: <b>x</b>'), BLOCK_NOTE],
    [{ ok: false, error: 'tunnel_start_failed: No such file or directory', blocked: true }, blockedDisplay('No such file or directory'), BLOCK_NOTE],
    [{ ok: false, offline: true, error: 'tunnel_exited: signal 9', blocked: true }, blockedDisplay('signal 9'), BLOCK_NOTE],
    [{ ok: false, error: 'tunnel_exited: signal 9', killswitch_failed: 'blocking engine: exit status 2' },
      lostDisplay('Туннель остановился: signal 9\nkill-switch не сработал: blocking engine: exit status 2'), LOST_NOTE],
    [{ ok: false, error: 'tunnel_exited: signal 9', killswitch_failed: 'signal 9', blocked: true },
      lostDisplay('Туннель остановился.\nkill-switch не сработал: signal 9'), LOST_NOTE],
    [{ ok: false, error: 'tunnel_start_failed: ', killswitch_failed: 7 }, lostDisplay('Туннель остановился.\nkill-switch не сработал.'), LOST_NOTE],
  ];
  await withPage(t, { routes: ROUTES, clock: true }, async (page) => {
    for (const [answer, shown, note] of cases) {
      const where = JSON.stringify(answer);
      await connectOn(page, 'PL', 31);
      await page.clock.runFor(2000);
      await move(page, 'DE');
      await settle(page, 'connect', answer);
      assert.deepEqual(await display(page), shown, where);
      assert.equal(await page.locator('#connsub b').count(), 0);
      assert.equal(await pingHidden(page), true, where);
      assert.equal(await figuresStopped(page), true, where);
      assert.deepEqual((await wins(page, 'notify')).pop(), note, where);
      const held = note === BLOCK_NOTE;
      assert.equal((await wins(page, 'watch_games')).pop().on, !held, where);
      // A block is lifted by the press; after ОБРЫВ nothing runs and the press connects.
      await tap(page, '#connbtn');
      if (held) {
        await settle(page, 'disconnect', { ok: true });
        assert.deepEqual((await wins(page, 'notify')).pop(), UNBLOCKED, where);
      } else {
        await settle(page, 'connect', { ok: false, error: 'config_failed' });
      }
      assert.equal(await pending(page, 'connect') + await pending(page, 'disconnect'), 0, where);
    }
    // A move that was already under a block: the new reason is shown.
    await connectOn(page, 'PL', 31);
    await move(page, 'DE');
    await emit(page, 'tunnel_ended', { reason: 'killed', blocked: true });
    await settle(page, 'connect', { ok: false, error: 'tunnel_exited: exit status 1', blocked: true });
    assert.deepEqual(await display(page), blockedDisplay('exit status 1'));
  });
});
