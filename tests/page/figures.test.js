// The connected view's figures: only what the native side measured (the `figures` event), "—" before
// the first measurement, the 60-s graph, and an engine that stops answering (`tunnel_stalled`).
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { CLOCK_START, startServer, launch, openPage, tap, display, DISPLAYS, connectedDisplay, lostDisplay } = require('./support');

const SHOTS = process.env.NIVRO_PAGE_SHOTS || path.join(os.tmpdir(), 'nivro-page-shots');

let server, chromium;
before(async () => { server = await startServer(); chromium = await launch(); });
after(async () => { await chromium.close(); await server.close(); });

const ROUTES = [
  { id: 'DE', name: 'Germany', city: 'Франкфурт', ping: 28 },
  { id: 'PL', name: 'Poland', city: 'Варшава', ping: 33, best: true },
];

async function withPage(t, opts, body) {
  const p = await openPage(chromium, server.base, Object.assign({ bridge: true, routes: ROUTES, clock: true }, opts));
  try {
    await body(p.page, p);
    assert.deepEqual(await p.assertClean(), []);
  } finally {
    await p.close();
  }
}

const settle = (page, cmd, value) => page.evaluate(([c, v]) => window.__fake.settle(c, v), [cmd, value]);
const emit = (page, name, data) => page.evaluate(([n, d]) => window.__fake.emit(n, d), [name, data]);
const text = (page, sel) => page.locator(sel).textContent();
const graph = (page) => page.$eval('#pinggraph path', (p) => p.getAttribute('d'));
async function connect(page, was) {
  await tap(page, '#connbtn');
  await settle(page, 'connect', { ok: true, tunnel: true, route: 'PL', ping: 31, was });
}
// The measured figures as shown: the big ping, the card's loss (with its colour), jitter and traffic.
function shown(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    return { ping: q('#curping').textContent, loss: q('#s-loss').textContent, lossColor: getComputedStyle(q('#s-loss')).color,
      jitter: q('#s-jitter').textContent, traffic: q('#s-traffic').textContent };
  });
}
const WHITE = 'rgb(239, 243, 249)', GREEN = 'rgb(70, 224, 138)', AMBER = 'rgb(240, 169, 42)', RED = 'rgb(255, 96, 118)';
const NOTHING = { ping: '—', loss: '—', lossColor: WHITE, jitter: '—', traffic: '—' };
const MEASURING = 'Измеряем пинг…';
const STALLED_LINE = 'Движок туннеля запущен, но не отвечает. Замеры на паузе.';
const figures = (over) => Object.assign({ ping: 31, loss: 0, jitter: 1.5, up: 87040, down: 1258291, samples: [30, 31] }, over);
// Counts every change inside the ping block, the session card and the line from now on.
const watchWrites = (page) => page.evaluate(() => {
  window.__writes = [];
  const obs = new MutationObserver((ms) => ms.forEach((m) => window.__writes.push((m.target.id || m.target.parentNode.id || m.target.nodeName) +
    (m.attributeName ? ' @' + m.attributeName : ''))));
  for (const s of ['#pingblock', '.side', '#connsub', '#connbig']) {
    obs.observe(document.querySelector(s), { subtree: true, childList: true, characterData: true, attributes: true });
  }
});
const writes = (page) => page.evaluate(() => window.__writes);
// A tunnel's later figures wait for the ticker's next second.
const measured = async (page, data) => { await emit(page, 'figures', data); await page.clock.runFor(1000); };

