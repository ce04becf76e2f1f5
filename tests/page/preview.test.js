// The page in a plain browser: no shell bridge, so it runs against its built-in mock backend.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { UI, startServer, launch, openPage, tap, reload, display, DISPLAYS, connectedDisplay, gameCard, NO_GAME, runningCard } =
  require('./support');

let server, chromium;
before(async () => { server = await startServer(); chromium = await launch(); });
after(async () => { await chromium.close(); await server.close(); });

// Opens the page, runs the body, and fails on any page error, stray request or policy violation.
async function withPage(t, opts, body) {
  const p = await openPage(chromium, server.base, opts);
  try {
    await body(p.page, p);
    assert.deepEqual(await p.assertClean(), []);
  } finally {
    await p.close();
  }
}

const text = (page, sel) => page.locator(sel).textContent();
const storage = (page) => page.evaluate(() => Object.assign({}, localStorage));
const onTiles = (page) => page.$$eval('.catx.on', (els) => els.map((e) => e.dataset.s));
const clickTile = (page, s) => tap(page, `.catx[data-s="${s}"]`);
const view = (page, v) => tap(page, `.ri[data-view="${v}"]`);

function routeRows(page) {
  return page.$$eval('.route', (rows) => rows.map((r) => ({
    id: r.dataset.r, name: r.querySelector('.nm b').textContent, city: r.querySelector('.nm span').textContent,
    ping: r.querySelector('.png').textContent, lit: r.querySelectorAll('.bars i.lit').length,
    chosen: r.classList.contains('on') && r.classList.contains('sel-mark'), flag: r.querySelector('.fi').className,
  })));
}
const chosenRoute = (page) => page.$$eval('.route.on', (rows) => rows.map((r) => r.dataset.r));
const switches = (page) => page.$$eval('#settings .toggle', (ts) => ts.map((t) => [t.dataset.s, t.classList.contains('on')]));

test('start: connect view, mock routes, default catalog and settings, nothing stored', async (t) => {
  await withPage(t, {}, async (page) => {
    assert.equal(await page.title(), 'NIVRO');
    assert.equal(await page.getAttribute('html', 'lang'), 'ru');
    assert.deepEqual(await page.$$eval('.view', (vs) => vs.map((v) => [v.id, v.classList.contains('on'), getComputedStyle(v).display])),
      [['v-connect', true, 'block'], ['v-games', false, 'none'], ['v-routes', false, 'none'], ['v-settings', false, 'none']]);
    assert.deepEqual(await display(page), DISPLAYS.start);
    assert.ok(await page.locator('#pingblock').isHidden());
    assert.deepEqual(await page.$$eval('.mode', (ms) => ms.map((m) => [m.dataset.mode, m.textContent, m.classList.contains('on')])),
      [['racing', 'Packet racing', true], ['bonding', 'Бондинг каналов', false], ['gameonly', 'Только игровой трафик', true]]);
    assert.deepEqual(await page.$$eval('.kv', (kv) => kv.map((r) => r.textContent)),
      ['МаршрутSE · 24ms', 'Потери—', 'Джиттер—', 'Трафик—', 'Время00:00']);

    assert.deepEqual(await routeRows(page), [
      { id: 'SE', name: 'Sweden', city: 'Стокгольм', ping: '24ms', lit: 5, chosen: true, flag: 'fi fi-se' },
      { id: 'DE', name: 'Germany', city: 'Франкфурт', ping: '28ms', lit: 5, chosen: false, flag: 'fi fi-de' },
      { id: 'NL', name: 'Netherlands', city: 'Амстердам', ping: '31ms', lit: 4, chosen: false, flag: 'fi fi-nl' },
      { id: 'FR', name: 'France', city: 'Париж', ping: '35ms', lit: 4, chosen: false, flag: 'fi fi-fr' },
      { id: 'TR', name: 'Turkey', city: 'Стамбул', ping: '42ms', lit: 3, chosen: false, flag: 'fi fi-tr' },
    ]);
    assert.equal(await page.$eval('.route.sel-mark .nm b', (b) => getComputedStyle(b, '::after').content), '" ★"');
    assert.deepEqual(await page.$$eval('.route[data-r="TR"] .bars i', (bs) => bs.map((b) => getComputedStyle(b).height)),
      ['6px', '9px', '12px', '4px', '4px']);

    assert.deepEqual(await page.$$eval('.catsec', (s) => s.map((x) => x.textContent)), ['Игры 48', 'Приложения 12']);
    assert.deepEqual(await onTiles(page), ['cs2', 'dota2', 'valorant', 'pubg', 'apex', 'fortnite', 'warzone']);
    assert.deepEqual(await switches(page),
      [['autostart', false], ['minimized', false], ['killswitch', true], ['autogame', true], ['notify', true]]);
    assert.deepEqual(await page.$$eval('.setrow .l', (ls) => ls.map((l) => [l.querySelector('b').textContent, l.querySelector('span').textContent])), [
      ['Запуск при старте Windows', 'NIVRO стартует вместе с системой'], ['Запускать свёрнутым', 'В трей, без окна'],
      ['Kill-switch', 'Резать интернет если туннель упал'], ['Автодетект игры', 'Включать буст при запуске игры'],
      ['Уведомления', 'Сообщать о статусе подключения'],
      // The mock's engine, as get_state names it.
      ['Движок: sing-box 1.13.2', 'Движок туннеля, GPL-3.0-or-later']]);
    assert.deepEqual(await storage(page), {});
  });
});

