#!/usr/bin/env node
// Page start benchmark: loads the page N times (default 10) in Debian's Chromium, each in a fresh
// browser context with nothing cached, and prints the medians:
//   first contentful paint, end of the start sequence (the routes view filled, the last step of
//   the start), bytes transferred until 'load', and the page's own script time for the whole load.
// Usage: node tests/bench/page/bench.js [runs] [--json]
'use strict';
const path = require('path');
const { startServer, launch } = require(path.join(__dirname, '..', '..', 'page', 'support'));

const runs = parseInt(process.argv.find((a) => /^\d+$/.test(a)) || '10', 10);
const asJson = process.argv.includes('--json');

function median(xs) {
  const s = xs.slice().sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

// Notes the moment the routes view gets its first row: the start's one asynchronous step.
function watchStart() {
  new MutationObserver((_, obs) => {
    const box = document.getElementById('routes');
    if (box && box.firstChild) {
      window.__startEnd = performance.now();
      obs.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
}

async function once(browser, base) {
  const context = await browser.newContext({ viewport: { width: 1120, height: 720 } });
  const page = await context.newPage();
  await page.addInitScript(watchStart);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  await page.goto(base, { waitUntil: 'load' });
  await page.waitForFunction(() => window.__startEnd !== undefined &&
    performance.getEntriesByName('first-contentful-paint').length > 0);
  const figures = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const res = performance.getEntriesByType('resource');
    return {
      fcp: performance.getEntriesByName('first-contentful-paint')[0].startTime,
      startEnd: window.__startEnd,
      bytes: nav.transferSize + res.reduce((n, r) => n + r.transferSize, 0),
      files: 1 + res.length,
    };
  });
  const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  figures.script = metrics.ScriptDuration * 1000;
  await context.close();
  return figures;
}

(async () => {
  const server = await startServer();
  const chromium = await launch();
  try {
    await once(chromium.browser, server.base); // warm-up: browser process start, not counted
    const all = [];
    for (let i = 0; i < runs; i++) all.push(await once(chromium.browser, server.base));
    const out = {
      runs,
      fcpMs: median(all.map((f) => f.fcp)),
      startEndMs: median(all.map((f) => f.startEnd)),
      transferredBytes: median(all.map((f) => f.bytes)),
      files: median(all.map((f) => f.files)),
      scriptMs: median(all.map((f) => f.script)),
      scriptMsMax: Math.max(...all.map((f) => f.script)),
    };
    if (asJson) {
      console.log(JSON.stringify(out));
    } else {
      console.log(`page start, median of ${runs} loads in Chromium`);
      console.log(`  first contentful paint   ${out.fcpMs.toFixed(1)} ms`);
      console.log(`  end of start sequence    ${out.startEndMs.toFixed(1)} ms`);
      console.log(`  transferred              ${out.transferredBytes} bytes in ${out.files} files`);
      console.log(`  page script time         ${out.scriptMs.toFixed(1)} ms (max ${out.scriptMsMax.toFixed(1)} ms; goal < 20 ms)`);
    }
  } finally {
    await chromium.close();
    await server.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
