// node tests/bench/page/pixels.js OLD_UI [NEW_UI] [OUT]: the connect view of two copies of the page,
// pixel by pixel, in Debian's Chromium: the start, and connected with the same figures (a fake shell
// bridge, the clock stopped), 1120 x 720. Prints for each state how many pixels differ and the box that
// holds them, and how many by more than 1 % (ImageMagick's compare); the pictures and the difference
// masks go to OUT.
// Make OLD_UI with, for example: git archive HEAD~1 ui | tar -x -C /tmp/old
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const { execFileSync } = require('child_process');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const [oldUi, newUi = path.join(ROOT, 'ui'), out = fs.mkdtempSync(path.join(os.tmpdir(), 'nivro-pixels-'))] = process.argv.slice(2);
if (!oldUi) { console.error('usage: pixels.js OLD_UI [NEW_UI] [OUT]'); process.exit(2); }
const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript', '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml', '.jpg': 'image/jpeg' };

function serve(dir) {
  const srv = http.createServer((req, res) => {
    let rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (rel === '/') rel = '/index.html';
    const file = path.join(dir, path.normalize(rel));
    if (!file.startsWith(dir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((r) => srv.listen(0, '127.0.0.1', () => r({ base: `http://127.0.0.1:${srv.address().port}/`, close: () => srv.close() })));
}

// A bridge that answers what the view needs and nothing else.
function bridge() {
  const handlers = {};
  window.__NIVRO__ = {
    invoke(cmd) {
      if (cmd === 'get_routes') {
        return Promise.resolve([{ id: 'SE', name: 'Sweden', city: 'Стокгольм', ping: 24, best: true },
          { id: 'DE', name: 'Germany', city: 'Франкфурт', ping: 28 }, { id: 'NL', name: 'Netherlands', city: 'Амстердам', ping: 31 }]);
      }
      if (cmd === 'get_state') return Promise.resolve({ ok: true, tunnel: 'none', route: null, since: null, killswitch: true });
      if (cmd === 'connect') return Promise.resolve({ ok: true, tunnel: true, route: 'SE', ping: 24, was: 87 });
      if (cmd === 'get_running') return Promise.resolve({ ok: true, running: [] });
      return Promise.resolve({ ok: true });
    },
    win() { return Promise.resolve(null); },
    on(name, fn) { handlers[name] = fn; },
  };
  window.__emit = (name, data) => handlers[name] && handlers[name](data);
}

const settled = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' ||
  a.effect.getComputedTiming().iterations === Infinity));

async function shots(browser, dir, tag) {
  const server = await serve(dir);
  const context = await browser.newContext({ viewport: { width: 1120, height: 720 } });
  const page = await context.newPage();
  await page.addInitScript(bridge);
  await page.clock.install({ time: Date.parse('2030-01-01T10:00:00Z') });
  await page.clock.pauseAt(Date.parse('2030-01-01T10:00:01Z'));
  await page.goto(server.base, { waitUntil: 'load' });
  await page.evaluate(() => document.fonts.ready);
  await settled(page);
  const files = {};
  files.start = path.join(out, tag + '-start.png');
  await page.screenshot({ path: files.start });
  await page.click('#connbtn');
  await page.evaluate(() => window.__emit('figures', { ping: 24, loss: 0, jitter: 1.2, up: 90000, down: 1300000,
    samples: [25, 24, 26, 24, 23, 24, 25, 24] }));
  await page.clock.runFor(12 * 90 + 5000);
  await settled(page);
  await page.mouse.move(0, 700);
  files.connected = path.join(out, tag + '-connected.png');
  await page.screenshot({ path: files.connected });
  await context.close();
  server.close();
  return files;
}

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--headless', '--no-sandbox', '--disable-gpu'] });
  try {
    const before = await shots(browser, path.resolve(oldUi), 'old');
    const after = await shots(browser, path.resolve(newUi), 'new');
    for (const state of Object.keys(before)) {
      const mask = path.join(out, 'diff-' + state + '.png');
      let count;
      try {
        count = execFileSync('compare', ['-metric', 'AE', '-fuzz', '0', before[state], after[state], mask], { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
      } catch (e) { count = (e.stderr || '').toString(); }
      // Gradients are dithered by some renderers: differences of a level or two are not visible.
      let beyond;
      try {
        beyond = execFileSync('compare', ['-metric', 'AE', '-fuzz', '1%', before[state], after[state], 'null:'], { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
      } catch (e) { beyond = (e.stderr || '').toString(); }
      const box = execFileSync('convert', [before[state], after[state], '-compose', 'difference', '-composite', '-threshold', '0',
        '-format', '%@', 'info:']).toString();
      const pct = (n) => (100 * Number(n) / (1120 * 720)).toFixed(2) + ' %';
      console.log(`${state}: ${count.trim()} of ${1120 * 720} pixels differ (${pct(count)}), ${beyond.trim()} by more than 1 % ` +
        `(${pct(beyond)}), within ${box}`);
    }
    console.log('pictures in ' + out);
  } finally {
    await browser.close();
  }
})();