test('window buttons and rail navigation', async (t) => {
  const init = () => { window.__closeCalls = 0; window.close = () => { window.__closeCalls++; }; };
  await withPage(t, { init }, async (page) => {
    await tap(page, '[data-win="min"]');
    assert.equal(await page.evaluate(() => window.__closeCalls), 0);
    await tap(page, '[data-win="close"]');
    assert.equal(await page.evaluate(() => window.__closeCalls), 1);
    assert.deepEqual(await page.evaluate(() => [...document.styleSheets].flatMap((sh) => [...sh.cssRules])
      .filter((r) => /app-region/.test(r.cssText)).map((r) => [r.selectorText, r.style.getPropertyValue('-webkit-app-region')])),
    [['.titlebar', 'drag'], ['.tb-btns', 'no-drag']]);

    const shown = () => page.$$eval('.view', (vs) => vs.filter((v) => getComputedStyle(v).display !== 'none').map((v) => v.id));
    const railOn = () => page.$$eval('.ri.on', (rs) => rs.map((r) => r.dataset.view));
    const fades = () => page.evaluate(() => window.__fades);
    // The start view's own fade may not have begun yet on a slow machine; let it finish first so only
    // the fades of the clicks below are counted.
    await page.waitForFunction(() => document.getAnimations().length === 0);
    await page.evaluate(() => {
      window.__fades = [];
      document.addEventListener('animationstart', (e) => window.__fades.push(e.target.id + ' ' + e.animationName));
    });
    await view(page, 'games');
    assert.deepEqual(await shown(), ['v-games']);
    assert.deepEqual(await railOn(), ['games']);
    assert.deepEqual(await page.$eval('#v-games', (v) => [getComputedStyle(v).animationDuration, getComputedStyle(v).animationTimingFunction]),
      ['0.25s', 'ease']);
    await page.waitForFunction(() => window.__fades.length >= 1);
    assert.deepEqual(await fades(), ['v-games viewin']);
    // Clicking the active item again changes nothing: no second fade.
    await view(page, 'games');
    assert.deepEqual(await shown(), ['v-games']);
    await view(page, 'settings');
    assert.deepEqual(await shown(), ['v-settings']);
    assert.deepEqual(await railOn(), ['settings']);
    // A view left before its first frame never starts its fade: wait for it.
    await page.waitForFunction(() => window.__fades.length >= 2);
    await view(page, 'connect');
    assert.deepEqual(await shown(), ['v-connect']);
    await page.waitForFunction(() => window.__fades.length >= 3);
    assert.deepEqual(await fades(), ['v-games viewin', 'v-settings viewin', 'v-connect viewin']);
  });
});

