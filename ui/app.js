(function () {
  'use strict';

  // ---- bridge or preview ----
  var bridge = window.__NIVRO__ && typeof window.__NIVRO__.invoke === 'function' ? window.__NIVRO__ : null;
  // The mock runs only where a developer opens the page; on the product's own origin a missing bridge
  // is a broken program, and fake routes or a fake tunnel would lie to the user.
  var preview = !bridge && /^(file|https?):$/.test(location.protocol);
  var LINE_NO_SHELL = 'Нет связи с программой. Перезапусти NIVRO.';

  function $(sel) { return document.querySelector(sel); }
  function $$(sel, root) { return Array.prototype.slice.call((root || document).querySelectorAll(sel)); }
  function noop() {}
  function esc(v) {
    return String(v).replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }
  function isObj(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }

  // Storage may be switched off or full; the page then behaves as if nothing were stored.
  function readRaw(key) {
    try { return localStorage.getItem(key); } catch (e) { return null; }
  }
  function readJSON(key) {
    var raw = readRaw(key);
    if (raw === null || raw === '') return undefined;
    try { return JSON.parse(raw); } catch (e) { return undefined; }
  }
  function write(key, value) {
    try { localStorage.setItem(key, value); } catch (e) { /* not kept */ }
  }

  function winOp(op) {
    try { Promise.resolve(bridge.win(op)).catch(noop); } catch (e) { /* the shell decides */ }
  }

  // A window operation with arguments; resolves true when the shell took it.
  function winCall(op, args) {
    return new Promise(function (res) { res(bridge.win(op, args)); }).then(function () { return true; }, function () { return false; });
  }

  var WIN_OPS = { min: 'minimize', close: 'close' };
  $$('[data-win]').forEach(function (b) {
    b.addEventListener('click', function () {
      var w = b.getAttribute('data-win');
      if (bridge) { if (WIN_OPS[w]) winOp(WIN_OPS[w]); }
      else if (w === 'close') window.close();
    });
  });

  // WebKitGTK ignores app-region, so the shell starts the move itself.
  $('.titlebar').addEventListener('mousedown', function (ev) {
    if (!bridge || ev.button !== 0 || ev.target.closest('.tb-btns')) return;
    winOp('start_drag');
  });

  // ---- mock backend, api ----
  function wait(ms) { return new Promise(function (res) { setTimeout(res, ms); }); }

  var MOCK_PING = { SE: 24, DE: 31, FI: 38, UK: 45, PL: 46, FR: 48 };
  // What the mock's tunnel is doing; it never blocks.
  var mockTunnel = 'none';
  // The mock's measurements, as the native side pushes them: a delay test every 2 s around the route's
  // ping (a fixed pseudo-random walk, every sixteenth test fails), traffic only while the window is shown.
  var MOCK_PROBE_MS = 2000, MOCK_FAIL_EVERY = 16;
  var mockProbe = null;
  function mockMeasure(ping) {
    var samples = [], n = 0, seed = 7;
    function rnd() { seed = (seed * 16807) % 2147483647; return seed / 2147483647; }
    clearInterval(mockProbe);
    mockProbe = setInterval(function () {
      n++;
      samples.push(n % MOCK_FAIL_EVERY === 0 ? null : Math.round((ping - 2 + rnd() * 5 + (rnd() < 0.1 ? 12 : 0)) * 10) / 10);
      if (samples.length > 30) samples.shift();
      var ok = samples.filter(function (v) { return v !== null; }), diffs = [];
      for (var i = 1; i < samples.length; i++) {
        if (samples[i] !== null && samples[i - 1] !== null) diffs.push(Math.abs(samples[i] - samples[i - 1]));
      }
      var shown = document.visibilityState === 'visible';
      figuresEvent({
        ping: samples[samples.length - 1],
        loss: Math.round((samples.length - ok.length) / samples.length * 1000) / 10,
        jitter: diffs.length ? Math.round(diffs.reduce(function (a, b) { return a + b; }, 0) / diffs.length * 10) / 10 : null,
        up: shown ? Math.round(60000 + rnd() * 40000) : null,
        down: shown ? Math.round(900000 + rnd() * 600000) : null,
        samples: samples.slice()
      });
    }, MOCK_PROBE_MS);
  }
  var mock = {
    get_state: function () {
      return Promise.resolve({ ok: true, tunnel: mockTunnel, route: null, since: null, killswitch: settingOn('killswitch'),
        engine: { name: 'sing-box', status: 'ok', version: '1.13.2' } });
    },
    get_routes: function () {
      return Promise.resolve([
        { id: 'SE', name: 'Sweden', city: 'Стокгольм', ping: 24, best: true },
        { id: 'DE', name: 'Germany', city: 'Франкфурт', ping: 28 },
        { id: 'NL', name: 'Netherlands', city: 'Амстердам', ping: 31 },
        { id: 'FR', name: 'France', city: 'Париж', ping: 35 },
        { id: 'TR', name: 'Turkey', city: 'Стамбул', ping: 42 }
      ]);
    },
    connect: function (a) {
      return wait(1400).then(function () {
        var route = a && typeof a.route === 'string' && a.route ? a.route : 'SE';
        var p = Object.prototype.hasOwnProperty.call(MOCK_PING, route) ? MOCK_PING[route] : 24;
        mockTunnel = 'connected';
        mockMeasure(p);
        return { ok: true, route: route, ping: p, was: p + 63 };
      });
    },
    disconnect: function () {
      return wait(500).then(function () {
        mockTunnel = 'none';
        clearInterval(mockProbe);
        return { ok: true };
      });
    },
    grant_engine_rights: function () { return wait(800).then(function () { return { ok: true }; }); },
    // The preview shows the card's detection with the first selected game.
    get_running: function () {
      return wait(300).then(function () {
        var sel = selState();
        var g = CATALOG.games.find(function (e) { return sel.indexOf(e.s) >= 0; });
        return { ok: true, running: g ? [g.p[0]] : [] };
      });
    },
    set_autostart: function () { return Promise.resolve({ ok: true }); },
    set_start_minimized: function () { return Promise.resolve({ ok: true }); },
    set_killswitch: function () { return Promise.resolve({ ok: true, tunnel: mockTunnel }); }
  };

  function api(cmd, args) {
    return new Promise(function (res) {
      if (bridge) res(bridge.invoke(cmd, args || {}));
      else if (preview) res(mock[cmd](args || {}));
      else throw new Error('no shell');
    });
  }

  // ---- rail ----
  $$('.ri[data-view]').forEach(function (ri) {
    ri.addEventListener('click', function () {
      var v = ri.getAttribute('data-view');
      $$('.ri[data-view]').forEach(function (x) { x.classList.toggle('on', x.getAttribute('data-view') === v); });
      $$('.view').forEach(function (x) { x.classList.toggle('on', x.id === 'v-' + v); });
      // The failure line promises the routes once the service answers: ask again on each visit.
      if (v === 'routes' && routesState === 'failed') renderRoutes();
    });
  });

  // ---- connect view ----
  var connected = false, connecting = false, cancelled = false;
  // The engine died and the kill-switch's blocking engine holds the traffic; only a disconnect or a connect ends it.
  var blocked = false, blockedReason = '';
  var timer = null, t0 = 0;
  var curGame = 'CS2';
  var routesData = [], selectedRoute = null, routesState = 'none';
  var easeTimer = null;
  var liveRoute = null;

  var CONNECT_BTN = '<i class="ti ti-bolt"></i>Подключить';
  var STOP_BTN = '<i class="ti ti-player-stop-filled"></i>Отключить';
  var BUSY_BTN = '<span class="spinner"></span>Отмена';
  var GRANT_BTN = '<i class="ti ti-shield-check"></i>Выдать права';
  var GRANTING_BTN = '<span class="spinner"></span>Выдать права';
  var LINE_START = 'Нажми, чтобы срезать пинг и начать гонку пакетов.';
  var LINE_MEASURING = 'Измеряем пинг…';
  var LINE_STALLED = 'Движок туннеля запущен, но не отвечает. Замеры на паузе.';
  var LINE_UNREACHABLE = 'Маршрут не отвечает: ни один замер за 10 с не прошёл';
  var LINE_BLOCKED = 'Туннель упал, интернет заблокирован kill-switch\'ем';
  var LINE_UNDISCONNECTED = 'Не удалось отключить. Попробуй ещё раз.';
  var LINE_UNBLOCKED = 'Kill-switch выключен: блокировка снята, интернет работает напрямую.';
  var NOTE_UNBLOCKED = 'Блокировка снята, интернет работает напрямую.';
  // Only on Linux can the page ask the system for the engine's rights; on Windows the installer grants them.
  var GRANTS_RIGHTS = !!bridge && bridge.platform === 'linux';
  var LINE_RIGHTS = GRANTS_RIGHTS ? 'Движку туннеля нужны права администратора сети, чтобы создать сетевой интерфейс.' :
    'Установите NIVRO установщиком или запустите от имени администратора';
  var LINE_RIGHTS_KEPT = 'Маршрут не сменён: движку туннеля нужны права.';
  var LINE_GRANTING = 'Подтверди выдачу прав в окне системы…';
  var GRANT_FAILED = 'Не удалось выдать права.';
  var GRANT_ERRORS = {
    rights_refused: 'Права не выданы: запрос отклонён.',
    rights_unavailable: 'Не удалось запросить права: в системе нет pkexec или агента аутентификации. ' +
      'Выдайте их командой из docs/running.md.'
  };
  var GRANT_FAILED_PREFIX = 'rights_failed: ';
  // Errors after which no engine runs, not even the one a move started from.
  var NO_TUNNEL_ERRORS = ['tunnel_start_failed: ', 'tunnel_exited: '];
  // The engine the native side would run: missing, or older than the configuration it writes needs
  // (nothing was stopped: a tunnel being moved still runs). Where it belongs depends on the download.
  var ENGINE_OLDEST = '1.11.0';
  var ENGINE_TOO_OLD = 'engine_too_old: ';
  var ENGINE_IN_FOLDER = !!bridge && bridge.platform === 'linux';
  var ENGINE_WHERE = ENGINE_IN_FOLDER ? 'Он должен лежать в папке программы: bin/sing-box рядом с nivro.'
    : 'Переустановите NIVRO установщиком.';
  var LINE_ENGINE_MISSING = 'Нет движка туннеля sing-box. ' + ENGINE_WHERE;
  function lineEngineTooOld(v) {
    return 'Движок туннеля sing-box ' + v + ' устарел: нужен ' + ENGINE_OLDEST + ' или новее. ' +
      (ENGINE_IN_FOLDER ? 'Замените bin/sing-box в папке программы.' : ENGINE_WHERE);
  }
  // The line for a connect the engine check refused; null for any other result.
  function engineRefusal(r) {
    if (!isObj(r) || typeof r.error !== 'string') return null;
    if (r.error === 'engine_missing') return { status: 'missing', version: null, line: LINE_ENGINE_MISSING };
    if (r.error.indexOf(ENGINE_TOO_OLD) !== 0) return null;
    var v = r.error.slice(ENGINE_TOO_OLD.length);
    return { status: 'too_old', version: v, line: lineEngineTooOld(v) };
  }

  var connbtn = $('#connbtn'), pingblock = $('#pingblock');

  // States: off, busy, on, lost (a tunnel that stopped by itself; the title bar reads as off),
  // blocked (the kill-switch holds the traffic) and rights (the engine lacks its rights; off as
  // well). A line given as a list shows one line per entry. stalled: the tunnel's engine runs but
  // stopped answering; unreachable: it answers, but every recent delay test through the route
  // failed; otherwise both as on.
  var TB_TEXT = {
      on: 'ЗАЩИЩЁН',
      stalled: 'НЕТ ОТВЕТА',
      unreachable: 'НЕТ СВЯЗИ',
      busy: 'ПОДКЛЮЧЕНИЕ',
      blocked: 'БЛОКИРОВКА'
  };
  function liveState(state) {
      return state === 'on' || state === 'stalled' || state === 'unreachable';
  }
  var STAMP = { lost: 'Соединение потеряно', blocked: 'Интернет заблокирован', rights: 'Нужны права' };
  var connState = 'off';
  function setConn(state, word, line, btn, route) {
    connState = state;
    var big = $('#connbig');
    big.className = 'conn-big ' + state;
    big.textContent = word;
    setLine(line);
    connbtn.innerHTML = btn;
    connbtn.className = 'btn cbtn ' + (btn === STOP_BTN ? 'danger' : 'gold');
    $('#tbstate').className = 'tb-state' + (TB_TEXT[state] ? ' ' + state : '');
    $('#tbstatetxt').textContent = TB_TEXT[state] || 'ОТКЛЮЧЕНО';
    renderStamp(state, route);
  }

  // A line given as a list shows one line per entry; the same lines again write nothing.
  var lineKey = null;
  function setLine(line) {
    var sub = $('#connsub'), lines = [].concat(line), key = JSON.stringify(lines);
    if (key === lineKey) return;
    lineKey = key;
    sub.replaceChildren();
    lines.forEach(function (l, i) {
      if (i) sub.appendChild(document.createElement('br'));
      sub.appendChild(document.createTextNode(l));
    });
  }

  function renderStamp(state, route) {
    var stamp = $('#connstamp');
    if (liveState(state)) {
        var dot = document.createElement('i');
        dot.className = 'ti ti-point-filled';
        var name = route && route.name ? String(route.name) : 'сервер';
        stamp.replaceChildren(dot, document.createTextNode(' live · ' + curGame + ' · ' + name));
    } else {
        stamp.textContent = STAMP[state] || 'Готов к подключению';
    }
  }

  // `moving`: an attempt is still in flight, so the button cancels it (and the cancel lifts the block).
  // `note`: a second line under the reason.
  function showBlocked(moving, note) {
    var line = LINE_BLOCKED + (blockedReason ? ': ' + blockedReason : '.');
    setConn('blocked', 'БЛОКИРОВКА', note ? [line, note] : line, moving ? BUSY_BTN : STOP_BTN);
  }

  // The live tunnel's display, named by the route it runs on. `note`: LINE_RIGHTS_KEPT stands
  // instead of the figures' line, any other note under it; kept until the next connected display.
  var connNote = null;
  function showConnected(note) {
    connNote = note || null;
    if (stalled) setConn('stalled', 'НЕТ ОТВЕТА', connLines(), STOP_BTN, liveRoute);
    else if (unreachable)
        setConn('unreachable', 'НЕТ СВЯЗИ', connLines(), STOP_BTN, liveRoute);
    else setConn('on', 'ЗАЩИЩЁН', connLines(), STOP_BTN, liveRoute);
  }

  function connLines() {
    if (connNote === LINE_RIGHTS_KEPT) return connNote;
    var first = stalled ? LINE_STALLED : unreachable ? LINE_UNREACHABLE : figuresLine();
    return connNote ? [first, connNote] : first;
  }

  function showRights(line) {
    setConn('rights', 'НУЖНЫ ПРАВА', line || LINE_RIGHTS, GRANTS_RIGHTS ? GRANT_BTN : CONNECT_BTN);
  }

  function showCancelled() {
    setConn('off', 'ОТКЛЮЧЕНО', 'Подключение отменено.', CONNECT_BTN);
    pingblock.classList.add('hide');
  }

  // Figures from the service are copied whole; anything but a finite number counts as missing.
  function ms(v) { return typeof v === 'number' && isFinite(v) ? v : 0; }

  function stopAnim() {
      clearInterval(easeTimer);
      easeTimer = null;
  }

  // ---- the race lanes: the connected route against the list's next best, by their figures ----
  var LANES = 3;
  var laneEls = $$('#lanes .lane'), lanesBox = $('#lanes'), laneNote = $('#lanenote');
  // Where the runners stand: 'start' (outside their tracks) or 'placed' (by their figures).
  var lanesAt = 'start';

  function listPing(r) {
      return r && typeof r.ping === 'number' && isFinite(r.ping) ? r.ping : null;
  }

  // The connected route first, with its measured ping when there is one, then the two other routes
  // of the list with the lowest service ping; before a connect, the first three of the list.
  function laneEntries() {
      var live = connected && liveRoute ? liveRoute : null;
      if (!live) {
          return routesData.slice(0, LANES).map(function(
              r) { return {id: r.id, fig: listPing(r)}; });
      }
      var own = figs && figs.ping !== null ? Math.round(figs.ping) : null;
      var others = routesData.filter(function(r) { return r.id !== live.id; })
                       .map(function(r, i) { return {r: r, i: i}; })
                       .sort(function(a, b) {
                           var pa = listPing(a.r), pb = listPing(b.r);
                           if (pa === null || pb === null)
                               return pa === pb ? a.i - b.i : pa === null ? 1 : -1;
                           return pa - pb || a.i - b.i;
                       });
      return [{id: live.id, fig: own}].concat(
          others.slice(0, LANES - 1).map(function(x) { return {id: x.r.id, fig: listPing(x.r)}; }));
  }

  function laneNoteText() {
      if (routesState === 'failed') return 'Список маршрутов не получен: сравнивать не с чем.';
      if (routesState === 'ok' && !routesData.length)
          return 'Сервер не прислал ни одного маршрута.';
      if (routesState !== 'ok') return 'Список маршрутов ещё не пришёл.';
      return '';
  }

  // A runner spans its track, so a percentage of its own width is one of the track's. The fastest
  // figure reaches the finish line; each millisecond more stands it further back.
  function runnerPlace(fig, best) {
      if (fig === null || best === null) return '-26px';
      var f = best > 0 ? Math.min(1, Math.max(0.1, 1 - 1.5 * (fig - best) / best)) : 1;
      return f === 1 ? 'calc(100% - 40px)' : 'calc((100% - 40px) * ' + f.toFixed(3) + ')';
  }

  // Only what changed is written: every write repaints.
  function renderLanes() {
      var entries = laneEntries();
      var figsKnown =
          entries.map(function(e) { return e.fig; }).filter(function(v) { return v !== null; });
      var best = figsKnown.length ? Math.min.apply(null, figsKnown) : null;
      laneEls.forEach(function(lane, i) {
          var e = entries[i];
          lane.classList.toggle('hide', !e);
          if (!e) return;
          setText(lane.querySelector('.lb'), 'route ' + e.id);
          setText(lane.querySelector('.fg'), e.fig === null ? '—' : String(e.fig));
          var run = lane.querySelector('.run');
          var at = 'translateX(' + (lanesAt === 'start' ? '-26px' : runnerPlace(e.fig, best)) + ')';
          if (run.style.transform !== at) run.style.transform = at;
      });
      lanesBox.classList.toggle('hide', !entries.length);
      var note = laneNoteText();
      setText(laneNote, note);
      laneNote.classList.toggle('hide', !note);
  }

  // The runners' start: one run of a CSS animation from outside the track to their places; it ends
  // by itself (no timer, no write), and later figures move them at once.
  function raceLanes() {
      lanesAt = 'placed';
      renderLanes();
      lanesBox.classList.add('race');
  }

  // Shown at their places, without the run (a hidden window's start, a reloaded page).
  function placeLanes() {
      lanesAt = 'placed';
      lanesBox.classList.remove('race');
      renderLanes();
  }

  function resetLanes() {
      lanesAt = 'start';
      lanesBox.classList.remove('race');
      renderLanes();
  }

  // An unchanged text is not written: every write costs a layout and a repaint.
  function setText(e, t) { if (e.textContent !== t) e.textContent = t; }

  // ---- the tunnel's measured figures ----
  // The native side pushes the engine's own measurements (`figures`): a delay test every 2 s, the last 30
  // of them, loss and jitter over those, and the traffic. The page shows nothing it did not measure:
  // "—" until the first event of a tunnel, and a figure changes only when an event changes it.
  var SAMPLES_MAX = 30;
  // figsDirty: figures (or the ping's easing, the runners' start) wait for the window to be shown.
  var figs = null, figsDirty = false, figsDue = false, stalled = false, unreachable = false;
  // The connect's latency without the tunnel: the first measured ping eases down from it once.
  var easeFrom = null, easeTo = 0;
  // Loss colour: green at none, amber up to one failed test in twenty, red above.
  var LOSS_AMBER_MAX = 5;
  var RATE_UNITS = ['Б/с', 'КБ/с', 'МБ/с', 'ГБ/с'];
  var GRAPH_W = 300, GRAPH_H = 44, GRAPH_PAD = 3, GRAPH_MIN_SPAN = 10;
  var curping = $('#curping'), graphPath = $('#pinggraph path');

  function num(v) { return typeof v === 'number' && isFinite(v) && v >= 0 ? v : null; }

  // An event's figures, each either a finite number or null; samples oldest first, at most 30.
  function readFigures(d) {
    var samples = Array.isArray(d.samples) ? d.samples.slice(-SAMPLES_MAX).map(num) : [];
    return { ping: num(d.ping), loss: num(d.loss), jitter: num(d.jitter), up: num(d.up), down: num(d.down), samples: samples };
  }

  function figuresEvent(data) {
    if (!connected || !isObj(data)) return;
    var first = figs === null;
    figs = readFigures(data);
    // A hidden window paints nothing; shown again, it shows the last figures at once.
    if (document.visibilityState !== 'visible') { figsDirty = true; return; }
    // WebKit's software painting costs about the same per frame however little changed: while the
    // ticker runs, later figures wait for its next second and share its frame. A tunnel's first
    // figures show at once.
    if (timer && !first && !easeTimer) { figsDue = true; return; }
    renderFigures(true);
  }

  // A new tunnel has measured nothing yet.
  function resetFigures(was) {
    figs = null;
    figsDirty = false;
    stalled = false;
    unreachable = false;
    easeFrom = was;
    clearInterval(easeTimer); easeTimer = null;
    $('#wasping').textContent = was === null ? '—' : was + ' ms';
    renderFigures(false);
  }

  function ms1(v) { return v < 10 ? v.toFixed(1) : String(Math.round(v)); }

  function rate(b) {
    var i = 0;
    while (b >= 999.5 && i < RATE_UNITS.length - 1) { b /= 1024; i++; }
    return (i ? ms1(b) : String(Math.round(b))) + ' ' + RATE_UNITS[i];
  }

  function lossText(f) { return f && f.loss !== null ? f.loss.toFixed(1) + '%' : '—'; }

  function figuresLine() {
    if (!figs) return LINE_MEASURING;
    var loss = ', потери ' + lossText(figs);
    return figs.ping === null ? 'Последний замер пинга не прошёл' + loss : 'Пинг ' + Math.round(figs.ping) + ' мс' + loss;
  }

  // `animate`: the first ping of a tunnel, seen as it arrives, eases down from the figure without NIVRO.
  function renderFigures(animate) {
    figsDirty = false;
    figsDue = false;
    var f = figs;
    showPing(f ? f.ping : null, animate);
    var lossEl = $('#s-loss');
    setText(lossEl, lossText(f));
    var cls = 'v' + (!f || f.loss === null ? '' : f.loss < 0.05 ? ' green' : f.loss <= LOSS_AMBER_MAX ? ' amber' : ' red');
    if (lossEl.className !== cls) lossEl.className = cls;
    setText($('#s-jitter'), f && f.jitter !== null ? ms1(f.jitter) + ' мс' : '—');
    setText($('#s-traffic'), !f || (f.up === null && f.down === null) ? '—' :
      '↓ ' + (f.down === null ? '—' : rate(f.down)) + ' ↑ ' + (f.up === null ? '—' : rate(f.up)));
    drawGraph(f ? f.samples : []);
    // The runners start with the tunnel's first measurement, which places its own.
    if (animate && f && lanesAt === 'start')
        raceLanes();
    else
        renderLanes();
    if (connState === 'on') setLine(connLines());
  }

  function showPing(p, animate) {
    if (p === null) {
      clearInterval(easeTimer); easeTimer = null;
      setText(curping, '—');
      return;
    }
    p = Math.round(p);
    var from = easeFrom;
    easeFrom = null;
    if (easeTimer) { easeTo = p; return; }
    if (animate && from !== null && from > p) return ease(from, p);
    setText(curping, String(p));
  }

  // From 87 to 24: 71, 59, 50, 43, 38, 34, 31, 29, 27, 26, 25, 24, one value per 90 ms; a new
  // measurement meanwhile becomes the target.
  function ease(from, to) {
    var cur = from;
    easeTo = to;
    easeTimer = setInterval(function () {
      cur -= Math.ceil((cur - easeTo) / 4);
      if (cur <= easeTo) {
        cur = easeTo;
        clearInterval(easeTimer); easeTimer = null;
      }
      curping.textContent = String(cur);
    }, 90);
  }

  // The last 60 s of delay tests, the newest at the right edge; a failed test breaks the line.
  // The scale spans the measured delays with a little room, at least 10 ms, so a steady ping draws flat.
  function drawGraph(samples) {
    var vals = samples.filter(function (v) { return v !== null; });
    var d = '';
    if (vals.length) {
      var lo = Math.min.apply(null, vals), hi = Math.max.apply(null, vals);
      var span = Math.max(hi - lo, GRAPH_MIN_SPAN) * 1.2, mid = (hi + lo) / 2;
      var bottom = Math.max(0, mid - span / 2), top = bottom + span;
      var step = GRAPH_W / (SAMPLES_MAX - 1), first = SAMPLES_MAX - samples.length;
      var y = function (v) { return +(GRAPH_H - GRAPH_PAD - (v - bottom) / (top - bottom) * (GRAPH_H - 2 * GRAPH_PAD)).toFixed(1); };
      samples.forEach(function (v, i) {
        if (v === null) return;
        var x = +((first + i) * step).toFixed(1), pt = x + ',' + y(v);
        var joined = i > 0 && samples[i - 1] !== null;
        var alone = !joined && (i === samples.length - 1 || samples[i + 1] === null);
        // A test between two failures still shows, as a dot.
        d += (joined ? 'L' : 'M') + pt + (alone ? 'L' + pt : '');
      });
    }
    if (graphPath.getAttribute('d') !== d) graphPath.setAttribute('d', d);
  }

  // The engine still runs but has not answered three requests in a row, or answers again.
  function tunnelStalled(data) {
    if (restoring) { heldStall = data; return; }
    var now = isObj(data) && data.stalled === true;
    if (!connected || now === stalled) return;
    stalled = now;
    if (liveState(connState)) showConnected(connNote);
  }

  // The engine answers, but none of the last five delay tests through the route passed (or one
  // passes again). Told once each way; a tunnel that carries nothing is not a lost one, so no
  // block.
  function tunnelUnreachable(data) {
      if (restoring) {
          heldUnreach = data;
          return;
      }
      var now = isObj(data) && data.unreachable === true;
      if (!connected || now === unreachable) return;
      unreachable = now;
      if (liveState(connState)) showConnected(connNote);
      var name = liveRoute ? liveRoute.name || liveRoute.id : '';
      if (now)
          notify(
              'NIVRO: нет связи',
              (name ? 'Маршрут ' + name : 'Маршрут') + ' не отвечает: замеры пинга не проходят.');
      else
          notify(
              'NIVRO: связь восстановлена',
              (name ? 'Маршрут ' + name : 'Маршрут') + ' снова отвечает.');
  }

  function pad2(n) { return (n < 10 ? '0' : '') + n; }

  function tick(route) {
    var s = Math.max(0, Math.floor((Date.now() - t0) / 1000));
    setText($('#s-time'), pad2(Math.floor(s / 60)) + ':' + pad2(s % 60));
    setText($('#s-route'), !route ? '—' : route.ping === undefined ? String(route.id) : route.id + ' · ' + route.ping + 'ms');
  }

  function startTicker() {
    clearInterval(timer);
    timer = setInterval(function () {
      tick(liveRoute);
      if (figsDue) renderFigures(true);
    }, 1000);
    tick(liveRoute);
  }

  // A hidden window runs no timer of the live figures; shown again, they resume where they
  // belong: the time counts from the connection's start, the ping stands on its last measurement.
  function followLiveVisibility() {
    if (!connected) return;
    if (document.visibilityState !== 'visible') {
      clearInterval(timer); timer = null;
      if (easeTimer || figsDue) figsDirty = true;
      stopAnim();
      return;
    }
    if (figsDirty) {
        placeLanes();
        easeFrom = null;
        renderFigures(false);
    }
    if (!timer) startTicker();
  }

  // Nothing of a live connection keeps running on screen once no tunnel is behind it.
  // The measured figures belong to the tunnel that measured them: without one they read "—".
  function dropTunnel() {
    connected = false;
    stalled = false;
    unreachable = false;
    clearInterval(timer); timer = null;
    stopAnim();
    pingblock.classList.add('hide');
    figs = null;
    figsDirty = false;
    lanesAt = 'start';
    renderFigures(false);
    resetLanes();
  }

  function leavesNoTunnel(r) {
    return isObj(r) && typeof r.error === 'string' &&
      NO_TUNNEL_ERRORS.some(function (p) { return r.error.indexOf(p) === 0; });
  }

  // The engine's own text after the code that says no engine runs; any other error has none to show.
  function engineReason(error) {
    var p = typeof error === 'string' ? NO_TUNNEL_ERRORS.find(function (x) { return error.indexOf(x) === 0; }) : null;
    return p ? error.slice(p.length) : '';
  }

  // A route by its id; one the list lacks (or that came before the list) is named by its id.
  function routeById(id) {
    return routesData.find(function (x) { return x.id === id; }) || { id: id, name: id, unlisted: true };
  }

  // A cancelled attempt may have left a tunnel (its own or the one it was moving): take it down.
  function endCancelled(tunnelMayRun) {
    if (tunnelMayRun || blocked) {
      blocked = false;
      api('disconnect', {}).catch(noop);
      dropTunnel();
    }
    showCancelled();
  }

  function needsRights(r) { return isObj(r) && r.error === 'tunnel_needs_rights'; }

  function connectTo() {
    var wasUp = connected;
    connecting = true;
    cancelled = false;
    syncWatch();
    setConn('busy', 'ПОДКЛЮЧЕНИЕ', 'Строим маршруты и поднимаем гонку пакетов…', BUSY_BTN);
    var args = { route: selectedRoute && selectedRoute.id ? selectedRoute.id : 'SE' };
    var sel = buildSel();
    for (var k in sel) args[k] = sel[k];
    args.killswitch = settingOn('killswitch');
    args.racing = modeOn('racing');
    args.bonding = modeOn('bonding');
    return api('connect', args).then(function (r) {
      if (cancelled) return endCancelled(wasUp || (isObj(r) && (r.ok === true || r.blocked === true)));
      if (!isObj(r) || r.ok !== true) {
        if (leavesNoTunnel(r)) { dropTunnel(); blocked = false; }
        // The new engine failed and the kill-switch answered for it: as when a running tunnel ends.
        if (isObj(r) && (r.blocked === true || r.killswitch_failed !== undefined)) {
          dropTunnel();
          liveRoute = routeById(args.route);
          return showEnded({ reason: engineReason(r.error), blocked: r.blocked, killswitch_failed: r.killswitch_failed }, false);
        }
        // A block that still holds is what the user has to know about, not the failed attempt.
        if (blocked) showBlocked(false);
        // No engine was started: a tunnel being moved still runs on its old route.
        else if (needsRights(r)) { if (connected) showConnected(LINE_RIGHTS_KEPT); else showRights(); }
        else if (engineRefusal(r)) {
          var refusal = engineRefusal(r);
          setEngine(refusal);
          if (connected) showConnected(refusal.line);
          else setConn('off', 'ОШИБКА', refusal.line, CONNECT_BTN);
        }
        else if (isObj(r) && r.offline === true) setConn('off', 'НЕТ СВЯЗИ', 'Сервер недоступен. Проверь интернет и попробуй снова.', CONNECT_BTN);
        else setConn('off', 'ОШИБКА', 'Не удалось подключиться. Попробуй другой маршрут.', CONNECT_BTN);
        return;
      }
      connected = true;
      blocked = false;
      // An engine put in place since a refusal: the row asks again what runs.
      if (engineInfo && engineInfo.status !== 'ok') refreshEngine();
      var route = routesData.find(function (x) { return x.id === r.route; }) || selectedRoute ||
        { id: r.route, name: r.route, ping: r.ping };
      liveRoute = route;
      var ping = ms(r.ping), was = ms(r.was);
      stopAnim();
      resetFigures(was > 0 ? Math.round(was) : null);
      showConnected(null);
      pingblock.classList.remove('hide');
      resetLanes();
      t0 = Date.now();
      startTicker();
      followLiveVisibility();
      var rname = route.name || route.id;
      notify('NIVRO: подключено', (rname ? 'Маршрут ' + rname : 'Туннель поднят') + (ping > 0 ? ', пинг ' + ping + ' мс' : ''));
    }, function () {
      if (cancelled) endCancelled(wasUp);
      else if (blocked) showBlocked(false);
      else setConn('off', 'ОШИБКА', bridge || preview ? 'Сервер недоступен.' : LINE_NO_SHELL, CONNECT_BTN);
    }).then(function () { connecting = false; syncWatch(); });
  }

  // The system may ask for a password, so the answer can take minutes; a press meanwhile does nothing.
  // A grant repeats the connect once; a second refusal of the engine shows this display again.
  var granting = false;
  function grantRights() {
    if (granting) return;
    granting = true;
    syncWatch();
    setConn('rights', 'НУЖНЫ ПРАВА', LINE_GRANTING, GRANTING_BTN);
    api('grant_engine_rights', {}).catch(noop).then(function (r) {
      granting = false;
      if (isObj(r) && r.ok === true) return connectTo();
      showRights(grantFailure(r));
      syncWatch();
    });
  }

  function grantFailure(r) {
    var e = isObj(r) && typeof r.error === 'string' ? r.error : '';
    if (Object.prototype.hasOwnProperty.call(GRANT_ERRORS, e)) return GRANT_ERRORS[e];
    var why = e.indexOf(GRANT_FAILED_PREFIX) === 0 ? e.slice(GRANT_FAILED_PREFIX.length).trim() : '';
    return why ? 'Не удалось выдать права: ' + why : GRANT_FAILED;
  }

  // A refused disconnect leaves the tunnel (or the block) standing, so the display stays and says so;
  // an attempt started meanwhile owns the display.
  function disconnectFailed() {
    if (connecting) return;
    if (connected) showConnected(LINE_UNDISCONNECTED);
    else if (blocked) showBlocked(false, LINE_UNDISCONNECTED);
  }

  function doDisconnect() {
    var done = function (r) { return isObj(r) && r.ok === true; };
    return api('disconnect', {}).then(done, function () { return false; }).then(function (ok) {
      if (!ok) return disconnectFailed();
      var wasBlocked = blocked;
      blocked = false;
      dropTunnel();
      setConn('off', 'ОТКЛЮЧЕНО', LINE_START, CONNECT_BTN);
      syncWatch();
      notify('NIVRO: отключено', wasBlocked ? NOTE_UNBLOCKED : 'Ускорение выключено, трафик идёт напрямую.');
    });
  }

  // A notification history keeps what it is shown, and the engine's text can name visited hosts:
  // notifications carry the state and the route only, the reason stays in the window.
  function routeNote() {
    var name = liveRoute ? liveRoute.name || liveRoute.id : '';
    return name ? ' Маршрут ' + name + '.' : '';
  }

  // The engine stopped by itself. Only a tunnel the page believes in (or the block standing in for
  // it) can be lost; during a move the attempt is still in flight, so the button keeps offering to cancel it.
  function tunnelEnded(data) {
    if (restoring) { heldEnd = data; return; }
    if (!connected && !blocked) return;
    dropTunnel();
    showEnded(isObj(data) ? data : {}, connecting);
  }

  // `moving`: an attempt is still in flight and the button cancels it.
  function showEnded(d, moving) {
    var reason = typeof d.reason === 'string' ? d.reason : '';
    var failed = d.killswitch_failed;
    if (failed === undefined && d.blocked === true) {
      blocked = true;
      blockedReason = reason;
      showBlocked(moving);
      syncWatch();
      notify('NIVRO: интернет заблокирован', 'Туннель упал, kill-switch держит блокировку.' + routeNote());
      return;
    }
    blocked = false;
    var lines = [reason ? 'Туннель остановился: ' + reason : 'Туннель остановился.'];
    if (failed !== undefined) {
      var why = typeof failed === 'string' && failed ? failed : '';
      // The block's own end says it again: once is enough.
      if (why && why === reason) lines[0] = 'Туннель остановился.';
      lines.push(why ? 'kill-switch не сработал: ' + why : 'kill-switch не сработал.');
    }
    setConn('lost', 'ОБРЫВ', lines, moving ? BUSY_BTN : CONNECT_BTN);
    syncWatch();
    notify('NIVRO: обрыв туннеля', (failed === undefined ? 'Туннель остановился.' : 'Туннель остановился, kill-switch не сработал.') +
      routeNote());
  }

  // The kill-switch was switched off under a block: the block ended and the traffic goes direct.
  function blockLifted() {
    if (!blocked) return;
    blocked = false;
    setConn('lost', 'ОБРЫВ', LINE_UNBLOCKED, connecting ? BUSY_BTN : CONNECT_BTN);
    syncWatch();
    notify('NIVRO: отключено', NOTE_UNBLOCKED);
  }

  // A reloaded page (the shell reloads one whose web process crashed) finds the engine as it runs and
  // shows that. Until the answer the page shows the start and the game watch stays as the native side
  // has it; events are held for the answer. A press of the button meanwhile wins over the answer.
  var restoring = true, heldEnd = null, heldGame = null, heldStall = null, heldUnreach = null;

  function restoreState() {
    api('get_state', {}).then(null, noop).then(function (s) {
      if (isObj(s) && isObj(s.engine)) setEngine(s.engine);
      if (!restoring) return;
      restoring = false;
      if (isObj(s) && s.ok === true && (s.tunnel === 'connected' || s.tunnel === 'blocked')) showRestored(s);
      syncWatch();
      var end = heldEnd, game = heldGame, stall = heldStall, unreach = heldUnreach;
      heldEnd = heldGame = heldStall = heldUnreach = null;
      if (stall) tunnelStalled(stall);
      if (unreach) tunnelUnreachable(unreach);
      if (end) tunnelEnded(end);
      if (game) gameStarted(game);
    });
  }

  function endRestore() {
    restoring = false;
    heldEnd = heldGame = heldStall = heldUnreach = null;
  }

  function showRestored(s) {
    liveRoute = typeof s.route === 'string' && s.route ? routeById(s.route) : null;
    if (s.tunnel === 'blocked') {
      blocked = true;
      blockedReason = '';
      showBlocked(false);
      return;
    }
    connected = true;
    t0 = typeof s.since === 'number' && isFinite(s.since) ? s.since : Date.now();
    // The figure without the tunnel was measured by the connect that is gone with the old page, and
    // the measurements come again with the native side's next event.
    resetFigures(null);
    showConnected(null);
    pingblock.classList.remove('hide');
    placeLanes();
    followLiveVisibility();
  }

  // A route named by its id before the list came gets its name and figures from the list.
  function relistLiveRoute() {
    if (!liveRoute || !liveRoute.unlisted) return;
    var r = routesData.find(function (x) { return x.id === liveRoute.id; });
    if (!r) return;
    liveRoute = r;
    if (!connected) return;
    if (liveState(connState)) renderStamp(connState, liveRoute);
    if (timer) tick(liveRoute);
  }

  function toggleConnect() {
    if (restoring) endRestore();
    if (granting) return;
    if (connecting) { cancelled = true; return; }
    if (connected || blocked) doDisconnect();
    else if (connState === 'rights' && GRANTS_RIGHTS) grantRights();
    else connectTo();
  }

  connbtn.addEventListener('click', toggleConnect);
  // ---- modes: what the connect asks of the network, and the traffic selection itself ----
  // "racing" and "bonding" are the network's to do: stored with the settings, sent with every
  // connect, and a flip while connected connects again, as a route pick does, so the switch never
  // shows a choice the running tunnel was not made with. "gameonly" is the catalog's own mode.
  var MODE_DEFAULTS = {racing: 1, bonding: 0};
  function modeOn(id) {
      var st = settingsState();
      return isOn(Object.prototype.hasOwnProperty.call(st, id) ? st[id] : MODE_DEFAULTS[id]);
  }
  function renderModes() {
      $$('.mode').forEach(function(m) {
          var id = m.getAttribute('data-mode');
          var on = id === 'gameonly' ? !sysMode() : modeOn(id);
          if (m.classList.contains('on') !== on) m.classList.toggle('on', on);
      });
  }
  $$('.mode').forEach(function(m) {
      m.addEventListener('click', function() {
          var id = m.getAttribute('data-mode');
          if (id === 'gameonly') {
              write('nivro_mode', sysMode() ? 'apps' : 'system');
              return renderGames();
          }
          storeSetting(id, !modeOn(id));
          renderModes();
          if (connected) return connectTo();
      });
  });

  // ---- catalog and selection ----
  function entry(s, n, p) { return { s: s, n: n, p: p }; }
  var FALLBACK = {
    games: [
      entry('cs2', 'Counter-Strike 2', ['cs2.exe', 'csgo.exe']),
      entry('dota2', 'Dota 2', ['dota2.exe']),
      entry('valorant', 'Valorant', ['VALORANT-Win64-Shipping.exe']),
      entry('pubg', 'PUBG', ['TslGame.exe']),
      entry('apex', 'Apex Legends', ['r5apex.exe', 'r5apex_dx12.exe']),
      entry('fortnite', 'Fortnite', ['FortniteClient-Win64-Shipping.exe']),
      entry('warzone', 'CoD: Warzone', ['cod.exe', 'ModernWarfare.exe']),
      entry('gta5', 'GTA Online', ['GTA5.exe', 'GTA5_Enhanced.exe']),
      entry('r6', 'Rainbow Six', ['RainbowSix.exe', 'RainbowSix_Vulkan.exe']),
      entry('lol', 'League of Legends', ['League of Legends.exe']),
      entry('ow2', 'Overwatch 2', ['Overwatch.exe']),
      entry('rust', 'Rust', ['RustClient.exe']),
      entry('destiny2', 'Destiny 2', ['destiny2.exe']),
      entry('warframe', 'Warframe', ['Warframe.x64.exe']),
      entry('thefinals', 'The Finals', ['Discovery.exe']),
      entry('marvelrivals', 'Marvel Rivals', ['MarvelRivals.exe']),
      entry('deadlock', 'Deadlock', ['project8.exe']),
      entry('naraka', 'Naraka', ['NarakaBladepoint.exe']),
      entry('warthunder', 'War Thunder', ['aces.exe']),
      entry('dbd', 'Dead by Daylight', ['DeadByDaylight-Win64-Shipping.exe']),
      entry('wot', 'Мир танков', ['WorldOfTanks.exe', 'wot.exe']),
      entry('roblox', 'Roblox', ['RobloxPlayerBeta.exe']),
      entry('minecraft', 'Minecraft', ['Minecraft.Windows.exe']),
      entry('standoff2', 'Standoff 2', ['Standoff2.exe'])
    ],
    apps: [
      entry('discord', 'Discord', ['Discord.exe']),
      entry('telegram', 'Telegram', ['Telegram.exe']),
      entry('obs', 'OBS Studio', ['obs64.exe']),
      entry('steam', 'Steam', ['steam.exe']),
      entry('chrome', 'Chrome', ['chrome.exe']),
      entry('spotify', 'Spotify', ['Spotify.exe']),
      entry('twitch', 'Twitch', ['Twitch.exe']),
      entry('zoom', 'Zoom', ['Zoom.exe'])
    ]
  };
  var given = window.NIVRO_CAT;
  var CATALOG = isObj(given) && Array.isArray(given.games) && Array.isArray(given.apps) ? given : FALLBACK;
  var ALLCAT = CATALOG.games.concat(CATALOG.apps);
  var DEFAULT_SEL = ['cs2', 'dota2', 'valorant', 'pubg', 'apex', 'warzone', 'fortnite'];

  function selState() {
    var v = readJSON('nivro_sel');
    if (!Array.isArray(v) || !v.every(function (x) { return typeof x === 'string'; })) return DEFAULT_SEL.slice();
    return v;
  }
  function setSel(list) { write('nivro_sel', JSON.stringify(list)); }
  function sysMode() { return readRaw('nivro_mode') === 'system'; }

  // The image names of the selected entries of `list`, in catalog order (also while the whole system is chosen).
  function selProcs(list) {
    var sel = selState(), procs = [];
    (list || ALLCAT).forEach(function (e) {
      if (sel.indexOf(e.s) >= 0) procs.push.apply(procs, e.p);
    });
    return procs;
  }

  function buildSel() {
    return sysMode() ? { system: true } : { procs: selProcs() };
  }

  function updCurGame() {
    if (sysMode()) { curGame = 'вся система'; return; }
    var sel = selState();
    var g = CATALOG.games.find(function (e) { return sel.indexOf(e.s) >= 0; });
    curGame = g ? g.n : sel.length ? 'выбранное' : 'ничего';
  }

  function tilesHtml(list, sys, sel) {
    return list.map(function (e) {
      var on = !sys && sel.indexOf(e.s) >= 0;
      return '<div class="catx ' + (on ? 'on' : 'off') + '" data-s="' + esc(e.s) + '">' +
        '<img src="vendor/cat/' + esc(e.s) + '.jpg" alt="' + esc(e.n) + '">' +
        '<div class="cnm">' + esc(e.n) + '</div>' +
        '<div class="chk"><i class="ti ti-check"></i></div></div>';
    }).join('');
  }

  function noImg(img) {
    var tile = img.closest('.catx');
    img.remove();
    if (tile) tile.classList.add('noimg');
  }

  function renderGames() {
    var sys = sysMode(), sel = selState(), box = $('#catalog');
    box.innerHTML =
      '<div id="syscard" class="syscard' + (sys ? ' on' : '') + '">' +
        '<div class="sl"><div class="sic"><i class="ti ti-world-bolt"></i></div>' +
        '<div><b>Ускорять всю систему</b><span>Весь трафик через NIVRO, не только игры</span></div></div>' +
        '<div class="toggle' + (sys ? ' on' : '') + '"></div></div>' +
      '<div class="catsec">Игры <i>' + CATALOG.games.length + '</i></div>' +
      '<div class="catgrid' + (sys ? ' lock' : '') + '">' + tilesHtml(CATALOG.games, sys, sel) + '</div>' +
      '<div class="catsec">Приложения <i>' + CATALOG.apps.length + '</i></div>' +
      '<div class="catgrid' + (sys ? ' lock' : '') + '">' + tilesHtml(CATALOG.apps, sys, sel) + '</div>';
    updCurGame();
    renderCard();
    renderModes();
    syncWatch();
    $('#syscard').addEventListener('click', function () {
      write('nivro_mode', sysMode() ? 'apps' : 'system');
      renderGames();
    });
    $$('.catx', box).forEach(function (tile) {
      var img = tile.querySelector('img');
      img.addEventListener('error', function () { noImg(img); });
      tile.addEventListener('click', function () {
        if (sysMode()) return;
        var s = tile.getAttribute('data-s'), cur = selState();
        var had = cur.indexOf(s) >= 0;
        var next = had ? cur.filter(function (x) { return x !== s; }) : cur.concat([s]);
        setSel(next);
        tile.classList.toggle('on', !had);
        tile.classList.toggle('off', had);
        updCurGame();
        renderCard();
        syncWatch();
      });
    });
  }

  // ---- current game: what the native side sees running ----
  var POLL_MS = 3000;
  var ALLPROCS = [];
  ALLCAT.forEach(function (e) { ALLPROCS.push.apply(ALLPROCS, e.p); });
  var running = null, shownEntry = null, polling = false, pollTimer = null, cardKey;

  // The first running entry: selected ones first, then catalog order.
  function runningEntry() {
    var sys = sysMode(), sel = selState();
    var found = ALLCAT.filter(function (e) { return e.p.some(function (n) { return running.indexOf(n) >= 0; }); });
    return found.find(function (e) { return !sys && sel.indexOf(e.s) >= 0; }) || found[0] || null;
  }

  function renderCard() {
    if (!running) return;  // no answer yet: the card keeps its waiting text
    var e = runningEntry(), st = $('#gamest');
    shownEntry = e;
    var addable = !!e && !sysMode() && selState().indexOf(e.s) < 0;
    var where = selectedRoute ? selectedRoute.city || selectedRoute.id : 'SE';
    // The same answer every few seconds repaints nothing.
    var key = JSON.stringify(e ? [e.s, e.n, addable, where] : null);
    if (key === cardKey) return;
    cardKey = key;
    $('#gamecard').classList.toggle('addable', addable);
    if (!e) {
      $('#gname').textContent = 'Игра не запущена';
      st.className = 'gamest idle';
      st.textContent = 'ожидание запуска';
      return;
    }
    $('#gname').textContent = e.n;
    var txt = el('span', '', 'запущена · ' + where);
    if (addable) txt.appendChild(el('span', 'slow', ' · не ускоряется'));
    st.className = 'gamest';
    st.replaceChildren(el('i', 'ti ti-point-filled'), txt);
  }

  $('#gamecard').addEventListener('click', function () {
    if (!$('#gamecard').classList.contains('addable')) return;
    setSel(selState().concat([shownEntry.s]));
    renderGames();
  });

  // A failed or odd answer keeps the card as it was.
  function pollRunning() {
    if (polling) return;
    polling = true;
    api('get_running', { procs: ALLPROCS }).then(function (r) {
      if (isObj(r) && r.ok === true && Array.isArray(r.running)) {
        running = r.running;
        renderCard();
      }
    }, noop).then(function () { polling = false; });
  }

  // Asked only while someone can see the answer.
  function followVisibility() {
    clearInterval(pollTimer);
    pollTimer = null;
    if (document.visibilityState !== 'visible') return;
    pollRunning();
    pollTimer = setInterval(pollRunning, POLL_MS);
  }

  // ---- boost on game start: the native side watches while the window may be hidden ----
  var WATCH_MAX = 256, NAME_MAX = 260;
  var watchSent = null;

  // Only what would change the watch is sent; a refused one is sent again at the next chance.
  // Games only: a launcher or chat program that starts with the session must not connect.
  function syncWatch() {
    // Until the native side's state is known, the watch is left as the native side has it.
    if (!bridge || restoring) return;
    var procs = selProcs(CATALOG.games).filter(function (n, i, a) { return n.length <= NAME_MAX && a.indexOf(n) === i; })
      .slice(0, WATCH_MAX);
    // Only a disconnected page acts on a start, so the scans stop while a tunnel, a block or a grant is up.
    var idle = !connected && !connecting && !blocked && !granting;
    var args = { procs: procs, on: settingOn('autogame') && procs.length > 0 && idle };
    var key = JSON.stringify(args);
    if (key === watchSent) return;
    watchSent = key;
    winCall('watch_games', args).then(function (took) { if (!took && watchSent === key) watchSent = null; });
  }

  // A selected game started: connect as the button would, but only from a disconnected page, and never
  // by asking for rights: that is for the user to start.
  function gameStarted(data) {
    if (restoring) { heldGame = data; return; }
    var proc = isObj(data) && typeof data.proc === 'string' ? data.proc : '';
    if (!proc || connected || connecting || blocked || granting || !settingOn('autogame')) return;
    var sel = selState();
    var e = CATALOG.games.find(function (x) { return sel.indexOf(x.s) >= 0 && x.p.indexOf(proc) >= 0; });
    if (!e) return;
    notify('NIVRO: автобуст', 'Обнаружен запуск ' + e.n + ', подключаемся…');
    connectTo();
  }

  // ---- desktop notifications ----
  var NOTE_MAX = 200;

  // Plain text on one line, cut to what the shell accepts (a surrogate pair is never split).
  function noteText(t) {
    var s = String(t).replace(/[\s\u0000-\u001f\u007f]+/g, ' ').trim();
    if (s.length <= NOTE_MAX) return s;
    var cut = NOTE_MAX - 1;
    var c = s.charCodeAt(cut - 1);
    if (c >= 0xd800 && c <= 0xdbff) cut--;
    return s.slice(0, cut) + '…';
  }

  function notify(title, body) {
    if (!bridge || !settingOn('notify')) return;
    winCall('notify', { title: noteText(title), body: noteText(body) });
  }

  // ---- routes ----
  function fiCode(id) {
    var s = String(id);
    return s === 'UK' ? 'gb' : s.toLowerCase();
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = String(text);
    return e;
  }

  function routeRow(r) {
    var row = el('div', 'route' + (r === selectedRoute ? ' on sel-mark' : ''));
    row.setAttribute('data-r', String(r.id));
    var flag = el('div', 'flag'), fi = el('span', 'fi');
    var code = fiCode(r.id);
    // A code without a picture leaves the same empty box; odd ids must not add other classes.
    if (/^[a-z0-9]+$/.test(code)) fi.classList.add('fi-' + code);
    flag.appendChild(fi);
    var nm = el('div', 'nm');
    nm.append(el('b', '', r.name === undefined ? '' : r.name), el('span', '', r.city === undefined ? '' : r.city));
    var bars = el('div', 'bars');
    var q = r.ping < 30 ? 5 : r.ping < 42 ? 4 : 3;
    for (var i = 0; i < 5; i++) bars.appendChild(el('i', i < q ? 'lit' : ''));
    var png = el('div', 'png', r.ping === undefined ? '' : r.ping);
    png.appendChild(el('small', '', 'ms'));
    row.append(flag, nm, bars, png);
    row.addEventListener('click', function () {
      $$('.route').forEach(function (x) { x.classList.remove('on', 'sel-mark'); });
      row.classList.add('on', 'sel-mark');
      selectedRoute = routesData.find(function (x) { return x.id === r.id; }) || selectedRoute;
      if (selectedRoute && typeof selectedRoute.id === 'string') write('nivro_route', selectedRoute.id);
      renderCard();
      if (connected) return connectTo();
    });
    return row;
  }

  function renderRoutes() {
    var box = $('#routes');
    routesState = 'loading';
    return api('get_routes', {}).catch(noop).then(function (list) {
      if (!Array.isArray(list)) {
        routesState = 'failed';
        box.replaceChildren(el('div', 'rfail', bridge || preview ? 'Нет связи с сервером. Маршруты появятся, как только будет интернет.' :
          LINE_NO_SHELL));
        renderLanes();
        return;
      }
      routesState = 'ok';
      // Entries that are not objects cannot be shown or picked.
      routesData = list.filter(isObj);
      if (!selectedRoute) {
        var stored = readRaw('nivro_route');
        selectedRoute = (stored !== null && routesData.find(function (x) { return x.id === stored; })) ||
          routesData.find(function (x) { return x.best === true; }) || routesData[0] || null;
        renderCard();
      }
      var frag = document.createDocumentFragment();
      routesData.forEach(function (r) { frag.appendChild(routeRow(r)); });
      box.replaceChildren(frag);
      relistLiveRoute();
      renderLanes();
    });
  }

  // ---- settings ----
  // The shell says where it runs; the preview reads as the Windows product.
  var AUTOSTART_LABEL = bridge && bridge.platform === 'linux' ? 'Запуск при входе в систему' : 'Запуск при старте Windows';
  var SETTINGS = [
    ['autostart', AUTOSTART_LABEL, 'NIVRO стартует вместе с системой', 0],
    ['minimized', 'Запускать свёрнутым', 'В трей, без окна', 0],
    ['killswitch', 'Kill-switch', 'Резать интернет если туннель упал', 1],
    ['autogame', 'Автодетект игры', 'Включать буст при запуске игры', 1],
    ['notify', 'Уведомления', 'Сообщать о статусе подключения', 1]
  ];
  var COMMAND_OF = { autostart: 'set_autostart', minimized: 'set_start_minimized', killswitch: 'set_killswitch' };
  var SET_FAILED = 'Не удалось изменить настройку.';
  var SET_FAILED_MS = 4000;

  function settingsState() {
    var v = readJSON('nivro_settings');
    return isObj(v) ? v : {};
  }
  function isOn(v) { return !(v === 0 || v === false || v === null || v === ''); }
  // A setting's current value: the stored one, else its default.
  function settingOn(id) {
    var st = settingsState();
    if (Object.prototype.hasOwnProperty.call(st, id)) return isOn(st[id]);
    var row = SETTINGS.find(function (s) { return s[0] === id; });
    return !!row && isOn(row[3]);
  }

  // Whether the desktop shows NIVRO's tray icon (the native side tells; preview: yes).
  var trayShown = true;
  var TRAYLESS_NOTE = 'Нет значка в трее: окно будет открываться';

  // Whether the desktop can show notifications (the native side tells where it may not; else yes).
  var notesShown = true;
  var NOTELESS_NOTE = 'Нет службы уведомлений: рабочий стол их не покажет';

  // A line under a switch that says what this desktop cannot do.
  function renderSwitchNote(id, cls, text, show) {
    var row = $('.toggle[data-s="' + id + '"]');
    var label = row && row.parentNode.querySelector('.l');
    if (!label) return;
    var note = label.querySelector('.' + cls);
    if (!show && note) note.remove();
    if (show && !note) {
      note = document.createElement('span');
      note.className = cls;
      note.textContent = text;
      label.appendChild(note);
    }
  }
  function renderTrayNote() {
    renderSwitchNote('minimized', 'trayless', TRAYLESS_NOTE, !trayShown);
    renderSwitchNote('notify', 'noteless', NOTELESS_NOTE, !notesShown);
  }

  function storeSetting(id, on) {
    var cur = settingsState();
    cur[id] = on ? 1 : 0;
    write('nivro_settings', JSON.stringify(cur));
  }

  var failTimers = {};
  function showSetFailed(t, id) {
    var label = t.parentNode.querySelector('.l');
    var line = label.querySelector('.setfail');
    if (!line) {
      line = document.createElement('span');
      line.className = 'setfail';
      line.textContent = SET_FAILED;
      label.appendChild(line);
    }
    clearTimeout(failTimers[id]);
    failTimers[id] = setTimeout(function () { line.remove(); }, SET_FAILED_MS);
  }

  // The engine row: what get_state says of the engine, or what a refused connect told; none until then.
  var engineInfo = null;
  function setEngine(e) {
    engineInfo = { status: e.status, version: typeof e.version === 'string' && e.version ? e.version : null };
    renderEngineRow();
  }
  function refreshEngine() {
    api('get_state', {}).then(function (s) { if (isObj(s) && isObj(s.engine)) setEngine(s.engine); }, noop);
  }
  function engineRowText() {
    var e = engineInfo, v = e.version;
    if (e.status === 'missing') return ['Движок: не найден', ENGINE_WHERE];
    if (e.status === 'too_old') return ['Движок: sing-box ' + v, 'Устарел: нужен ' + ENGINE_OLDEST + ' или новее'];
    if (v) return ['Движок: sing-box ' + v, 'Движок туннеля, GPL-3.0-or-later'];
    return ['Движок: sing-box', 'Версия не прочитана'];
  }
  function renderEngineRow() {
    var box = $('#settings');
    var row = $('#enginerow');
    if (!engineInfo) { if (row) row.remove(); return; }
    if (!row) {
      row = document.createElement('div');
      row.className = 'setrow';
      row.id = 'enginerow';
      row.innerHTML = '<div class="l"><b></b><span></span></div>';
      box.appendChild(row);
    }
    var t = engineRowText();
    setText(row.querySelector('b'), t[0]);
    setText(row.querySelector('span'), t[1]);
    row.classList.toggle('bad', engineInfo.status === 'missing' || engineInfo.status === 'too_old');
  }

  function renderSettings() {
    var st = settingsState(), box = $('#settings');
    box.innerHTML = SETTINGS.map(function (s) {
      var v = Object.prototype.hasOwnProperty.call(st, s[0]) ? st[s[0]] : s[3];
      return '<div class="setrow"><div class="l"><b>' + esc(s[1]) + '</b><span>' + esc(s[2]) + '</span></div>' +
        '<div class="toggle' + (isOn(v) ? ' on' : '') + '" data-s="' + esc(s[0]) + '"></div></div>';
    }).join('');
    renderTrayNote();
    renderEngineRow();
    var waiting = {};
    $$('.toggle', box).forEach(function (t) {
      t.addEventListener('click', function () {
        var id = t.getAttribute('data-s');
        if (waiting[id]) return;
        var on = t.classList.toggle('on');
        if (!COMMAND_OF[id]) {
          storeSetting(id, on);
          if (id === 'autogame') syncWatch();
          return;
        }
        // The native side decides: the switch shows its answer, and only a done change is stored.
        waiting[id] = true;
        api(COMMAND_OF[id], { on: on }).then(function (r) { return isObj(r) && r.ok === true ? r : null; }, function () { return null; })
          .then(function (r) {
            waiting[id] = false;
            if (!r) {
              t.classList.toggle('on', !on);
              return showSetFailed(t, id);
            }
            storeSetting(id, on);
            // Switched off under a block, the kill-switch lifts it at once.
            if (id === 'killswitch' && r.tunnel === 'none') blockLifted();
          });
      });
    });
  }

  // ---- start ----
  if (!bridge && !preview) setConn('off', 'ОШИБКА', LINE_NO_SHELL, CONNECT_BTN);
  restoreState();
  renderGames();
  renderRoutes();
  renderSettings();
  document.addEventListener('visibilitychange', followVisibility);
  document.addEventListener('visibilitychange', followLiveVisibility);
  followVisibility();
  if (bridge && typeof bridge.on === 'function') {
    bridge.on('tray', function (data) {
      trayShown = !(isObj(data) && data.shown === false);
      renderTrayNote();
    });
    bridge.on('notifications', function (data) {
      notesShown = !(isObj(data) && data.available === false);
      renderTrayNote();
    });
    bridge.on('tunnel_ended', tunnelEnded);
    bridge.on('tunnel_stalled', tunnelStalled);
    bridge.on('tunnel_unreachable', tunnelUnreachable);
    bridge.on('figures', figuresEvent);
    bridge.on('game_started', gameStarted);
  }
})();
