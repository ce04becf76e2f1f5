// Drives the real page in NIVRO through WebKitWebDriver: the bridge from the top page,
// the bridge out of reach of frames, the content security policy, navigation, storage.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { newSession, startDriver } from './webdriver.mjs';

const binary = process.env.NIVRO_BIN;
const flag = path.join(process.env.XDG_CONFIG_HOME, 'net.nivro.app', 'start_minimized');
const flags = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'ui', 'vendor', 'flags');
const ownPicture = 'vendor/flags/' + fs.readdirSync(flags).sort()[0];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A loopback server whose only job is to notice any request the page should not make.
const seen = [];
const foreign = http.createServer((req, res) => {
  seen.push(req.url);
  res.writeHead(200, { 'content-type': 'image/png' });
  res.end(Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
    '1f15c4890000000d49444154789c6360606060000000050001a5f645400000000049454e44ae426082', 'hex'));
});
await new Promise((r) => foreign.listen(0, '127.0.0.1', r));
const foreignUrl = `http://127.0.0.1:${foreign.address().port}`;

const driver = await startDriver();
let page;
try {
  page = await newSession(driver, binary);
  await page.go('nivro://app/index.html');
  assert.equal(await page.url(), 'nivro://app/index.html');

  // No panel shows a tray icon here: the native side tells the page, whose settings row says
  // that the window will open.
  assert.equal(await page.run(`
    for (let i = 0; i < 100 && !document.querySelector('#settings .trayless'); i++) {
      await new Promise((r) => setTimeout(r, 100));
    }
    const note = document.querySelector('#settings .trayless');
    return note && note.textContent;`), 'Нет значка в трее: окно будет открываться');

  // The bridge from the top page.
  const bridge = await page.run(`
    const b = window.__NIVRO__;
    const out = { type: typeof b, invoke: typeof b.invoke, win: typeof b.win };
    out.on = await b.invoke('set_start_minimized', { on: true });
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e instanceof Error ? e.message : 'not an Error' }));
    out.unknown = await settle(b.invoke('Connect', {}));
    out.noArg = await settle(b.invoke('set_autostart', {}));
    out.badType = await settle(b.invoke('set_start_minimized', { on: 1 }));
    out.resize = await settle(b.win('set_size'));
    out.focus = await settle(b.win('focus'));
    return out;`);
  assert.equal(bridge.type, 'object');
  assert.equal(bridge.invoke, 'function');
  assert.equal(bridge.win, 'function');
  assert.deepEqual(bridge.on, { ok: true });
  assert.equal(fs.readFileSync(flag, 'utf8'), '1');
  for (const rejected of [bridge.unknown, bridge.noArg, bridge.badType, bridge.resize]) {
    assert.ok(typeof rejected.err === 'string' && rejected.err.length > 0, JSON.stringify(bridge));
  }
  assert.deepEqual(bridge.focus, { ok: null });
  assert.deepEqual(await page.run(`return await window.__NIVRO__.invoke('set_start_minimized', { on: false });`),
    { ok: true });
  assert.equal(fs.existsSync(flag), false);

  // Frames get no bridge, and cannot reach the handler through the top page's channel either.
  const frames = await page.run(`
    const load = (f) => new Promise((r) => { f.onload = () => r(); document.body.appendChild(f); });
    const own = document.createElement('iframe');
    own.src = 'nivro://app/index.html';
    await load(own);
    const doc = document.createElement('iframe');
    doc.srcdoc = '<p>inner</p>';
    await load(doc);
    const out = {};
    for (const [name, f] of [['own', own], ['srcdoc', doc]]) {
      const w = f.contentWindow;
      out[name] = {
        bridge: typeof w.__NIVRO__,
        handler: typeof (w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.nivro),
      };
      w.document.dispatchEvent(new w.CustomEvent('nivro:call', { detail: JSON.stringify({
        id: 99, text: JSON.stringify({ cmd: 'set_start_minimized', args: { on: true } }) }) }));
    }
    out.topHandler = typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nivro);
    await new Promise((r) => setTimeout(r, 1500));
    return out;`);
  assert.deepEqual(frames, {
    own: { bridge: 'undefined', handler: 'undefined' },
    srcdoc: { bridge: 'undefined', handler: 'undefined' },
    topHandler: 'undefined',
  });
  assert.equal(fs.existsSync(flag), false, 'a frame reached a command');

  // The content security policy.
  const csp = await page.run(`
    const out = {};
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.body.appendChild(s);
    const d = document.createElement('div');
    d.setAttribute('style', 'color: rgb(1, 2, 3)');
    document.body.appendChild(d);
    const img = (src) => new Promise((r) => { const i = new Image(); i.onload = () => r('loaded'); i.onerror = () => r('refused'); i.src = src; });
    out.foreign = await img(arguments[0] + '/x.png');
    out.data = await img('data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGAAAAAFAAGl9kVAAAAAAElFTkSuQmCC');
    out.own = await img(arguments[1]);
    out.fetchForeign = await fetch(arguments[0] + '/f').then(() => 'fetched', () => 'refused');
    await new Promise((r) => setTimeout(r, 300));
    out.inlineRan = window.__inlineRan === true;
    out.inlineStyle = getComputedStyle(d).color;
    return out;`, foreignUrl, ownPicture);
  assert.deepEqual(csp, {
    foreign: 'refused', data: 'loaded', own: 'loaded', fetchForeign: 'refused', inlineRan: false,
    inlineStyle: 'rgb(1, 2, 3)',
  });
  assert.deepEqual(seen, [], 'the page reached a foreign origin');

  // Navigation stays in the packaged origin; unknown paths are 404.
  const nav = await page.run(`
    const r = await fetch('nivro://app/no-such-file.js');
    const ok = await fetch('nivro://app/index.html');
    const out = { missing: r.status, type: ok.headers.get('content-type'), nosniff: ok.headers.get('x-content-type-options'),
                  csp: ok.headers.get('content-security-policy') };
    localStorage.setItem('nivro_e2e', 'kept');
    location.href = arguments[0] + '/away';
    await new Promise((r) => setTimeout(r, 1500));
    return out;`, foreignUrl);
  assert.equal(nav.missing, 404);
  assert.equal(nav.type, 'text/html; charset=utf-8');
  assert.equal(nav.nosniff, 'nosniff');
  assert.match(nav.csp, /^default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; connect-src 'self' https:\/\/\S+$/);
  assert.equal(await page.url(), 'nivro://app/index.html');
  assert.deepEqual(seen, []);
  await page.end();
  page = undefined;

  // Local storage survives a restart of the program.
  await sleep(1000);
  page = await newSession(driver, binary);
  await page.go('nivro://app/index.html');
  assert.equal(await page.run(`return localStorage.getItem('nivro_e2e');`), 'kept');
  await page.end();
  page = undefined;
  console.log('-- ok');
} finally {
  if (page) await page.end();
  driver.stop();
  foreign.close();
}