test('connect, the mock measures every 2 s, runners, ticker, disconnect, connect again', async (t) => {
  await withPage(t, { clock: true }, async (page) => {
    const curping = () => text(page, '#curping');
    const card = () => page.$$eval('.kv .v', (vs) => vs.map((v) => v.textContent));
    const graph = () => page.$eval('#pinggraph path', (p) => p.getAttribute('d'));
    // Where each runner is sent (its translateX), and where its arrow stands in its track.
    const runners = () => page.$$eval('.run', (rs) => rs.map((r) => (/^translateX\((.*)\)$/.exec(r.style.transform) || [, ''])[1]));
    const landed = () => page.$$eval('.run', (rs) => rs.map((r) => {
      const track = r.parentElement.getBoundingClientRect();
      return [Math.round(r.getBoundingClientRect().left - track.left), Math.round(track.width)];
    }));

    await tap(page, '#connbtn');
    assert.deepEqual(await display(page), DISPLAYS.busy);
    await page.clock.runFor(1399);
    assert.deepEqual(await display(page), DISPLAYS.busy);
    await page.clock.runFor(1);
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Sweden'));
    assert.equal(await page.locator('#connstamp i.ti.ti-point-filled').count(), 1);
    assert.ok(await page.locator('#pingblock').isVisible());
    assert.equal(await text(page, '#wasping'), '87 ms');
    assert.equal(await curping(), '—');
    assert.deepEqual(await card(), ['SE · 24ms', '—', '—', '—', '00:00']);

    await page.clock.runFor(120);
    assert.deepEqual(
        await runners(), ['-26px', '-26px', '-26px'], 'the runners wait for the first measurement');

    // The mock's first delay test comes 2 s after the connect; the figure eases down from 87 to it.
    await page.clock.runFor(2000 - 120 - 1);
    assert.equal(await curping(), '—');
    assert.equal(await graph(), '');
    await page.clock.runFor(1);
    assert.equal(await graph() !== '', true);
    await page.clock.runFor(90);
    const step = await curping();
    // The easing is over well before the next test.
    await page.clock.runFor(90 * 20);
    const first = await curping();
    assert.match(first, /^\d+$/);
    assert.ok(Math.abs(Number(first) - 24) <= 15, first);
    assert.equal(step, String(87 - Math.ceil((87 - Number(first)) / 4)));
    // The runners raced with that test: SE by it, DE and NL by the route list's figures. Once
    // the 1.6 s run is over (real time: the clock drives no transition), the lowest figure stands
    // at the finish, 40 px short of the track's end, and each higher one further back.
    const laneFigs = await page.$$eval('#lanes .fg', (f) => f.map((x) => Number(x.textContent)));
    assert.deepEqual(laneFigs, [Number(first), 28, 31]);
    await page.waitForFunction(
        () => [...document.querySelectorAll('.run')].every((r) => r.getAnimations().length === 0));
    const spots = await landed();
    const order = [0, 1, 2].sort((a, b) => laneFigs[a] - laneFigs[b]);
    assert.equal(spots[order[0]][0], spots[0][1] - 40);
    assert.ok(
        spots[order[0]][0] >= spots[order[1]][0] && spots[order[1]][0] >= spots[order[2]][0],
        JSON.stringify(spots));
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Sweden', `Пинг ${first} мс, потери 0.0%`));
    const [, loss, jitter, traffic] = await card();
    assert.equal(loss, '0.0%');
    assert.equal(jitter, '—', 'one test has no jitter');
    assert.match(traffic, /^↓ \d+(\.\d)? (КБ|МБ)\/с ↑ \d+(\.\d)? (КБ|МБ)\/с$/);

    // Now and then a test fails: the line breaks there and loss counts it. 16 tests are 32 s.
    await page.clock.runFor(2000 * 16 - 90 * 21);
    assert.equal((await graph()).match(/M/g).length, 2, await graph());
    const [, loss17] = await card();
    assert.equal(loss17, (100 / 17).toFixed(1) + '%');
    assert.match(await text(page, '#s-jitter'), /^\d+(\.\d)? мс$/);

    await page.clock.runFor(65000 - 2000 * 17);
    assert.equal(await text(page, '#s-time'), '01:05');

    await tap(page, '#connbtn');
    await page.clock.runFor(499);
    assert.equal((await display(page)).word, 'ЗАЩИЩЁН');
    await page.clock.runFor(1);
    assert.deepEqual(await display(page), DISPLAYS.start);
    assert.ok(await page.locator('#pingblock').isHidden());
    assert.deepEqual(await runners(), ['-26px', '-26px', '-26px']);
    // Ticker, animation and the mock's tests are stopped: nothing writes the figures any more.
    await page.$eval('#curping', (e) => { e.textContent = 'idle'; });
    const kept = await graph();
    await page.clock.runFor(5000);
    assert.equal(await curping(), 'idle');
    assert.equal(await graph(), kept);
    assert.equal(await text(page, '#s-time'), '01:05');

    // A second connection: time and figures start afresh.
    await view(page, 'routes');
    await tap(page, '.route[data-r="DE"]');
    assert.deepEqual(await display(page), DISPLAYS.start, 'a pick while disconnected only moves the mark');
    await view(page, 'connect');
    await tap(page, '#connbtn');
    await page.clock.runFor(1400);
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Germany'));
    assert.equal(await text(page, '#wasping'), '94 ms');
    assert.equal(await curping(), '—');
    assert.equal(await graph(), '');
    assert.deepEqual(await card(), ['DE · 28ms', '—', '—', '—', '00:00']);
    await page.clock.runFor(12000);
    assert.match(await curping(), /^\d+$/);
    assert.equal(await text(page, '#s-time'), '00:12');
  });
});