test('"—" until the first measurement; afterwards a figure changes only with a new event, the graph only with a new sample', async (t) => {
  await withPage(t, {}, async (page) => {
    await connect(page, 80);
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Poland', MEASURING));
    assert.deepEqual(await shown(page), NOTHING);
    assert.equal(await text(page, '#wasping'), '80 ms');
    assert.equal(await graph(page), '');
    // No event: for 20 s nothing but the time changes (no invented wandering of the figure).
    await page.clock.runFor(200);
    await watchWrites(page);
    await page.clock.runFor(20000);
    assert.deepEqual([...new Set(await writes(page))], ['s-time']);
    assert.deepEqual(await shown(page), NOTHING);

    // The first measurement: the figure eases down from the figure without NIVRO, one step per 90 ms.
    await emit(page, 'figures', figures({ ping: 24, samples: [24] }));
    const steps = [];
    for (let i = 0; i < 12; i++) { await page.clock.runFor(90); steps.push(await text(page, '#curping')); }
    assert.deepEqual(steps, ['66', '55', '47', '41', '36', '33', '30', '28', '27', '26', '25', '24']);
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Poland', 'Пинг 24 мс, потери 0.0%'));
    const d1 = await graph(page);
    assert.match(d1, /^M300,[\d.]+L300,[\d.]+$/, 'a single test is a dot at the newest end');

    // Held for 20 s without a new event: nothing of it is written again.
    await watchWrites(page);
    await page.clock.runFor(20000);
    assert.deepEqual([...new Set(await writes(page))], ['s-time']);
    assert.equal(await text(page, '#curping'), '24');
    // The same figures again write nothing; a new sample redraws the graph and sets the figure at
    // the ticker's next second, in the same task as the time, so that WebKit paints one frame.
    await measured(page, figures({ ping: 24, samples: [24] }));
    assert.deepEqual((await writes(page)).filter((w) => w !== 's-time'), []);
    await page.evaluate(() => {
      window.__tasks = [];
      new MutationObserver((ms) => window.__tasks.push([...new Set(ms.map((m) => m.target.id || m.target.parentNode.id))].sort()))
        .observe(document.getElementById('v-connect'), { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await emit(page, 'figures', figures({ ping: 40, samples: [24, 40] }));
    assert.equal(await text(page, '#curping'), '24');
    await page.clock.runFor(1000);
    assert.equal(await text(page, '#curping'), '40');
    assert.notEqual(await graph(page), d1);
    assert.ok((await writes(page)).includes('pinggraph @d'));
    const tasks = await page.evaluate(() => window.__tasks.filter((t) => t.includes('curping')));
    assert.equal(tasks.length, 1);
    for (const id of ['s-time', 'connsub', 'pinggraph', 'r0']) assert.ok(tasks[0].includes(id), id);
  });
});

test('a figures event sets ping, loss with its colour, jitter, traffic and the line exactly', async (t) => {
  const MB = 1024 * 1024;
  // [the event's figures, shown, the line under the state word]
  const cases = [
    [figures({ ping: 31.4, loss: 0, jitter: 1.23, up: 85 * 1024, down: 1.2 * MB }),
      { ping: '31', loss: '0.0%', lossColor: GREEN, jitter: '1.2 мс', traffic: '↓ 1.2 МБ/с ↑ 85 КБ/с' }, 'Пинг 31 мс, потери 0.0%'],
    [figures({ ping: null, loss: 3.3333, jitter: 12.6, up: null, down: null }),
      { ping: '—', loss: '3.3%', lossColor: AMBER, jitter: '13 мс', traffic: '—' }, 'Последний замер пинга не прошёл, потери 3.3%'],
    [figures({ ping: 45, loss: 5, jitter: null, up: 512, down: null }),
      { ping: '45', loss: '5.0%', lossColor: AMBER, jitter: '—', traffic: '↓ — ↑ 512 Б/с' }, 'Пинг 45 мс, потери 5.0%'],
    [figures({ ping: 46, loss: 6.7, jitter: 0, up: 1000, down: 3 * 1024 * MB }),
      { ping: '46', loss: '6.7%', lossColor: RED, jitter: '0.0 мс', traffic: '↓ 3.0 ГБ/с ↑ 1.0 КБ/с' }, 'Пинг 46 мс, потери 6.7%'],
    [figures({ ping: 50, loss: 100, jitter: 250, up: 0, down: 999 }),
      { ping: '50', loss: '100.0%', lossColor: RED, jitter: '250 мс', traffic: '↓ 999 Б/с ↑ 0 Б/с' }, 'Пинг 50 мс, потери 100.0%'],
    // What is not a number is not a measurement.
    [{ ping: '31', loss: 'none', jitter: NaN, up: -5, down: {}, samples: 'x' }, NOTHING, 'Последний замер пинга не прошёл, потери —'],
  ];
  await withPage(t, {}, async (page) => {
    await connect(page, 0);
    assert.equal(await text(page, '#wasping'), '—', 'no figure without NIVRO was measured');
    for (const [data, want, line] of cases) {
      await measured(page, data);
      assert.deepEqual(await shown(page), want, JSON.stringify(data));
      assert.equal((await display(page)).line, line, JSON.stringify(data));
    }
  });
});

test('the graph: the last 60 s with the newest at the right edge, a failed test breaks the line, a steady ping draws flat', async (t) => {
  await withPage(t, {}, async (page) => {
    await connect(page, 80);
    const step = 300 / 29;
    // Subpaths as lists of [x, y]; each starts with M and goes on with L.
    const subpaths = async () => (await graph(page)).split('M').filter(Boolean)
      .map((sp) => sp.split('L').map((pt) => pt.split(',').map(Number)));

    await emit(page, 'figures', figures({ samples: [20, 22, null, 24, null, 30, 31] }));
    const parts = await subpaths();
    const xs = parts.map((sp) => sp.map(([x]) => x));
    const at = (i) => +((23 + i) * step).toFixed(1);
    assert.deepEqual(xs, [[at(0), at(1)], [at(3), at(3)], [at(5), 300]]);
    const ys = parts.flat().map(([, y]) => y);
    assert.ok(ys.every((y) => y >= 3 && y <= 41), ys.join());
    // A longer delay stands higher: 20 ms lowest, 31 ms highest.
    assert.equal(Math.max(...ys), parts[0][0][1]);
    assert.equal(Math.min(...ys), parts[2][1][1]);

    // Thirty tests fill the width; a steady ping is a flat line through the middle, not noise blown up.
    await measured(page, figures({ samples: Array(30).fill(30) }));
    const flat = await subpaths();
    assert.equal(flat.length, 1);
    assert.deepEqual([flat[0][0][0], flat[0][29][0]], [0, 300]);
    assert.deepEqual([...new Set(flat[0].map(([, y]) => y))], [22]);
    // Only failed tests: nothing to draw.
    await measured(page, figures({ ping: null, loss: 100, samples: [null, null] }));
    assert.equal(await graph(page), '');
  });
});

test('НЕТ ОТВЕТА while the engine does not answer, back to ЗАЩИЩЁН when it does; a disconnect, an end or a new connect clears it', async (t) => {
  const stalledDisplay = (route) => ({ ...connectedDisplay('Counter-Strike 2', route, STALLED_LINE), word: 'НЕТ ОТВЕТА',
    state: 'conn-big stalled', tb: 'НЕТ ОТВЕТА', tbCls: 'stalled tb-state' });
  await withPage(t, {}, async (page) => {
    // Not connected: nothing to say about an engine.
    await emit(page, 'tunnel_stalled', { stalled: true });
    assert.deepEqual(await display(page), DISPLAYS.start);

    await connect(page, 80);
    await emit(page, 'figures', figures());
    await emit(page, 'tunnel_stalled', { stalled: true });
    assert.deepEqual(await display(page), stalledDisplay('Poland'));
    const color = (sel) => page.$eval(sel, (e) => getComputedStyle(e).color);
    assert.equal(await color('#connbig'), AMBER);
    assert.equal(await color('#tbstate'), AMBER);
    // Figures that still come update the figures; the line keeps saying why.
    await measured(page, figures({ ping: null, loss: 3.3 }));
    assert.deepEqual(await display(page), stalledDisplay('Poland'));
    assert.equal(await text(page, '#s-loss'), '3.3%');
    await emit(page, 'tunnel_stalled', { stalled: false });
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Poland', 'Последний замер пинга не прошёл, потери 3.3%'));

    // A disconnect clears it: the next connect is a new engine.
    await emit(page, 'tunnel_stalled', { stalled: true });
    await tap(page, '#connbtn');
    await settle(page, 'disconnect', { ok: true });
    assert.deepEqual(await display(page), DISPLAYS.start);
    await connect(page, 80);
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Poland', MEASURING));
    assert.deepEqual(await shown(page), NOTHING, 'the new tunnel has measured nothing yet');

    // A move to another route is a new engine too.
    await emit(page, 'tunnel_stalled', { stalled: true });
    await tap(page, '.ri[data-view="routes"]');
    await page.waitForFunction(() => document.querySelectorAll('#routes .route').length > 0);
    await tap(page, '.route[data-r="DE"]');
    await tap(page, '.ri[data-view="connect"]');
    assert.equal((await display(page)).word, 'ПОДКЛЮЧЕНИЕ');
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'DE', ping: 28, was: 70 });
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Germany', MEASURING));

    // The engine's end shows its end, and a later connect starts answering again.
    await emit(page, 'tunnel_stalled', { stalled: true });
    await emit(page, 'tunnel_ended', { reason: 'killed' });
    assert.deepEqual(await display(page), lostDisplay('Туннель остановился: killed'));
    await emit(page, 'tunnel_stalled', { stalled: true });
    assert.deepEqual(await display(page), lostDisplay('Туннель остановился: killed'));
    await tap(page, '#connbtn');
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'DE', ping: 28, was: 70 });
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Germany', MEASURING));
  });
});

