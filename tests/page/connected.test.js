// The connected view shows nothing it did not get: race lanes from the route list and the live
// ping, the modes that act (the catalog's own traffic mode; racing and bonding sent with every
// connect), "НЕТ СВЯЗИ" for a route that passes no delay test, and "—" for the figures once no
// tunnel measures them.
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const {
    startServer,
    launch,
    openPage,
    reload,
    tap,
    display,
    DISPLAYS,
    connectedDisplay,
    lostDisplay,
    blockedDisplay
} = require('./support');

let server, chromium;
before(async () => {
    server = await startServer();
    chromium = await launch();
});
after(async () => {
    await chromium.close();
    await server.close();
});

const ROUTES = [
    {id: 'DE', name: 'Germany', city: 'Франкфурт', ping: 28},
    {id: 'PL', name: 'Poland', city: 'Варшава', ping: 33, best: true},
    {id: 'UK', name: 'United Kingdom', city: 'Лондон', ping: 41},
    {id: 'FI', name: 'Finland', city: 'Хельсинки', ping: 30},
];

async function withPage(t, opts, body) {
    const p = await openPage(
        chromium, server.base, Object.assign({bridge: true, routes: ROUTES, clock: true}, opts));
    try {
        await body(p.page, p);
        assert.deepEqual(await p.assertClean(), []);
    } finally {
        await p.close();
    }
}

const settle = (page, cmd, value) =>
    page.evaluate(([c, v]) => window.__fake.settle(c, v), [cmd, value]);
const emit = (page, name, data) =>
    page.evaluate(([n, d]) => window.__fake.emit(n, d), [name, data]);
const invokes = async (page, cmd) => (await page.evaluate(() => window.__fake.calls))
                                         .filter((c) => c.kind === 'invoke' && c.cmd === cmd);
const notes = async (page) => (await page.evaluate(() => window.__fake.calls))
                                  .filter((c) => c.kind === 'win' && c.op === 'notify')
                                  .map((c) => c.args.title);
const text = (page, sel) => page.locator(sel).textContent();
const view = (page, v) => tap(page, `.ri[data-view="${v}"]`);
const figures = (over) => Object.assign(
    {ping: 31, loss: 0, jitter: 1.5, up: 87040, down: 1258291, samples: [30, 31]}, over);
async function connectOn(page, route) {
    await view(page, 'connect');
    await tap(page, '#connbtn');
    await settle(page, 'connect', {ok: true, tunnel: true, route, ping: 30, was: 80});
}
const storage = (page) => page.evaluate(() => Object.assign({}, localStorage));

// The lanes as shown: label, figure and where the runner is sent, for each lane on screen; then the
// note.
function lanes(page) {
    return page.evaluate(() => {
        const shown = (e) => !e.classList.contains('hide');
        const rows = [...document.querySelectorAll('#lanes .lane')].filter(shown).map(
            (l) =>
                [l.querySelector('.lb').textContent, l.querySelector('.fg').textContent,
                 (/^translateX\((.*)\)$/.exec(l.querySelector('.run').style.transform) ||
                  [, ''])[1]]);
        const note = document.querySelector('#lanenote');
        return {
            rows: shown(document.querySelector('#lanes')) ? rows : [],
            note: shown(note) ? note.textContent : ''
        };
    });
}
const START = '-26px', FINISH = 'calc(100% - 40px)';
// Where a runner stands once the start is over, left edge from its track's start, in track widths.
const landed = (page) => page.$$eval('#lanes .lane:not(.hide) .run', (rs) => rs.map((r) => {
    const track = r.parentElement.getBoundingClientRect();
    return (r.getBoundingClientRect().left - track.left) / track.width;
}));