test('a press during the attempt cancels it once its result arrives', async (t) => {
  await withPage(t, { clock: true }, async (page) => {
    await tap(page, '#connbtn');
    await page.clock.runFor(700);
    await tap(page, '#connbtn');
    assert.deepEqual(await display(page), DISPLAYS.busy);
    await page.clock.runFor(700);
    assert.deepEqual(await display(page), DISPLAYS.cancelled);
    assert.ok(await page.locator('#pingblock').isHidden());
    // The cancelled attempt left nothing running: the next press starts a fresh attempt.
    await tap(page, '#connbtn');
    assert.deepEqual(await display(page), DISPLAYS.busy);
    await page.clock.runFor(1400);
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Sweden'));
  });
});

test('route pick is kept across a reload and moves a live connection', async (t) => {
  await withPage(t, { clock: true }, async (page) => {
    await view(page, 'routes');
    await tap(page, '.route[data-r="DE"]');
    assert.deepEqual(await chosenRoute(page), ['DE']);
    assert.equal((await storage(page)).nivro_route, 'DE');
    await reload(page);
    assert.deepEqual(await chosenRoute(page), ['DE']);

    await tap(page, '#connbtn');
    await page.clock.runFor(1400);
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Germany'));
    await page.clock.runFor(3000);
    await view(page, 'routes');
    await tap(page, '.route[data-r="NL"]');
    assert.deepEqual(await chosenRoute(page), ['NL']);
    assert.deepEqual(await display(page), DISPLAYS.busy);
    assert.equal(await page.$eval('#pingblock', (e) => e.classList.contains('hide')), false,
      'the old connection figures keep running during the move');
    assert.equal(await text(page, '#s-time'), '00:03');
    await page.clock.runFor(1400);
    assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Netherlands'));
    assert.equal(await text(page, '#wasping'), '87 ms', 'the mock answers 24/87 for NL');
    assert.equal(await text(page, '#s-route'), 'NL · 31ms');
    assert.equal(await text(page, '#s-time'), '00:00');
    // Picking the route already in use reconnects as well.
    await tap(page, '.route[data-r="NL"]');
    assert.deepEqual(await display(page), DISPLAYS.busy);
  });
});

