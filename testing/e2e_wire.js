// The phone's side of the end-to-end channel's wire, on Node's own crypto
// (X25519, HKDF, ChaCha20-Poly1305) and protobufjs, nothing shared with the
// server's code: client hellos, the check of the server hello and its
// transcript hash, the key schedule, and sealing and opening frames.
"use strict";

const crypto = require("crypto");
const protobuf = require("protobufjs");

function u16(n) {
  const b = Buffer.alloc(2);
  b.writeUInt16BE(n);
  return b;
}
function u32(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n);
  return b;
}
function u64(n) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(n));
  return b;
}
const label = (text) => Buffer.concat([u16(Buffer.byteLength(text)), Buffer.from(text)]);
const sha256 = (...parts) => crypto.createHash("sha256").update(Buffer.concat(parts)).digest();

// Raw X25519 keys in the DER wrappers Node imports.
const privateKey = (raw) =>
  crypto.createPrivateKey({ key: Buffer.concat([Buffer.from("302e020100300506032b656e04220420", "hex"), raw]), format: "der", type: "pkcs8" });
const publicKey = (raw) =>
  crypto.createPublicKey({ key: Buffer.concat([Buffer.from("302a300506032b656e032100", "hex"), raw]), format: "der", type: "spki" });
const rawPublic = (priv) => crypto.createPublicKey(priv).export({ format: "der", type: "spki" }).subarray(-32);

function nonce(base, counter) {
  const n = Buffer.from(base);
  const c = u64(counter);
  for (let i = 0; i < 8; i++) n[4 + i] ^= c[i];
  return n;
}
const frameHeader = (kind, direction, streamId, counter) =>
  Buffer.concat([Buffer.from([1, kind, direction]), u64(streamId), u64(counter)]);

// One channel from the phone's side. `clientPrivate` is a raw 32-byte
// X25519 key, `clientNonce` 16 bytes, `pin` the server's 32-byte fingerprint.
class Channel {
  constructor({ proto, clientPrivate, clientNonce, pin, extensions, cvrid }) {
    const root = protobuf.loadSync(proto);
    this.ClientCaps = root.lookupType("corvanta.wire.E2EClientHelloCapabilities");
    this.ServerCaps = root.lookupType("corvanta.wire.E2EServerHelloCapabilities");
    this.Metadata = root.lookupType("corvanta.wire.E2ELogicalMetadata");
    this.clientPrivate = privateKey(clientPrivate);
    this.clientNonce = clientNonce;
    this.pin = pin;
    this.extensions = extensions;
    this.cvrid = cvrid;
    this.sendNext = 0;
    this.receiveNext = 0;
  }

  hello() {
    const caps = this.ClientCaps.encode(this.ClientCaps.create({ cvrid: this.cvrid, extensions: this.extensions })).finish();
    this.clientHello = Buffer.concat([Buffer.from([2, 0]), rawPublic(this.clientPrivate), this.clientNonce, this.pin, u32(caps.length), caps]);
    return this.clientHello;
  }

  // Checks the server hello against the pin and the transcript, then derives the keys.
  finish(sh) {
    if (sh.length < 150 || sh[0] !== 2 || sh[1] !== 0) throw new Error("malformed server hello");
    if (sh.readUInt32BE(146) !== sh.length - 150) throw new Error("server hello length");
    const serverStatic = sh.subarray(2, 34);
    const serverEphemeral = sh.subarray(34, 66);
    this.fingerprint = sha256(label("corvanta.e2e.v1 server identity"), serverStatic);
    if (!this.fingerprint.equals(this.pin) || !this.fingerprint.equals(sh.subarray(82, 114))) {
      throw new Error("server key does not match the pin");
    }
    const hello = this.clientHello;
    this.transcript = sha256(label("corvanta.e2e.v2 transcript"), u32(hello.length), hello,
      u32(sh.length - 32), sh.subarray(0, 114), sh.subarray(146));
    if (!this.transcript.equals(sh.subarray(114, 146))) throw new Error("transcript hash mismatch");
    const ee = crypto.diffieHellman({ privateKey: this.clientPrivate, publicKey: publicKey(serverEphemeral) });
    const es = crypto.diffieHellman({ privateKey: this.clientPrivate, publicKey: publicKey(serverStatic) });
    const okm = Buffer.from(crypto.hkdfSync("sha256", Buffer.concat([ee, es]), this.transcript,
      Buffer.concat([label("corvanta.e2e.v2 key schedule"), this.pin]), 88));
    this.keys = { c2s: okm.subarray(0, 32), s2c: okm.subarray(32, 64), c2sNonce: okm.subarray(64, 76), s2cNonce: okm.subarray(76, 88) };
    this.serverCapabilities = this.ServerCaps.toObject(this.ServerCaps.decode(sh.subarray(150)), { defaults: false });
  }

  additionalData(kind, direction, streamId, counter) {
    return Buffer.concat([label("corvanta.e2e.v2"), this.fingerprint, frameHeader(kind, direction, streamId, counter)]);
  }

  // The next client-to-server frame.
  seal(kind, streamId, plain) {
    const counter = this.sendNext++;
    const cipher = crypto.createCipheriv("chacha20-poly1305", this.keys.c2s, nonce(this.keys.c2sNonce, counter), { authTagLength: 16 });
    cipher.setAAD(this.additionalData(kind, 0, streamId, counter), { plaintextLength: plain.length });
    const body = Buffer.concat([cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
    return Buffer.concat([frameHeader(kind, 0, streamId, counter), u32(body.length), body]);
  }

  // Opens the next server-to-client frame: {kind, streamId, plaintext}.
  open(f) {
    if (f.length < 39 || f[0] !== 1 || f[2] !== 1 || f.readUInt32BE(19) !== f.length - 23) throw new Error("server frame malformed");
    const kind = f[1];
    const streamId = f.readBigUInt64BE(3);
    const counter = f.readBigUInt64BE(11);
    if (counter !== BigInt(this.receiveNext)) throw new Error(`server frame has counter ${counter}, want ${this.receiveNext}`);
    this.receiveNext++;
    const body = f.subarray(23);
    const decipher = crypto.createDecipheriv("chacha20-poly1305", this.keys.s2c, nonce(this.keys.s2cNonce, counter), { authTagLength: 16 });
    decipher.setAAD(this.additionalData(kind, 1, streamId, counter), { plaintextLength: body.length - 16 });
    decipher.setAuthTag(body.subarray(body.length - 16));
    const plaintext = Buffer.concat([decipher.update(body.subarray(0, body.length - 16)), decipher.final()]);
    return { kind, streamId, plaintext };
  }

  // A logical container: a zero byte, the metadata's length, the metadata, then the body when present.
  encodeLogical(fields, body) {
    const md = this.Metadata.encode(this.Metadata.create({ ...fields, bodyPresent: body !== undefined })).finish();
    return Buffer.concat([Buffer.from([0]), u32(md.length), md, body === undefined ? Buffer.alloc(0) : Buffer.from(body)]);
  }
  decodeLogical(c) {
    if (c.length < 5 || c[0] !== 0) throw new Error("malformed logical container");
    const m = c.readUInt32BE(1);
    if (m > c.length - 5) throw new Error("logical metadata length");
    const md = this.Metadata.toObject(this.Metadata.decode(c.subarray(5, 5 + m)), { defaults: true, enums: Number });
    return { md, body: md.bodyPresent ? c.subarray(5 + m) : undefined };
  }
}

module.exports = { Channel, label, sha256, u32, privateKey, publicKey, rawPublic, nonce, frameHeader };