test(
    'lanes: the first three routes before a connect; then the connected route with its live ping and the two best others by service ping',
    async (t) => {
        await withPage(t, {}, async (page) => {
            assert.deepEqual(await lanes(page), {
                rows: [
                    ['route DE', '28', START], ['route PL', '33', START], ['route UK', '41', START]
                ],
                note: ''
            });

            // Connected to PL: its own lane first, "—" and at the start until its first
            // measurement; the others by their service ping (DE 28, FI 30; UK 41 is left out),
            // whatever their order in the list.
            await connectOn(page, 'PL');
            assert.deepEqual(await lanes(page), {
                rows: [
                    ['route PL', '—', START], ['route DE', '28', START], ['route FI', '30', START]
                ],
                note: ''
            });
            assert.deepEqual(
                await page.$$eval('#lanes .run', (rs) => rs.map((r) => r.className)),
                ['run win', 'run b', 'run b']);

            // The first measurement starts the race: the lowest figure reaches the finish, each
            // other one stands further back the higher its figure.
            await emit(page, 'figures', figures({ping: 34.4}));
            const raced = await lanes(page);
            assert.deepEqual(
                raced.rows.map((r) => r.slice(0, 2)),
                [['route PL', '34'], ['route DE', '28'], ['route FI', '30']]);
            assert.equal(raced.rows[1][2], FINISH);
            await page.waitForFunction(
                () => [...document.querySelectorAll('.run')].every(
                    (r) => r.getAnimations().length === 0));
            const [pl, de, fi] = await landed(page);
            assert.ok(de > fi && fi > pl && pl > 0, JSON.stringify([pl, de, fi]));

            // Later figures move the runners at the ticker's next second, without another run;
            // the best live ping leads.
            await page.clock.runFor(2000);
            await emit(page, 'figures', figures({ping: 21}));
            await page.clock.runFor(1000);
            assert.deepEqual(
                (await lanes(page)).rows.map((r) => r.slice(0, 2)),
                [['route PL', '21'], ['route DE', '28'], ['route FI', '30']]);
            assert.equal((await lanes(page)).rows[0][2], FINISH);
            assert.equal(
                await page.$eval('#r0', (r) => getComputedStyle(r).transitionDuration), '0s');
            // A failed last test: no figure, and its runner leaves the race.
            await emit(page, 'figures', figures({ping: null}));
            await page.clock.runFor(1000);
            assert.deepEqual((await lanes(page)).rows[0], ['route PL', '—', START]);

            // A disconnect: back to the list's first three, at the start.
            await tap(page, '#connbtn');
            await settle(page, 'disconnect', {ok: true});
            assert.deepEqual(await lanes(page), {
                rows: [
                    ['route DE', '28', START], ['route PL', '33', START], ['route UK', '41', START]
                ],
                note: ''
            });
        });
    });

test(
    'lanes say so when the list failed or is empty, and invent no route; a route the list lacks races alone',
    async (t) => {
        const cases = [
            {routes: 'reject', note: 'Список маршрутов не получен: сравнивать не с чем.'},
            {routes: [], note: 'Сервер не прислал ни одного маршрута.'},
        ];
        for (const c of cases) {
            await withPage(t, {routes: c.routes}, async (page) => {
                await page.waitForFunction(
                    (n) => document.querySelector('#lanenote').textContent === n, c.note);
                assert.deepEqual(
                    await lanes(page), {rows: [], note: c.note}, JSON.stringify(c.routes));
                await connectOn(page, 'SE');
                await emit(page, 'figures', figures({ping: 27}));
                assert.deepEqual(
                    await lanes(page), {rows: [['route SE', '27', FINISH]], note: c.note});
            });
        }
        // One route only, and the tunnel on it: one lane, nothing to say.
        await withPage(t, {routes: [ROUTES[0]]}, async (page) => {
            await connectOn(page, 'DE');
            await emit(page, 'figures', figures({ping: 29}));
            assert.deepEqual(await lanes(page), {rows: [['route DE', '29', FINISH]], note: ''});
        });
    });

test(
    'preview: the lanes race the mock\'s routes, the connected one by the mock\'s own measurement',
    async (t) => {
        await withPage(t, {bridge: false}, async (page) => {
            assert.deepEqual(
                (await lanes(page)).rows.map((r) => r.slice(0, 2)),
                [['route SE', '24'], ['route DE', '28'], ['route NL', '31']]);
            await tap(page, '#connbtn');
            await page.clock.runFor(1400 + 2000);
            const rows = (await lanes(page)).rows;
            assert.deepEqual(rows.map((r) => r[0]), ['route SE', 'route DE', 'route NL']);
            assert.match(rows[0][1], /^\d+$/);
            assert.deepEqual(rows.slice(1).map((r) => r[1]), ['28', '31']);
        });
    });