test('catalog: tiles, current game by catalog order, whole-system mode, empty selection kept', async (t) => {
  await withPage(t, { clock: true }, async (page) => {
    const stampAfterConnect = async () => {
      await view(page, 'connect');
      await tap(page, '#connbtn');
      await page.clock.runFor(1400);
      const stamp = await text(page, '#connstamp');
      await tap(page, '#connbtn');
      await page.clock.runFor(500);
      await view(page, 'games');
      return stamp;
    };
    const sel = async () => JSON.parse((await storage(page)).nivro_sel);
    await view(page, 'games');
    await page.waitForFunction(() => [...document.querySelectorAll('.catx img')].every((i) => i.complete));
    assert.deepEqual(await page.$$eval('.catx img', (is) => is.filter((i) => i.naturalWidth !== 360 || i.naturalHeight !== 168).length), 0);
    assert.equal(await page.$eval('.catx[data-s="cs2"] img', (i) => i.alt), 'Counter-Strike 2');

    for (const s of ['cs2', 'dota2', 'valorant', 'pubg', 'apex', 'fortnite', 'warzone']) await clickTile(page, s);
    assert.deepEqual(await sel(), []);
    assert.deepEqual(await onTiles(page), []);
    assert.equal(await page.locator('.catx.off').count(), 60);
    assert.equal(await stampAfterConnect(), ' live · ничего · Sweden');
    await reload(page);
    assert.deepEqual(await onTiles(page), [], 'an empty selection stays empty after a restart');
    await view(page, 'games');

    await clickTile(page, 'discord');
    assert.equal(await stampAfterConnect(), ' live · выбранное · Sweden');
    await clickTile(page, 'valorant');
    await clickTile(page, 'cs2');
    assert.deepEqual(await sel(), ['discord', 'valorant', 'cs2']);
    assert.equal(await stampAfterConnect(), ' live · Counter-Strike 2 · Sweden');
    await clickTile(page, 'discord');
    assert.deepEqual(await sel(), ['valorant', 'cs2']);

    await tap(page, '#syscard');
    assert.equal((await storage(page)).nivro_mode, 'system');
    assert.deepEqual(await page.$$eval('#syscard, #syscard .toggle', (es) => es.map((e) => e.classList.contains('on'))), [true, true]);
    assert.deepEqual(await page.$$eval('.catgrid', (gs) => gs.map((g) => g.classList.contains('lock'))), [true, true]);
    assert.deepEqual(await onTiles(page), []);
    await page.$eval('.catx[data-s="dota2"]', (e) => e.click());
    assert.deepEqual(await sel(), ['valorant', 'cs2'], 'tiles ignore clicks in whole-system mode');
    assert.equal(await stampAfterConnect(), ' live · вся система · Sweden');
    assert.deepEqual(await gameCard(page), runningCard('Counter-Strike 2', 'Стокгольм'),
      'the mock runs the first selected game; the whole system accelerates it');

    await tap(page, '#syscard');
    assert.equal((await storage(page)).nivro_mode, 'apps');
    assert.deepEqual(await onTiles(page), ['cs2', 'valorant']);
    assert.deepEqual(await page.$$eval('.catgrid.lock', (gs) => gs.length), 0);
  });
});

test('current-game card: the mock runs the first selected game after 300 ms', async (t) => {
  await withPage(t, { clock: true }, async (page) => {
    assert.deepEqual(await gameCard(page), NO_GAME);
    await page.clock.runFor(299);
    assert.deepEqual(await gameCard(page), NO_GAME);
    await page.clock.runFor(1);
    assert.deepEqual(await gameCard(page), runningCard('Counter-Strike 2', 'Стокгольм'));
    await view(page, 'games');
    await clickTile(page, 'cs2');
    await page.clock.runFor(3300);
    assert.deepEqual(await gameCard(page), runningCard('Dota 2', 'Стокгольм'));
    for (const s of ['dota2', 'valorant', 'pubg', 'apex', 'fortnite', 'warzone']) await clickTile(page, s);
    await page.clock.runFor(3000);
    assert.deepEqual(await gameCard(page), NO_GAME);
    await view(page, 'routes');
    await tap(page, '.route[data-r="FR"]');
    await view(page, 'games');
    await clickTile(page, 'r6');
    await page.clock.runFor(3000);
    assert.deepEqual(await gameCard(page), runningCard('Rainbow Six Siege', 'Париж'));
  });
});

