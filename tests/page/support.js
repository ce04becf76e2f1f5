// Shared by the page tests: a loopback server for ui/ with the page's content policy,
// Debian's Chromium through playwright-core, and a fake shell bridge.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const UI = path.join(ROOT, 'ui');
const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; " +
  "connect-src 'self' https://127.0.0.1:8443";
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.woff2': 'font/woff2', '.svg': 'image/svg+xml', '.jpg': 'image/jpeg',
};
const CLOCK_START = Date.parse('2030-01-01T10:00:00Z');
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Serves ui/; paths in `blocked` answer 404 so tests can take files away.
function startServer() {
  const blocked = new Set();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    let rel = decodeURIComponent(url.pathname);
    if (rel === '/') rel = '/index.html';
    const file = path.join(UI, path.normalize(rel));
    if (blocked.has(rel) || !file.startsWith(UI + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Security-Policy': CSP });
      res.end();
      return;
    }
    const body = fs.readFileSync(file);
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
      'Content-Length': body.length,
      'Content-Security-Policy': CSP,
      'X-Content-Type-Options': 'nosniff',
      'Cache-Control': 'no-store',
    });
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const base = `http://127.0.0.1:${server.address().port}/`;
      resolve({ base, blocked, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'nivro-chromium-'));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    // playwright-core gives every launch a fresh profile folder of its own (it refuses --user-data-dir here).
    args: CHROMIUM_ARGS,
    env: Object.assign({}, process.env, { HOME: profile, XDG_CONFIG_HOME: profile, XDG_CACHE_HOME: profile }),
  });
  return {
    browser,
    close: async () => { await browser.close(); fs.rmSync(profile, { recursive: true, force: true }); },
  };
}

// Fake shell bridge: records every call; get_routes answers at once with `routes`
// (or rejects when routes === 'reject'); get_state answers at once with `state` (no tunnel when not
// given; rejects when 'reject'; waits like the rest when 'wait'); every other command waits until the test settles it.
// A window operation answers null at once, or rejects while its name is in `refuseWin`; its
// arguments are recorded when given. `platform` is what the shell says it runs on, when given.
function fakeBridge({ routes, platform, state }) {
  const pending = [];
  const fake = {
    calls: [],
    routes, // what get_routes answers from now on
    state: state === undefined ? { ok: true, tunnel: 'none', route: null, since: null, killswitch: true } : state,
    invoke(cmd, args) {
      fake.calls.push({ kind: 'invoke', cmd, args: JSON.parse(JSON.stringify(args)) });
      if (cmd === 'get_routes') {
        return fake.routes === 'reject' ? Promise.reject(new Error('get_routes: refused')) : Promise.resolve(fake.routes);
      }
      if (cmd === 'get_state' && fake.state !== 'wait') {
        return fake.state === 'reject' ? Promise.reject(new Error('get_state: refused')) : Promise.resolve(fake.state);
      }
      return new Promise((resolve, reject) => pending.push({ cmd, resolve, reject }));
    },
    refuseWin: [],
    win(op, args) {
      const call = { kind: 'win', op };
      if (args !== undefined) call.args = JSON.parse(JSON.stringify(args));
      fake.calls.push(call);
      return fake.refuseWin.includes(op) ? Promise.reject(new Error(op + ': refused')) : Promise.resolve(null);
    },
    handlers: {},
    on(name, fn) { (fake.handlers[name] = fake.handlers[name] || []).push(fn); },
    emit(name, data) { (fake.handlers[name] || []).forEach((fn) => fn(data)); },
    pendingCount(cmd) { return pending.filter((p) => p.cmd === cmd).length; },
    settle(cmd, value, reject) {
      const i = pending.findIndex((p) => p.cmd === cmd);
      if (i < 0) throw new Error('nothing pending for ' + cmd);
      const p = pending.splice(i, 1)[0];
      if (reject) p.reject(new Error(value)); else p.resolve(value);
    },
  };
  if (platform !== undefined) fake.platform = platform;
  window.__NIVRO__ = fake;
  window.__fake = fake;
}