test('figures outside a connection are ignored; during a move they update the old tunnel\'s figures under the busy display', async (t) => {
  await withPage(t, {}, async (page) => {
    await emit(page, 'figures', figures());
    assert.deepEqual(await display(page), DISPLAYS.start);
    assert.deepEqual(await shown(page), NOTHING);
    assert.equal(await graph(page), '');
    await tap(page, '#connbtn');
    await emit(page, 'figures', figures());
    assert.deepEqual(await display(page), DISPLAYS.busy);
    await settle(page, 'connect', { ok: true, tunnel: true, route: 'PL', ping: 31, was: 0 });
    assert.deepEqual(await shown(page), NOTHING, 'an event from before the connection is not its measurement');

    await emit(page, 'figures', figures({ ping: 33 }));
    await tap(page, '.ri[data-view="routes"]');
    await page.waitForFunction(() => document.querySelectorAll('#routes .route').length > 0);
    await tap(page, '.route[data-r="DE"]');
    await tap(page, '.ri[data-view="connect"]');
    await measured(page, figures({ ping: 35, loss: 3.3 }));
    assert.deepEqual(await display(page), DISPLAYS.busy);
    assert.equal(await text(page, '#curping'), '35');
    assert.equal(await text(page, '#s-loss'), '3.3%');
    // A refused move leaves the old tunnel: its figures go on, the failure's line stays.
    await settle(page, 'connect', { ok: false, error: 'service_refused' });
    await measured(page, figures({ ping: 36 }));
    assert.equal((await display(page)).line, 'Не удалось подключиться. Попробуй другой маршрут.');
    assert.equal(await text(page, '#curping'), '36');
  });
});