test('without catalog.js the inline list is used; a missing picture shows the name', async (t) => {
  server.blocked.add('/catalog.js');
  server.blocked.add('/vendor/cat/dota2.jpg');
  t.after(() => server.blocked.clear());
  await withPage(t, {}, async (page) => {
    await page.waitForLoadState('load');
    await view(page, 'games');
    assert.deepEqual(await page.$$eval('.catsec', (s) => s.map((x) => x.textContent)), ['Игры 24', 'Приложения 8']);
    assert.deepEqual(await page.$$eval('.catgrid', (gs) => gs.map((g) => [...g.children].map((c) => c.dataset.s))), [
      ['cs2', 'dota2', 'valorant', 'pubg', 'apex', 'fortnite', 'warzone', 'gta5', 'r6', 'lol', 'ow2', 'rust', 'destiny2',
        'warframe', 'thefinals', 'marvelrivals', 'deadlock', 'naraka', 'warthunder', 'dbd', 'wot', 'roblox', 'minecraft', 'standoff2'],
      ['discord', 'telegram', 'obs', 'steam', 'chrome', 'spotify', 'twitch', 'zoom']]);
    assert.deepEqual(await page.$$eval('.catx[data-s="r6"] img, .catx[data-s="naraka"] img', (is) => is.map((i) => i.alt)),
      ['Rainbow Six', 'Naraka']);
    const tile = page.locator('.catx[data-s="dota2"]');
    await page.waitForFunction(() => document.querySelector('.catx[data-s="dota2"]').classList.contains('noimg'));
    assert.equal(await tile.locator('img').count(), 0);
    assert.deepEqual(await tile.locator('.cnm').evaluate((e) => [e.textContent, getComputedStyle(e).display, getComputedStyle(e).textTransform]),
      ['Dota 2', 'flex', 'uppercase']);
    assert.equal(await page.locator('.catx.noimg').count(), 1);
    assert.deepEqual(await display(page), DISPLAYS.start);
  });
});

test('settings: flips are stored, two flips restore, a reload rebuilds from storage', async (t) => {
  await withPage(t, {}, async (page) => {
    await view(page, 'settings');
    const flip = (id) => tap(page, `#settings .toggle[data-s="${id}"]`);
    await flip('killswitch');
    assert.deepEqual(await storage(page), { nivro_settings: '{"killswitch":0}' });
    await flip('minimized');
    await flip('killswitch');
    assert.deepEqual(JSON.parse((await storage(page)).nivro_settings), { killswitch: 1, minimized: 1 });
    await flip('notify');
    await page.reload({ waitUntil: 'domcontentloaded' });
    assert.deepEqual(await switches(page),
      [['autostart', false], ['minimized', true], ['killswitch', true], ['autogame', true], ['notify', false]]);
  });
});

test('stored values of the wrong kind count as unreadable', async (t) => {
  const DEFAULT = ['cs2', 'dota2', 'valorant', 'pubg', 'apex', 'fortnite', 'warzone'];
  const DEFAULT_SW = [false, false, true, true, true];
  const cases = [
    { store: { nivro_sel: '{"cs2":true}', nivro_settings: '[1,0]', nivro_mode: '"system"', nivro_route: '"DE"' },
      tiles: DEFAULT, sw: DEFAULT_SW, system: false, route: 'SE' },
    { store: { nivro_sel: '[1,"cs2"]', nivro_settings: '"on"', nivro_mode: 'SYSTEM', nivro_route: 'ZZ' },
      tiles: DEFAULT, sw: DEFAULT_SW, system: false, route: 'SE' },
    { store: { nivro_sel: '', nivro_settings: '{"autostart":"yes","killswitch":false,"notify":""}', nivro_route: 'TR' },
      tiles: DEFAULT, sw: [true, false, false, true, false], system: false, route: 'TR' },
    { store: { nivro_sel: '[]', nivro_mode: 'system', nivro_settings: 'null' }, tiles: [], sw: DEFAULT_SW, system: true, route: 'SE' },
    { store: { nivro_sel: '["zzz","dota2","dota2"]', nivro_settings: '{bad', nivro_mode: 'apps' },
      tiles: ['dota2'], sw: DEFAULT_SW, system: false, route: 'SE' },
  ];
  await withPage(t, {}, async (page) => {
    for (const c of cases) {
      await page.evaluate((s) => { localStorage.clear(); for (const k in s) localStorage.setItem(k, s[k]); }, c.store);
      await page.reload({ waitUntil: 'domcontentloaded' });
      const where = JSON.stringify(c.store);
      assert.deepEqual(await onTiles(page), c.tiles, where);
      assert.deepEqual((await switches(page)).map((s) => s[1]), c.sw, where);
      assert.equal(await page.$eval('#syscard', (e) => e.classList.contains('on')), c.system, where);
      assert.deepEqual(await chosenRoute(page), [c.route], where);
      assert.deepEqual(await display(page), DISPLAYS.start, where);
    }
    // The last case stored a slug twice and one the catalog lacks: a click removes the slug entirely.
    await view(page, 'games');
    await clickTile(page, 'dota2');
    assert.equal((await storage(page)).nivro_sel, '["zzz"]');
  });
});