// A fresh context and page; collects page errors and policy violations so tests can assert there are none.
async function openPage(b, base, opts = {}) {
  const context = await b.browser.newContext({ viewport: { width: 1120, height: 720 } });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  page.on('request', (r) => { if (!r.url().startsWith(base) && !r.url().startsWith('data:')) problems.push('request: ' + r.url()); });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
  });
  if (opts.storage) {
    await page.addInitScript((s) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, opts.storage);
  }
  if (opts.init) await page.addInitScript(opts.init);
  if (opts.bridge) {
    await page.addInitScript(fakeBridge, { routes: opts.routes === undefined ? [] : opts.routes, platform: opts.platform,
      state: opts.state });
  }
  // An installed clock runs with real time until paused; tests move it by hand. The clock's steps are
  // replayed on every navigation, so it stays paused across reloads.
  if (opts.clock) {
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START + 1000);
  }
  // The page's start runs before DOMContentLoaded; tests that need pictures wait for 'load' themselves.
  if (opts.goto !== false) await page.goto(base, { waitUntil: 'domcontentloaded' });
  return {
    context, page, problems,
    async assertClean() {
      const v = await page.evaluate(() => window.__violations);
      return problems.concat(v.map((x) => 'csp: ' + x));
    },
    close: () => context.close(),
  };
}

// A real mouse click at the element's centre, without the harness's wait for a still element: the views
// fade and the spinner turns, and those waits cost frames the machine can ill afford.
const tap = (page, selector) => page.click(selector, { force: true });

const reload = (page) => page.reload({ waitUntil: 'domcontentloaded' });

// What the connect view shows, in one object; a line break in the line reads as "\n".
function display(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const cls = (s) => q(s).className.split(/\s+/).filter(Boolean).sort().join(' ');
    const icon = q('#connbtn .ti');
    return {
      word: q('#connbig').textContent, state: cls('#connbig'),
      line: [...q('#connsub').childNodes].map((n) => (n.nodeName === 'BR' ? '\n' : n.textContent)).join(''),
      btn: q('#connbtn').textContent, btnCls: cls('#connbtn'), spinner: !!q('#connbtn .spinner'),
      icon: icon ? icon.className : null, tb: q('#tbstatetxt').textContent, tbCls: cls('#tbstate'),
      stamp: q('#connstamp').textContent,
    };
  });
}

const READY = 'Готов к подключению';
const connectBtn = { btn: 'Подключить', btnCls: 'btn cbtn gold', spinner: false, icon: 'ti ti-bolt' };
const offBar = { tb: 'ОТКЛЮЧЕНО', tbCls: 'tb-state', stamp: READY };
const DISPLAYS = {
  start: { word: 'ОТКЛЮЧЕНО', state: 'conn-big off', line: 'Нажми, чтобы срезать пинг и начать гонку пакетов.', ...connectBtn, ...offBar },
  busy: { word: 'ПОДКЛЮЧЕНИЕ', state: 'busy conn-big', line: 'Строим маршруты и поднимаем гонку пакетов…',
    btn: 'Отмена', btnCls: 'btn cbtn gold', spinner: true, icon: null, tb: 'ПОДКЛЮЧЕНИЕ', tbCls: 'busy tb-state', stamp: READY },
  cancelled: { word: 'ОТКЛЮЧЕНО', state: 'conn-big off', line: 'Подключение отменено.', ...connectBtn, ...offBar },
  offline: { word: 'НЕТ СВЯЗИ', state: 'conn-big off', line: 'Сервер недоступен. Проверь интернет и попробуй снова.', ...connectBtn, ...offBar },
  refused: { word: 'ОШИБКА', state: 'conn-big off', line: 'Не удалось подключиться. Попробуй другой маршрут.', ...connectBtn, ...offBar },
  callFailed: { word: 'ОШИБКА', state: 'conn-big off', line: 'Сервер недоступен.', ...connectBtn, ...offBar },
};
// The connected display; its stamp names the current game and the route. Until the first measurement
// the line says the ping is being measured.
function connectedDisplay(game, routeName, line = 'Измеряем пинг…') {
  return { word: 'ЗАЩИЩЁН', state: 'conn-big on', line,
    btn: 'Отключить', btnCls: 'btn cbtn danger', spinner: false, icon: 'ti ti-player-stop-filled',
    tb: 'ЗАЩИЩЁН', tbCls: 'on tb-state', stamp: ` live · ${game} · ${routeName}` };
}

