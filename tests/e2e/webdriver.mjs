// A minimal WebDriver client for WebKitWebDriver (node's fetch, no packages).
import { spawn } from 'node:child_process';
import net from 'node:net';

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startDriver() {
  const port = await freePort();
  const proc = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { stdio: ['ignore', 'ignore', 'inherit'] });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 300; i++) {
    try {
      const r = await fetch(`${base}/status`);
      if (r.ok) break;
    } catch (_) { /* not up yet */ }
    await sleep(100);
  }
  return { base, stop: () => proc.kill('SIGKILL') };
}

// One WebDriver request; the answer's value, or an error with the driver's own words.
export async function call(base, method, path, body) {
  const r = await fetch(base + path, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await r.json();
  if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

export async function newSession(driver, binary) {
  const value = await call(driver.base, 'POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
  });
  const id = value.sessionId;
  return {
    go: (url) => call(driver.base, 'POST', `/session/${id}/url`, { url }),
    url: () => call(driver.base, 'GET', `/session/${id}/url`),
    // Runs an async function body in the page; `done(value)` settles it.
    run: (body, ...args) =>
      call(driver.base, 'POST', `/session/${id}/execute/async`, {
        script: `const done = arguments[arguments.length - 1]; (async () => { ${body} })().then(done, (e) => done({ thrown: String(e && e.message || e) }));`,
        args,
      }),
    end: () => call(driver.base, 'DELETE', `/session/${id}`).catch(() => {}),
  };
}