test(
    '"Только игровой трафик" is the catalog\'s mode: one setting, shown the same in both places, sent as the selection',
    async (t) => {
        await withPage(t, {}, async (page) => {
            const pill = () =>
                page.$eval('.mode[data-mode="gameonly"]', (m) => m.classList.contains('on'));
            const sysCard = () => page.$eval('#syscard', (c) => c.classList.contains('on'));
            assert.deepEqual([await pill(), await sysCard()], [true, false]);

            await tap(page, '.mode[data-mode="gameonly"]');
            assert.deepEqual([await pill(), await sysCard()], [false, true]);
            assert.equal((await storage(page)).nivro_mode, 'system');
            await tap(page, '#connbtn');
            const [first] = await invokes(page, 'connect');
            assert.equal(first.args.system, true);
            assert.equal(first.args.procs, undefined);
            await settle(page, 'connect', {ok: true, tunnel: true, route: 'PL', ping: 30, was: 80});
            assert.equal((await display(page)).stamp, ' live · вся система · Poland');

            // Switched back in the catalog, while connected: the pill follows; like the catalog's
            // switch it takes effect at the next connect.
            await view(page, 'games');
            await tap(page, '#syscard');
            assert.deepEqual([await pill(), await sysCard()], [true, false]);
            assert.equal((await invokes(page, 'connect')).length, 1);
            await reload(page);
            assert.deepEqual([await pill(), await sysCard()], [true, false]);
            await tap(page, '#connbtn');
            assert.ok(Array.isArray((await invokes(page, 'connect')).pop().args.procs));
        });
    });

test(
    'racing and bonding are stored with the settings and sent with every connect; a flip while connected connects again',
    async (t) => {
        await withPage(t, {}, async (page) => {
            const pills = () =>
                page.$$eval('.mode', (ms) => ms.map((m) => m.classList.contains('on')));
            const lastModes = async () => {
                const a = (await invokes(page, 'connect')).pop().args;
                return [a.racing, a.bonding];
            };
            assert.deepEqual(await pills(), [true, false, true]);
            await tap(page, '#connbtn');
            assert.deepEqual(
                await lastModes(), [true, false], 'the defaults: racing on, bonding off');
            await settle(page, 'connect', {ok: true, tunnel: true, route: 'PL', ping: 30, was: 80});

            // Connected: a flip asks for a tunnel made with it at once.
            await tap(page, '.mode[data-mode="bonding"]');
            assert.deepEqual(await pills(), [true, true, true]);
            assert.equal((await display(page)).word, 'ПОДКЛЮЧЕНИЕ');
            assert.deepEqual(await lastModes(), [true, true]);
            await settle(page, 'connect', {ok: true, tunnel: true, route: 'PL', ping: 30, was: 80});
            assert.deepEqual(JSON.parse((await storage(page)).nivro_settings), {bonding: 1});

            // Disconnected: a flip only changes the choice, which the next connect sends; it
            // outlives the page.
            await tap(page, '#connbtn');
            await settle(page, 'disconnect', {ok: true});
            await tap(page, '.mode[data-mode="racing"]');
            assert.equal((await invokes(page, 'connect')).length, 2);
            await reload(page);
            assert.deepEqual(await pills(), [false, true, true]);
            await tap(page, '#connbtn');
            assert.deepEqual(await lastModes(), [false, true]);
            // The settings view's own switches keep their places and values.
            assert.deepEqual(
                await page.$$eval('#settings .toggle', (ts) => ts.map((x) => x.dataset.s)),
                ['autostart', 'minimized', 'killswitch', 'autogame', 'notify']);
        });
    });

