// Drives NIVRO, already running as a Wayland client, through WebKitWebDriver attached to its
// inspector: the page's origin, routes from the development service, the window's size and
// minimum size, and a second start that hands over to this instance and ends with 0.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import { call, freePort } from '../webdriver.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, check, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await sleep(100);
  }
}

function serviceRoutes() {
  return new Promise((resolve, reject) => {
    const url = new URL(process.env.NIVRO_TEST_SERVICE_URL + '/routes');
    https.get(url, { ca: fs.readFileSync(process.env.NIVRO_TEST_SERVICE_CA) }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve(JSON.parse(text)));
    }).on('error', reject);
  });
}

const port = await freePort();
const driver = spawn('WebKitWebDriver', [`--port=${port}`, `--target=${process.env.INSPECTOR}`],
  { stdio: ['ignore', 'ignore', 'inherit'] });
const base = `http://127.0.0.1:${port}`;
let session;
try {
  session = await waitFor('a WebDriver session', () =>
    call(base, 'POST', '/session', { capabilities: { alwaysMatch: {} } }).then((v) => v.sessionId, () => null));
  const s = `/session/${session}`;
  const run = (body, ...args) => call(base, 'POST', `${s}/execute/async`, {
    script: `const done = arguments[arguments.length - 1]; (async () => { ${body} })().then(done, (e) => done({ thrown: String(e && e.message || e) }));`,
    args,
  });

  // The packaged page, loaded.
  await waitFor('the page', () => run(`return document.readyState === 'complete';`));
  assert.equal(await call(base, 'GET', `${s}/url`), 'nivro://app/index.html');

  // Routes come from the loopback development service, as it answers them.
  const routes = await run(`return await window.__NIVRO__.invoke('get_routes', {});`);
  assert.ok(Array.isArray(routes) && routes.length > 0, JSON.stringify(routes));
  assert.deepEqual(routes, await serviceRoutes());

  // The window's size as the page and the driver see it: 1120 x 720, the view filling it.
  const size = await run(`return [innerWidth, innerHeight, outerWidth, outerHeight];`);
  assert.deepEqual(size, [1120, 720, 1120, 720]);
  const rect = await call(base, 'GET', `${s}/window/rect`);
  assert.deepEqual([rect.width, rect.height], [1120, 720]);

  // Asked for less than its minimum, the window keeps to 1000 x 660.
  await call(base, 'POST', `${s}/window/rect`, { width: 800, height: 500 });
  await waitFor('the minimum size', () =>
    run(`return innerWidth === 1000 && innerHeight === 660;`));
  await call(base, 'POST', `${s}/window/rect`, { width: 1120, height: 720 });
  await waitFor('the size again', () => run(`return innerWidth === 1120 && innerHeight === 720;`));

  // Hidden, then a second start: it hands over, ends with 0, and the window shows again.
  await run(`await window.__NIVRO__.win('hide'); return null;`);
  await waitFor('the window hidden', () => run(`return document.visibilityState === 'hidden';`));
  const second = spawnSync(process.env.NIVRO_BIN, [], { encoding: 'utf8', timeout: 60000 });
  assert.equal(second.status, 0, `second start: ${second.status} ${second.stderr}`);
  await waitFor('the window shown by the handover', () => run(`return document.visibilityState === 'visible';`));
  process.kill(Number(process.env.FIRST_PID), 0);
  console.log('-- page, routes, size and handover ok');
} finally {
  if (session) await call(base, 'DELETE', `/session/${session}`).catch(() => {});
  driver.kill('SIGKILL');
}
