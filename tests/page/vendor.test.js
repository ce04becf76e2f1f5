// The packaged file set, the vendor files' integrity, and the generator's determinism.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const vm = require('vm');
const crypto = require('crypto');
const { execFileSync } = require('child_process');
const { ROOT, UI } = require('./support');

const VENDOR = path.join(UI, 'vendor');
const FLAGS = ['de', 'fi', 'fr', 'gb', 'nl', 'pl', 'se', 'tr'];

function walk(dir, base = dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((d) => {
    const p = path.join(dir, d.name);
    return d.isDirectory() ? walk(p, base) : ['/' + path.relative(base, p).split(path.sep).join('/')];
  });
}
function loadCatalog() {
  const ctx = {};
  vm.runInNewContext(fs.readFileSync(path.join(UI, 'catalog.js'), 'utf8') + '\nthis.cat = NIVRO_CAT;', ctx);
  return JSON.parse(JSON.stringify(ctx.cat));
}
function fontFaces(css) {
  return [...css.matchAll(/@font-face\s*\{([^}]*)\}/g)].map((m) => {
    const get = (k) => { const r = m[1].match(new RegExp(k + ':\\s*([^;]+);')); return r && r[1].trim(); };
    return { family: get('font-family').replace(/['"]/g, ''), weight: get('font-weight'), display: get('font-display'),
      src: get('src'), range: get('unicode-range') };
  });
}
function jpegInfo(buf) {
  assert.equal(buf.readUInt16BE(0), 0xffd8, 'JPEG start marker');
  const markers = [];
  let size = null;
  for (let i = 2; i < buf.length;) {
    const marker = buf.readUInt16BE(i);
    if (marker === 0xffda) break;
    const len = buf.readUInt16BE(i + 2);
    markers.push(marker);
    if (marker >= 0xffc0 && marker <= 0xffc3) size = [buf.readUInt16BE(i + 7), buf.readUInt16BE(i + 5)];
    i += 2 + len;
  }
  return { size, markers };
}

test('ui/ holds exactly the 93 packaged files', () => {
  const cat = loadCatalog();
  const files = walk(UI).sort();
  const fonts = files.filter((f) => /^\/vendor\/fonts\/[0-9a-f]{10}\.woff2$/.test(f));
  assert.equal(fonts.length, 17);
  const expected = ['/index.html', '/app.css', '/app.js', '/catalog.js',
    '/vendor/fonts.css', '/vendor/tabler.css', '/vendor/flags.css', '/vendor/fonts/tabler-icons.woff2']
    .concat(fonts)
    .concat(FLAGS.map((c) => `/vendor/flags/${c}.svg`))
    .concat(cat.games.concat(cat.apps).map((e) => `/vendor/cat/${e.s}.jpg`));
  assert.equal(expected.length, 93);
  assert.deepEqual(files, expected.sort());
});

test('catalog: 48 games and 12 apps, unique slugs and process names', () => {
  const cat = loadCatalog();
  assert.equal(cat.games.length, 48);
  assert.equal(cat.apps.length, 12);
  const all = cat.games.concat(cat.apps);
  assert.equal(new Set(all.map((e) => e.s)).size, 60);
  const procs = all.flatMap((e) => e.p);
  assert.equal(new Set(procs).size, procs.length);
  for (const e of all) {
    assert.match(e.s, /^[a-z0-9]+$/);
    assert.ok(e.n && e.p.length >= 1, e.s);
  }
  assert.deepEqual(all.slice(0, 3).map((e) => e.s), ['cs2', 'dota2', 'valorant']);
  assert.deepEqual([cat.games[47].s, cat.apps[11].s], ['lineage2', 'whatsapp']);
});

test('text faces: names match their hashes, fonts.css declares the families, weights and subsets', () => {
  const fontDir = path.join(VENDOR, 'fonts');
  for (const f of fs.readdirSync(fontDir)) {
    const bytes = fs.readFileSync(path.join(fontDir, f));
    assert.equal(bytes.subarray(0, 4).toString('latin1'), 'wOF2', f);
    if (f !== 'tabler-icons.woff2') {
      assert.equal(f, crypto.createHash('sha256').update(bytes).digest('hex').slice(0, 10) + '.woff2');
    }
  }
  const faces = fontFaces(fs.readFileSync(path.join(VENDOR, 'fonts.css'), 'utf8'));
  const SUBSET_MARK = { 'cyrillic-ext': 'U+0460-052F', cyrillic: 'U+0400-045F', greek: 'U+0370-0377',
    vietnamese: 'U+1EA0-1EF9', 'latin-ext': 'U+0100-02BA', latin: 'U+0000-00FF' };
  const table = {
    Oswald: { weights: ['400', '500', '600', '700'], subsets: ['cyrillic-ext', 'cyrillic', 'vietnamese', 'latin-ext', 'latin'] },
    Manrope: { weights: ['400', '500', '600', '700', '800'], subsets: Object.keys(SUBSET_MARK) },
    'JetBrains Mono': { weights: ['500', '700', '800'], subsets: Object.keys(SUBSET_MARK) },
  };
  const used = new Set();
  for (const [family, want] of Object.entries(table)) {
    const mine = faces.filter((f) => f.family === family);
    assert.equal(mine.length, want.weights.length * want.subsets.length, family);
    const fileOf = {};
    for (const f of mine) {
      assert.equal(f.display, 'swap');
      const url = f.src.match(/^url\((fonts\/[0-9a-f]{10}\.woff2)\) format\('woff2'\)$/);
      assert.ok(url, f.src);
      assert.ok(fs.existsSync(path.join(VENDOR, url[1])), url[1] + ' resolves');
      const subset = Object.keys(SUBSET_MARK).find((s) => f.range.split(',').includes(SUBSET_MARK[s]));
      assert.ok(want.subsets.includes(subset), `${family} ${f.range}`);
      // One file per subset, shared by every weight.
      assert.equal(fileOf[subset] ??= url[1], url[1]);
      used.add(url[1]);
    }
    for (const w of want.weights) {
      assert.deepEqual(mine.filter((f) => f.weight === w).length, want.subsets.length, `${family} ${w}`);
    }
    assert.equal(Object.keys(fileOf).length, want.subsets.length);
  }
  assert.equal(faces.length, Object.values(table).reduce((n, t) => n + t.weights.length * t.subsets.length, 0));
  assert.equal(used.size, 17, 'every face file is used once per family and subset');
});

test('icon font: small subset, and every icon class the page uses is defined', () => {
  const css = fs.readFileSync(path.join(VENDOR, 'tabler.css'), 'utf8');
  const src = css.match(/src: url\(([^)]+)\) format\("woff2"\)/);
  assert.equal(src[1], 'fonts/tabler-icons.woff2');
  assert.ok(fs.statSync(path.join(VENDOR, src[1])).size < 3072);
  const defined = new Set([...css.matchAll(/\.(ti-[a-z0-9-]+):before/g)].map((m) => m[1]));
  const page = ['index.html', 'app.js'].map((f) => fs.readFileSync(path.join(UI, f), 'utf8')).join('\n');
  const used = new Set([...page.matchAll(/\bti-[a-z0-9-]+/g)].map((m) => m[0]));
  assert.deepEqual([...used].sort(), [...defined].sort());
  assert.equal(defined.size, 12);
});

