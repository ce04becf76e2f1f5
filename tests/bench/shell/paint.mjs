// node tests/bench/shell/paint.mjs SECONDS: the web process's CPU per change of the connected
// view, in the real program (WebKitGTK) driven through WebKitWebDriver. Run by paint.sh, which
// gives the display, the development service and the stand-in engine.
// A change is one batch of mutations in the connect view and the title bar (what WebKit must
// repaint at its next frame): the ticker's second, a new figure. Prints, for the view left
// disconnected and then connected, the changes counted, the web process's CPU time over the
// window, and for connected the CPU per change above the disconnected baseline.
import fs from 'node:fs';
import { newSession, startDriver } from '../../e2e/webdriver.mjs';

const seconds = Number(process.argv[2] || 60);
const binary = process.env.NIVRO_BIN;
const TICK_MS = 10;  // Linux's clock tick
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function children() {
  const out = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const s = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const rest = s.slice(s.lastIndexOf(')') + 2).split(' ');
      out.set(Number(d), { ppid: Number(rest[1]), comm: s.slice(s.indexOf('(') + 1, s.lastIndexOf(')')),
        ticks: Number(rest[11]) + Number(rest[12]) });
    } catch (_) { /* gone */ }
  }
  return out;
}

// The web process of the program that the driver started for this process.
function webProcess() {
  const all = children();
  const tree = new Set([process.pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, p] of all) if (!tree.has(pid) && tree.has(p.ppid)) { tree.add(pid); grew = true; }
  }
  for (const pid of tree) if (all.get(pid)?.comm.startsWith('WebKitWebProces')) return pid;
  return null;
}
const ticksOf = (pid) => children().get(pid)?.ticks ?? NaN;

// Each window counts afresh: the previous window's observer stops.
const COUNT = `
  if (window.__observer) window.__observer.disconnect();
  window.__changes = 0;
  let pending = false;
  window.__what = {};
  window.__frames = [];
  let frame = new Set();
  const obs = new MutationObserver((ms) => {
    for (const m of ms) {
      const t = m.target.nodeType === 1 ? m.target : m.target.parentNode;
      const c = typeof t.className === 'string' ? t.className : 'svg';
      const k = (t.id || c || t.nodeName) + (m.attributeName ? '@' + m.attributeName : '');
      window.__what[k] = (window.__what[k] || 0) + 1;
      frame.add(k);
    }
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      window.__changes++;
      window.__frames.push(Math.round(performance.now()) + ' ' + [...frame].join(','));
      frame = new Set();
    });
  });
  window.__observer = obs;
  for (const s of ['#v-connect', '.titlebar']) {
    obs.observe(document.querySelector(s), { subtree: true, childList: true, characterData: true, attributes: true });
  }
  return true;`;

async function window_(page, pid) {
  await page.run(COUNT);
  const t0 = ticksOf(pid);
  await sleep(seconds * 1000);
  const t1 = ticksOf(pid);
  const changes = await page.run('return window.__changes;');
  if (process.env.PAINT_WHAT) console.log(JSON.stringify(await page.run('return window.__what;')));
  // PAINT_FRAMES: each counted change, its time (ms since the page's start) and what it changed.
  if (process.env.PAINT_FRAMES) console.log((await page.run('return window.__frames;')).join('\n'));
  return { changes, cpuMs: (t1 - t0) * TICK_MS };
}

async function measure(page) {
  await page.run(`for (let i = 0; i < 250 && !document.querySelector('#routes .route'); i++) await new Promise((r) => setTimeout(r, 100));
    return true;`);
  // PAINT_HIDE: selectors of elements taken out first, to find what a layer costs; PAINT_EVAL: a
  // script run first (a style changed through the object model, which the page's policy allows).
  if (process.env.PAINT_HIDE) {
    await page.run(`for (const e of document.querySelectorAll(${JSON.stringify(process.env.PAINT_HIDE)})) e.style.display = 'none';
      return true;`);
  }
  if (process.env.PAINT_EVAL) await page.run(process.env.PAINT_EVAL + '; return true;');
  // PAINT_FOCUS: the window gets the input focus, as a window manager gives it on a click (there is
  // none under Xvfb).
  if (process.env.PAINT_FOCUS) {
    const { execFileSync } = await import('node:child_process');
    for (const w of execFileSync('xdotool', ['search', '--onlyvisible', '--class', 'net.nivro.app']).toString().split('\n').filter(Boolean))
      execFileSync('xdotool', ['windowfocus', w]);
    console.log('focused: ' + await page.run('return document.hasFocus();'));
  }
  await sleep(4000);
  const pid = webProcess();
  if (!pid) throw new Error('no web process found');
  // PAINT_NO_BASELINE: the disconnected window is skipped (counted as nothing).
  const off = process.env.PAINT_NO_BASELINE ? { changes: 0, cpuMs: 0 } : await window_(page, pid);
  console.log(`disconnected changes=${off.changes} web_cpu_ms=${off.cpuMs.toFixed(0)}` +
    (off.changes ? ` ms_per_change=${(off.cpuMs / off.changes).toFixed(2)}` : ''));
  // PAINT_DISCONNECTED_ONLY: the disconnected window alone (with a PAINT_EVAL that writes something).
  if (!process.env.PAINT_DISCONNECTED_ONLY) await connected(page, pid, off);
}

async function connected(page, pid, off) {
  const state = await page.run(`document.getElementById('connbtn').click();
    for (let i = 0; i < 250 && document.getElementById('tbstatetxt').textContent !== 'ЗАЩИЩЁН'; i++) await new Promise((r) => setTimeout(r, 100));
    return document.getElementById('tbstatetxt').textContent + ': ' + document.getElementById('connsub').textContent;`);
  if (!state.startsWith('ЗАЩИЩЁН')) throw new Error('not connected: ' + state);
  await sleep(8000);
  // PAINT_PERF: a file for a CPU profile of the web process over the connected window (perf record).
  if (process.env.PAINT_PERF) {
    const { spawn } = await import('node:child_process');
    spawn('perf', ['record', '-F', process.env.PAINT_PERF_HZ || '499', '-g', '-p', String(pid), '-o', process.env.PAINT_PERF, '--', 'sleep', String(seconds)],
      { stdio: 'ignore' });
  }
  const on = await window_(page, pid);
  const per = on.changes ? (on.cpuMs - off.cpuMs) / on.changes : NaN;
  console.log(`connected changes=${on.changes} web_cpu_ms=${on.cpuMs.toFixed(0)} ms_per_change=${per.toFixed(2)} ` +
    `(state ${await page.run("return document.getElementById('tbstatetxt').textContent;")})`);
  // The engine is the program's child: a session's end would leave it running.
  await page.run(`document.getElementById('connbtn').click();
    for (let i = 0; i < 100 && document.getElementById('tbstatetxt').textContent !== 'ОТКЛЮЧЕНО'; i++) await new Promise((r) => setTimeout(r, 100));
    return true;`);
}

const driver = await startDriver();
let page;
try {
  page = await newSession(driver, binary);
  await measure(page);
} finally {
  if (page) await page.end();
  driver.stop();
}