test(
    'НЕТ СВЯЗИ in amber while the route passes no test, back at the first that does; told once each way; no block',
    async (t) => {
        const AMBER = 'rgb(240, 169, 42)';
        const unreachableDisplay = {
            ...connectedDisplay(
                'Counter-Strike 2', 'Poland',
                'Маршрут не отвечает: ни один замер за 10 с не прошёл'),
            word: 'НЕТ СВЯЗИ',
            state: 'conn-big unreachable',
            tb: 'НЕТ СВЯЗИ',
            tbCls: 'tb-state unreachable'
        };
        await withPage(t, {}, async (page) => {
            await emit(page, 'tunnel_unreachable', {unreachable: true});
            assert.deepEqual(await display(page), DISPLAYS.start, 'no tunnel, nothing to say');

            await connectOn(page, 'PL');
            await emit(
                page, 'figures',
                figures({ping: null, loss: 100, samples: [null, null, null, null, null]}));
            await emit(page, 'tunnel_unreachable', {unreachable: true});
            assert.deepEqual(await display(page), unreachableDisplay);
            assert.equal(await page.$eval('#connbig', (e) => getComputedStyle(e).color), AMBER);
            assert.equal(await page.$eval('#tbstate', (e) => getComputedStyle(e).color), AMBER);
            // More failed tests change the figures, not the state; nothing is told twice, nothing
            // is blocked.
            await emit(
                page, 'figures',
                figures({ping: null, loss: 100, samples: [null, null, null, null, null, null]}));
            await emit(page, 'tunnel_unreachable', {unreachable: true});
            assert.deepEqual(await display(page), unreachableDisplay);
            assert.equal(await text(page, '#s-loss'), '100.0%');
            assert.deepEqual(await notes(page), ['NIVRO: подключено', 'NIVRO: нет связи']);
            assert.deepEqual(await invokes(page, 'disconnect'), []);

            // An engine that stops answering says more; once it answers, the route's state shows
            // again.
            await emit(page, 'tunnel_stalled', {stalled: true});
            assert.equal((await display(page)).word, 'НЕТ ОТВЕТА');
            await emit(page, 'tunnel_stalled', {stalled: false});
            assert.deepEqual(await display(page), unreachableDisplay);

            await emit(
                page, 'figures',
                figures({ping: 33, loss: 83.3, samples: [null, null, null, null, null, 33]}));
            await emit(page, 'tunnel_unreachable', {unreachable: false});
            assert.deepEqual(
                await display(page),
                connectedDisplay('Counter-Strike 2', 'Poland', 'Пинг 33 мс, потери 83.3%'));
            assert.deepEqual(
                await notes(page),
                ['NIVRO: подключено', 'NIVRO: нет связи', 'NIVRO: связь восстановлена']);

            // A new tunnel starts without it; so does the state after an end.
            await emit(page, 'tunnel_unreachable', {unreachable: true});
            await emit(page, 'tunnel_ended', {reason: 'gone'});
            assert.deepEqual(await display(page), lostDisplay('Туннель остановился: gone'));
            await tap(page, '#connbtn');
            await settle(page, 'connect', {ok: true, tunnel: true, route: 'PL', ping: 30, was: 80});
            assert.deepEqual(await display(page), connectedDisplay('Counter-Strike 2', 'Poland'));
        });
    });

test(
    'a reloaded page learns the route\'s state with the tunnel: an event before get_state answers is kept',
    async (t) => {
        const state = {
            ok: true,
            tunnel: 'connected',
            route: 'PL',
            since: Date.parse('2030-01-01T09:59:00Z'),
            killswitch: true
        };
        await withPage(t, {state: 'wait'}, async (page) => {
            await emit(page, 'tunnel_unreachable', {unreachable: true});
            assert.deepEqual(await display(page), DISPLAYS.start);
            await settle(page, 'get_state', state);
            assert.equal((await display(page)).word, 'НЕТ СВЯЗИ');
        });
    });

test(
    'no figure without a tunnel: after a disconnect, a lost tunnel or a block, loss, jitter and traffic read "—"',
    async (t) => {
        const card = (page) =>
            page.$$eval('.kv .v', (vs) => vs.map((v) => [v.id, v.textContent, v.className]));
        const ends = [
            {
                name: 'disconnect',
                end: async (page) => {
                    await tap(page, '#connbtn');
                    await settle(page, 'disconnect', {ok: true});
                },
                shown: DISPLAYS.start
            },
            {
                name: 'lost',
                end: (page) => emit(page, 'tunnel_ended', {reason: 'x'}),
                shown: lostDisplay('Туннель остановился: x')
            },
            {
                name: 'blocked',
                end: (page) => emit(page, 'tunnel_ended', {reason: 'x', blocked: true}),
                shown: blockedDisplay('x')
            },
        ];
        for (const e of ends) {
            await withPage(t, {}, async (page) => {
                await connectOn(page, 'PL');
                await emit(
                    page, 'figures',
                    figures({ping: null, loss: 100, jitter: 2, samples: [null, null]}));
                assert.equal(await text(page, '#s-loss'), '100.0%');
                await page.clock.runFor(3000);
                await e.end(page);
                assert.deepEqual(await display(page), e.shown, e.name);
                assert.deepEqual(
                    await card(page),
                    [
                        ['s-route', 'PL · 33ms', 'v gold'], ['s-loss', '—', 'v'],
                        ['s-jitter', '—', 'v'], ['s-traffic', '—', 'v'], ['s-time', '00:03', 'v']
                    ],
                    e.name);
                assert.equal(
                    await page.$eval('#pinggraph path', (p) => p.getAttribute('d')), '', e.name);
            });
        }
    });