test('flags: eight 4:3 pictures, each with its class', () => {
  const css = fs.readFileSync(path.join(VENDOR, 'flags.css'), 'utf8');
  assert.match(css, /\.fi \{[^}]*width: 1\.333333em;[^}]*height: 1em;[^}]*background-size: contain;/);
  for (const c of FLAGS) {
    assert.ok(css.includes(`.fi-${c} { background-image: url(flags/${c}.svg); }`), c);
    const svg = fs.readFileSync(path.join(VENDOR, 'flags', c + '.svg'), 'utf8');
    assert.match(svg, /viewBox="0 0 640 480"/, c);
  }
});

test('tile pictures: 360x168 baseline JPEG without metadata', () => {
  for (const f of fs.readdirSync(path.join(VENDOR, 'cat'))) {
    const { size, markers } = jpegInfo(fs.readFileSync(path.join(VENDOR, 'cat', f)));
    assert.deepEqual(size, [360, 168], f);
    assert.ok(!markers.includes(0xffe1) && !markers.includes(0xfffe), f + ' carries no EXIF or comment');
  }
});

test('the generator reproduces the committed vendor files byte for byte', (t) => {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'nivro-vendor-'));
  t.after(() => fs.rmSync(out, { recursive: true, force: true }));
  execFileSync(process.execPath, [path.join(ROOT, 'tools', 'vendor', 'generate.js'), '--out', out], { stdio: 'pipe' });
  for (const [made, committed] of [[path.join(out, 'ui', 'vendor'), VENDOR],
    [path.join(out, 'tools', 'vendor', 'LICENSES'), path.join(ROOT, 'tools', 'vendor', 'LICENSES')]]) {
    const a = walk(made).sort(), b = walk(committed).sort();
    assert.deepEqual(a, b);
    for (const f of a) {
      assert.ok(fs.readFileSync(path.join(made, f)).equals(fs.readFileSync(path.join(committed, f))), f + ' differs');
    }
  }
});
