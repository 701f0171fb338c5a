// Decodes pairing renderings independently of the server's code: a QR bitmap
// (binary PGM, given a white border here), an SVG QR code (rasterised from
// its path) or a pairing text. Prints the decoded bytes as hex.
'use strict';
const fs = require('fs');
const jsQR = require('jsqr');

function decodeGrey(width, height, dark, border, scale) {
  const w = (width + 2 * border) * scale;
  const h = (height + 2 * border) * scale;
  const rgba = new Uint8ClampedArray(w * h * 4).fill(255);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      if (!dark(x, y)) continue;
      for (let dy = 0; dy < scale; dy++) {
        for (let dx = 0; dx < scale; dx++) {
          const i = (((y + border) * scale + dy) * w + (x + border) * scale + dx) * 4;
          rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
        }
      }
    }
  }
  const code = jsQR(rgba, w, h, { inversionAttempts: 'dontInvert' });
  if (!code) throw new Error('no QR code found');
  return Buffer.from(code.binaryData);
}

function bitmap(file) {
  const buf = fs.readFileSync(file);
  const header = buf.toString('latin1', 0, 64).match(/^P5\s+(\d+)\s+(\d+)\s+(\d+)\s/);
  if (!header) throw new Error('not a binary PGM');
  const width = Number(header[1]);
  const height = Number(header[2]);
  const pixels = buf.subarray(header[0].length);
  return decodeGrey(width, height, (x, y) => pixels[y * width + x] < 128, 8, 2);
}

function svg(file) {
  const text = fs.readFileSync(file, 'utf8');
  const box = text.match(/viewBox="0 0 (\d+) (\d+)"/);
  const d = text.match(/<path fill="#000000" d="([^"]*)"/);
  if (!box || !d) throw new Error('unexpected SVG');
  const n = Number(box[1]);
  const dark = new Uint8Array(n * n);
  const re = /M(\d+) (\d+)h(\d+)v1h-(\d+)z/gy;
  let m;
  let seen = 0;
  while ((m = re.exec(d[1])) !== null) {
    const [x, y, w, back] = m.slice(1).map(Number);
    if (w !== back) throw new Error('open path fragment');
    for (let i = 0; i < w; i++) dark[y * n + x + i] = 1;
    seen = re.lastIndex;
  }
  if (seen !== d[1].length) throw new Error('unparsed path text at ' + seen);
  return decodeGrey(n, n, (x, y) => dark[y * n + x] === 1, 0, 4);
}

function pairingText(file) {
  const text = fs.readFileSync(file, 'utf8');
  if (!text.startsWith('cvpair:')) throw new Error('missing prefix');
  return Buffer.from(text.slice('cvpair:'.length), 'base64url');
}

const [mode, file] = process.argv.slice(2);
const decoders = { bitmap, svg, text: pairingText };
process.stdout.write(decoders[mode](file).toString('hex'));
