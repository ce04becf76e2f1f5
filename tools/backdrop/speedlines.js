// node tools/backdrop/speedlines.js: prints the data URL of the page's speed lines as one opaque
// 950 x 97 PNG tile, for `.speedbg` in ui/app.css. The tile is what
//   repeating-linear-gradient(115deg, transparent 0 40px, rgba(120,162,232,.03) 40px 41px)
// draws over the page background (#06122E) in a 1120 x 720 window: a 1-px line every 41 px across
// the gradient's direction. 950 px across and 97 px down are whole numbers of periods to within
// 0.01 px, so the tile repeats without a visible seam. Painting a picture is a copy; painting the
// gradient again under every changed text cost the web process most of a frame.
'use strict';
const zlib = require('zlib');

const W = 950, H = 97, PERIOD = 41, LINE = 1;
const BOX = [1120, 720];
const NAVY = [6, 18, 46], TINT = [120, 162, 232], ALPHA = 0.03;
const rad = 115 * Math.PI / 180;
const dir = [Math.sin(rad), -Math.cos(rad)];
// The gradient line runs through the box's centre; its length makes the corners meet its ends.
const len = Math.abs(BOX[0] * dir[0]) + Math.abs(BOX[1] * dir[1]);
const start = [BOX[0] / 2 - dir[0] * len / 2, BOX[1] / 2 - dir[1] * len / 2];
// Blended as a renderer does: 8-bit alpha, the tint premultiplied and rounded, then laid over the navy.
const a8 = Math.round(ALPHA * 255);
const line = NAVY.map((c, i) => Math.round(Math.round(TINT[i] * a8 / 255) + c * (255 - a8) / 255));

const raw = Buffer.alloc((W * 3 + 1) * H);
for (let y = 0; y < H; y++) {
  raw[y * (W * 3 + 1)] = 0;  // no filter
  for (let x = 0; x < W; x++) {
    const t = (x + 0.5 - start[0]) * dir[0] + (y + 0.5 - start[1]) * dir[1];
    const m = ((t % PERIOD) + PERIOD) % PERIOD;
    const c = m >= PERIOD - LINE ? line : NAVY;
    raw.set(c, y * (W * 3 + 1) + 1 + x * 3);
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(W, 0);
ihdr.writeUInt32BE(H, 4);
ihdr[8] = 8;   // bits per sample
ihdr[9] = 2;   // RGB
const png = Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
  chunk('IDAT', zlib.deflateSync(raw, { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
process.stdout.write('data:image/png;base64,' + png.toString('base64') + '\n');