// The display of a tunnel that stopped by itself; `moving` when a move is still in flight (its button cancels it).
function lostDisplay(line, moving) {
  const btn = moving ? { btn: 'Отмена', btnCls: 'btn cbtn gold', spinner: true, icon: null } : connectBtn;
  return { word: 'ОБРЫВ', state: 'conn-big lost', line, ...btn, tb: 'ОТКЛЮЧЕНО', tbCls: 'tb-state', stamp: 'Соединение потеряно' };
}

// The display of a kill-switch block after the engine died with `reason`; `moving` as for lostDisplay.
function blockedDisplay(reason, moving) {
  const btn = moving ? { btn: 'Отмена', btnCls: 'btn cbtn gold', spinner: true, icon: null } :
    { btn: 'Отключить', btnCls: 'btn cbtn danger', spinner: false, icon: 'ti ti-player-stop-filled' };
  return { word: 'БЛОКИРОВКА', state: 'blocked conn-big', line: "Туннель упал, интернет заблокирован kill-switch'ем" + (reason ? ': ' + reason : '.'),
    ...btn, tb: 'БЛОКИРОВКА', tbCls: 'blocked tb-state', stamp: 'Интернет заблокирован' };
}

// The display of a tunnel engine without its rights: `line` says why; `grant` when the button asks for them
// (Linux), `granting` while that request runs.
const RIGHTS_WHY = {
  linux: 'Движку туннеля нужны права администратора сети, чтобы создать сетевой интерфейс.',
  other: 'Установите NIVRO установщиком или запустите от имени администратора',
};
function rightsDisplay(line, { grant = false, granting = false } = {}) {
  const btn = granting ? { btn: 'Выдать права', btnCls: 'btn cbtn gold', spinner: true, icon: null } :
    grant ? { btn: 'Выдать права', btnCls: 'btn cbtn gold', spinner: false, icon: 'ti ti-shield-check' } : connectBtn;
  return { word: 'НУЖНЫ ПРАВА', state: 'conn-big rights', line, ...btn, tb: 'ОТКЛЮЧЕНО', tbCls: 'tb-state', stamp: 'Нужны права' };
}

// What the current-game card shows: name, status line with its colour, the live dot's colour, the gold
// "not accelerated" part, and whether a click would add the game.
function gameCard(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const color = (e) => (e ? getComputedStyle(e).color : null);
    const slow = q('#gamest .slow');
    return {
      name: q('#gname').textContent, status: q('#gamest').textContent, color: color(q('#gamest')),
      dot: color(q('#gamest .ti.ti-point-filled')), slow: slow ? [slow.textContent, color(slow)] : null,
      pointer: getComputedStyle(q('#gamecard')).cursor === 'pointer',
    };
  });
}
const GREEN = 'rgb(70, 224, 138)', MUT2 = 'rgb(110, 132, 171)', GOLD = 'rgb(251, 207, 99)';
const NO_GAME = { name: 'Игра не запущена', status: 'ожидание запуска', color: MUT2, dot: null, slow: null, pointer: false };
// The card for a running entry; `slow` when it is not accelerated.
function runningCard(name, where, slow) {
  const tail = slow ? ' · не ускоряется' : '';
  return { name, status: 'запущена · ' + where + tail, color: GREEN, dot: GREEN,
    slow: slow ? [tail, GOLD] : null, pointer: !!slow };
}

module.exports = { ROOT, UI, CSP, CLOCK_START, startServer, launch, openPage, reload, tap, display, DISPLAYS, connectedDisplay, lostDisplay,
  blockedDisplay, RIGHTS_WHY, rightsDisplay, gameCard, NO_GAME, runningCard };
