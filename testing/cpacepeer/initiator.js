// The phone's side of the pairing exchange (the initiator), written on
// Node's own crypto and BigInt field arithmetic, independently of the
// server's code.
//
//   node initiator.js start <count> <state.json> [given.json]   prints the requests as JSON;
//       given.json holds, per case, fields to use instead of random ones
//   node initiator.js finish <state.json> <responses.json>   prints the results
'use strict';
const crypto = require('crypto');
const fs = require('fs');

const P = (1n << 255n) - 19n;
const A = 486662n;

function lv(...parts) {
  const out = [];
  for (const part of parts) {
    const b = Buffer.from(part);
    let n = b.length;
    do {
      let byte = n & 0x7f;
      n >>>= 7;
      if (n !== 0) byte |= 0x80;
      out.push(Buffer.from([byte]));
    } while (n !== 0);
    out.push(b);
  }
  return Buffer.concat(out);
}

function modp(x) { return ((x % P) + P) % P; }
function pow(b, e) {
  let r = 1n;
  b = modp(b);
  while (e > 0n) {
    if (e & 1n) r = (r * b) % P;
    b = (b * b) % P;
    e >>= 1n;
  }
  return r;
}
function decodeLE(buf) {
  let x = 0n;
  for (let i = buf.length - 1; i >= 0; i--) x = (x << 8n) | BigInt(buf[i]);
  return x;
}
function encodeLE(x) {
  const out = Buffer.alloc(32);
  for (let i = 0; i < 32; i++) { out[i] = Number(x & 0xffn); x >>= 8n; }
  return out;
}

function generator(prs, ci, sid) {
  const prsField = lv(prs);
  const pad = Math.max(0, 118 - prsField.length);
  const gen = lv(Buffer.from('CPace255'), prs, Buffer.alloc(pad), ci, sid);
  const h = crypto.createHash('sha512').update(gen).digest().subarray(0, 32);
  const u = Buffer.from(h);
  u[31] &= 0x7f;
  const r = modp(decodeLE(u));
  const d = modp(-A * pow(1n + 2n * r * r, P - 2n));
  const v = modp(d * d * d + A * d * d + d);
  const e = pow(v, (P - 1n) / 2n);
  const square = v === 0n || e === 1n;
  return encodeLE(square ? d : modp(-d - A));
}

function x25519(scalar, point) {
  const privateKey = crypto.createPrivateKey({
    key: Buffer.concat([Buffer.from('302e020100300506032b656e04220420', 'hex'), scalar]), format: 'der', type: 'pkcs8' });
  const publicKey = crypto.createPublicKey({
    key: Buffer.concat([Buffer.from('302a300506032b656e032100', 'hex'), point]), format: 'der', type: 'spki' });
  return crypto.diffieHellman({ privateKey, publicKey });
}

function hkdf(ikm, salt, info, len) {
  return Buffer.from(crypto.hkdfSync('sha512', ikm, salt, Buffer.from(info), len));
}

function randomText(n) {
  const alphabet = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
  let s = '';
  for (const b of crypto.randomBytes(n)) s += alphabet[b % alphabet.length];
  return s;
}

function start(count, stateFile, givenFile) {
  const given = givenFile ? JSON.parse(fs.readFileSync(givenFile, 'utf8')) : [];
  const cases = [];
  for (let i = 0; i < count; i++) {
    const c = {
      password: randomText(4),
      site: ['eu', 'us', 'ap-south'][i % 3],
      lookup_code: randomText(6 + (i % 5)),
      session_id: 'ps_' + crypto.randomBytes(8).toString('hex'),
      attempt_id: 'pa_' + crypto.randomBytes(6).toString('hex'),
      claimant_account_id: 'acct_' + randomText(3 + (i % 9)),
      registration_fingerprint: 'sha256:' + crypto.randomBytes(32).toString('hex'),
      nonce: crypto.randomBytes(16).toString('hex'),
      scalar: crypto.randomBytes(32).toString('hex'),
    };
    Object.assign(c, given[i] || {});
    // Every fourth case the host is given a password one character off.
    c.host_password = i % 4 === 3 ? (c.password[0] === 'A' ? 'B' : 'A') + c.password.slice(1) : c.password;
    const ci = lv(Buffer.from('corvanta relay pairing v1'), Buffer.from(c.site), Buffer.from(c.lookup_code));
    const g = generator(Buffer.from(c.password), ci, Buffer.from(c.nonce, 'hex'));
    c.ya = x25519(Buffer.from(c.scalar, 'hex'), g).toString('hex');
    cases.push(c);
  }
  fs.writeFileSync(stateFile, JSON.stringify(cases));
  process.stdout.write(JSON.stringify(cases.map(({ scalar, ...rest }) => rest)));
}

function finish(stateFile, responsesFile) {
  const cases = JSON.parse(fs.readFileSync(stateFile, 'utf8'));
  const responses = JSON.parse(fs.readFileSync(responsesFile, 'utf8'));
  const results = cases.map((c, i) => {
    const r = responses[i];
    const sid = Buffer.from(c.nonce, 'hex');
    const ya = Buffer.from(c.ya, 'hex');
    const yb = Buffer.from(r.yb, 'hex');
    const k = x25519(Buffer.from(c.scalar, 'hex'), yb);
    const ada = lv(Buffer.from(c.session_id), Buffer.from(c.attempt_id), Buffer.from(c.claimant_account_id));
    const adb = lv(Buffer.from(c.registration_fingerprint));
    const isk = crypto.createHash('sha512')
      .update(Buffer.concat([lv(Buffer.from('CPace255_ISK'), sid, k), lv(ya, ada), lv(yb, adb)])).digest();
    const macKey = crypto.createHash('sha512').update(Buffer.concat([Buffer.from('CPaceMac'), sid, isk])).digest();
    const ta = crypto.createHmac('sha512', macKey).update(lv(ya, ada)).digest();
    const tb = crypto.createHmac('sha512', macKey).update(lv(yb, adb)).digest();
    const sas = (hkdf(isk, sid, 'corvanta relay pairing v1 sas', 8).readBigUInt64BE() % 1000000n)
      .toString().padStart(6, '0');
    let opened = null;
    try {
      const sealed = Buffer.from(r.sealed, 'hex');
      const key = hkdf(isk, sid, 'corvanta relay pairing v1 sealed payload key', 32);
      const d = crypto.createDecipheriv('chacha20-poly1305', key, Buffer.alloc(12), { authTagLength: 16 });
      d.setAuthTag(sealed.subarray(sealed.length - 16));
      opened = Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]).toString('hex');
    } catch (e) {
      opened = null;
    }
    return {
      tb_ok: crypto.timingSafeEqual(tb, Buffer.from(r.confirm_tag, 'hex')),
      ta: ta.toString('hex'),
      sas,
      opened,
    };
  });
  process.stdout.write(JSON.stringify(results));
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'start') start(Number(args[0]), args[1], args[2]);
else if (mode === 'finish') finish(args[0], args[1]);
else throw new Error('unknown mode ' + mode);