// The product serves the page from nivro://app/, where a missing bridge means a broken program, not a preview.
// Chromium aborts every navigation to that unknown scheme (page.route does not reach it), so the page is
// opened from a blob: URL made by the loopback page instead: the same files under the same policy, from a
// protocol that is neither file: nor http(s):, which is what the page decides on.
async function openAsBlob(page) {
  const url = await page.evaluate(async () => {
    const html = await (await fetch('index.html')).text();
    const doc = html.replace('<head>', '<head><base href="' + location.href + '">');
    return URL.createObjectURL(new Blob([doc], { type: 'text/html' }));
  });
  await page.evaluate((u) => { location.href = u; }, url);
  await page.waitForURL(/^blob:/, { waitUntil: 'domcontentloaded' });
}

test('the mock runs from file: and http: only; elsewhere without the shell the page says the program is gone', async (t) => {
  const NO_SHELL = 'Нет связи с программой. Перезапусти NIVRO.';
  const broken = { ...DISPLAYS.start, word: 'ОШИБКА', line: NO_SHELL };
  const opens = [
    ['http', null],
    ['file', (page) => page.goto('file://' + UI + '/index.html', { waitUntil: 'domcontentloaded' })],
    ['blob', openAsBlob],
  ];
  for (const [where, open] of opens) {
    const p = await openPage(chromium, server.base, { clock: true });
    const page = p.page;
    try {
      if (open) await open(page);
      assert.equal(await page.evaluate(() => location.protocol), where + ':');
      const mock = where !== 'blob';
      assert.deepEqual(await display(page), mock ? DISPLAYS.start : broken, where);
      await tap(page, '#connbtn');
      await page.clock.runFor(5000);
      // Connected at 1.4 s, the mock's first delay test at 3.4 s.
      const shown = await display(page);
      if (mock) assert.match(shown.line, /^Пинг \d+ мс, потери 0\.0%$/, where);
      assert.deepEqual(shown, mock ? connectedDisplay('Counter-Strike 2', 'Sweden', shown.line) : broken, where);
      assert.deepEqual(await gameCard(page), mock ? runningCard('Counter-Strike 2', 'Стокгольм') : NO_GAME, where);
      assert.deepEqual(await page.$$eval('#routes .route', (rs) => rs.length), mock ? 5 : 0, where);
      if (!mock) {
        assert.equal(await text(page, '#routes'), NO_SHELL);
        // A switch that needs the program cannot be changed without it, and says so; a page-only one still can.
        await view(page, 'settings');
        await tap(page, '#settings .toggle[data-s="autostart"]');
        await tap(page, '#settings .toggle[data-s="killswitch"]');
        await tap(page, '#settings .toggle[data-s="notify"]');
        assert.deepEqual((await switches(page)).map((s) => s[1]), [false, false, true, true, false]);
        assert.deepEqual(await page.$$eval('#settings .setfail', (ls) => ls.map((l) => l.closest('.setrow').querySelector('.toggle').dataset.s)),
          ['autostart', 'killswitch']);
        assert.equal(await text(page, '#settings .setfail >> nth=0'), 'Не удалось изменить настройку.');
        assert.deepEqual(await storage(page), { nivro_settings: '{"notify":0}' });
      }
      // The file: and blob: documents load from outside the loopback server by design.
      const problems = (await p.assertClean()).filter((x) => where === 'http' || !x.startsWith('request: ' + where + ':'));
      assert.deepEqual(problems, [], where);
    } finally {
      await p.close();
    }
  }
});