test('a reloaded page with a tunnel running shows "—" until the next figures event; a stall reported before get_state answers is kept', async (t) => {
  const state = { ok: true, tunnel: 'connected', route: 'PL', since: CLOCK_START - 60000, killswitch: true };
  await withPage(t, { state }, async (page) => {
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Poland', MEASURING));
    assert.deepEqual(await shown(page), NOTHING);
    assert.equal(await text(page, '#wasping'), '—');
    await page.clock.runFor(5000);
    assert.deepEqual(await shown(page), NOTHING);
    await emit(page, 'figures', figures({ ping: 29 }));
    // Nothing to ease from: the figure stands at once.
    assert.deepEqual(await shown(page), { ping: '29', loss: '0.0%', lossColor: GREEN, jitter: '1.5 мс', traffic: '↓ 1.2 МБ/с ↑ 85 КБ/с' });
    assert.equal((await display(page)).line, 'Пинг 29 мс, потери 0.0%');
  });
  await withPage(t, { state: 'wait' }, async (page) => {
    await emit(page, 'tunnel_stalled', { stalled: true });
    await settle(page, 'get_state', state);
    assert.equal((await display(page)).word, 'НЕТ ОТВЕТА');
  });
});

test('hidden: figures wait for the window; shown again, the last of them stand at once', async (t) => {
  const init = () => {
    let state = 'visible';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
    window.__show = (v) => { state = v; document.dispatchEvent(new Event('visibilitychange')); };
  };
  await withPage(t, { init }, async (page) => {
    const show = (v) => page.evaluate((x) => window.__show(x), v);
    await connect(page, 80);
    await show('hidden');
    await watchWrites(page);
    await emit(page, 'figures', figures({ ping: 25, samples: [25] }));
    await emit(page, 'figures', figures({ ping: 27, up: null, down: null, samples: [25, 27] }));
    await page.clock.runFor(5000);
    assert.deepEqual(await writes(page), []);
    await show('visible');
    assert.deepEqual(await shown(page), { ping: '27', loss: '0.0%', lossColor: GREEN, jitter: '1.5 мс', traffic: '—' });
    assert.match(await graph(page), /^M[\d.,]+L300,[\d.]+$/);
  });
});

test('pictures: the preview\'s measured figures with their graph, and НЕТ ОТВЕТА', async (t) => {
  fs.mkdirSync(SHOTS, { recursive: true });
  const still = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' ||
    a.effect.getComputedTiming().iterations === Infinity));
  // The preview's mock: connected after 1.4 s, then a delay test every 2 s; the sixteenth fails.
  const p = await openPage(chromium, server.base, { clock: true });
  try {
    await tap(p.page, '#connbtn');
    await p.page.clock.runFor(1400 + 2000 * 20);
    await still(p.page);
    await p.page.evaluate(() => document.fonts.ready);
    await p.page.screenshot({ path: path.join(SHOTS, 'figures.png') });
    assert.equal((await graph(p.page)).match(/M/g).length, 2);
    assert.equal(await p.page.$eval('#pinggraph path', (e) => getComputedStyle(e).stroke), 'rgb(251, 207, 99)');
    assert.ok(fs.statSync(path.join(SHOTS, 'figures.png')).size > 10000);
    assert.deepEqual(await p.assertClean(), []);
  } finally {
    await p.close();
  }
  await withPage(t, {}, async (page) => {
    await connect(page, 80);
    await emit(page, 'figures', figures({ ping: null, loss: 6.7, samples: [31, 30, 33, 32, null, 31, 35, null, null] }));
    await emit(page, 'tunnel_stalled', { stalled: true });
    await still(page);
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: path.join(SHOTS, 'stalled.png') });
    assert.ok(fs.statSync(path.join(SHOTS, 'stalled.png')).size > 10000);
  });
});
