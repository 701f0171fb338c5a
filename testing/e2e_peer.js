// An independent phone for the end-to-end channel: Node's own crypto (X25519,
// HKDF, ChaCha20-Poly1305) and protobufjs, nothing shared with the server's
// code. It builds the client hello, checks the server hello and its
// transcript hash, derives the client's keys, opens the server's frames and
// seals its own.
//
// usage: node e2e_peer.js hello|session <work dir>
//   <work dir>/in.json: {"proto", "client_private", "client_nonce", "pin" (hex),
//                        "extensions", "cvrid", "server_frames" (count),
//                        "client_messages": [{"kind", "stream_id", "plaintext"}]}
//   hello:   writes client_hello.bin
//   session: reads client_hello.bin's inputs again, server_hello.bin and
//            server-<i>.bin; writes out.json and client-<i>.bin
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const path = require("path");
const protobuf = require("protobufjs");

function fail(message) {
  process.stderr.write("e2e_peer: " + message + "\n");
  process.exit(1);
}

const [mode, workDir] = process.argv.slice(2);
if (!workDir || !["hello", "session"].includes(mode)) fail("usage: node e2e_peer.js hello|session <work dir>");
const input = JSON.parse(fs.readFileSync(path.join(workDir, "in.json"), "utf8"));
const hex = (s) => Buffer.from(s, "hex");

const root = protobuf.loadSync(input.proto);
const ClientCaps = root.lookupType("corvanta.wire.E2EClientHelloCapabilities");
const ServerCaps = root.lookupType("corvanta.wire.E2EServerHelloCapabilities");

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
  crypto.createPrivateKey({ key: Buffer.concat([hex("302e020100300506032b656e04220420"), raw]), format: "der", type: "pkcs8" });
const publicKey = (raw) =>
  crypto.createPublicKey({ key: Buffer.concat([hex("302a300506032b656e032100"), raw]), format: "der", type: "spki" });
const rawPublic = (priv) => crypto.createPublicKey(priv).export({ format: "der", type: "spki" }).subarray(-32);

const clientPrivate = privateKey(hex(input.client_private));
const pin = hex(input.pin);

function clientHello() {
  const caps = ClientCaps.encode(ClientCaps.create({ cvrid: input.cvrid, extensions: input.extensions })).finish();
  return Buffer.concat([Buffer.from([2, 0]), rawPublic(clientPrivate), hex(input.client_nonce), pin, u32(caps.length), caps]);
}

const hello = clientHello();
if (mode === "hello") {
  fs.writeFileSync(path.join(workDir, "client_hello.bin"), hello);
  process.exit(0);
}

const sh = fs.readFileSync(path.join(workDir, "server_hello.bin"));
if (sh.length < 150 || sh[0] !== 2 || sh[1] !== 0) fail("malformed server hello");
if (sh.readUInt32BE(146) !== sh.length - 150) fail("server hello length");
const serverStatic = sh.subarray(2, 34);
const serverEphemeral = sh.subarray(34, 66);
const fingerprint = sha256(label("corvanta.e2e.v1 server identity"), serverStatic);
if (!fingerprint.equals(pin) || !fingerprint.equals(sh.subarray(82, 114))) fail("server key does not match the pin");
const transcript = sha256(
  label("corvanta.e2e.v2 transcript"), u32(hello.length), hello,
  u32(sh.length - 32), sh.subarray(0, 114), sh.subarray(146));
if (!transcript.equals(sh.subarray(114, 146))) fail("transcript hash mismatch");

const ee = crypto.diffieHellman({ privateKey: clientPrivate, publicKey: publicKey(serverEphemeral) });
const es = crypto.diffieHellman({ privateKey: clientPrivate, publicKey: publicKey(serverStatic) });
const okm = Buffer.from(crypto.hkdfSync("sha256", Buffer.concat([ee, es]), transcript,
  Buffer.concat([label("corvanta.e2e.v2 key schedule"), pin]), 88));
const keys = { c2s: okm.subarray(0, 32), s2c: okm.subarray(32, 64), c2sNonce: okm.subarray(64, 76), s2cNonce: okm.subarray(76, 88) };

function nonce(base, counter) {
  const n = Buffer.from(base);
  const c = u64(counter);
  for (let i = 0; i < 8; i++) n[4 + i] ^= c[i];
  return n;
}
const header = (kind, direction, streamId, counter) =>
  Buffer.concat([Buffer.from([1, kind, direction]), u64(streamId), u64(counter)]);
const additionalData = (kind, direction, streamId, counter) =>
  Buffer.concat([label("corvanta.e2e.v2"), fingerprint, header(kind, direction, streamId, counter)]);

const out = {
  transcript_hash: transcript.toString("hex"),
  client_to_server_key: keys.c2s.toString("hex"),
  server_to_client_key: keys.s2c.toString("hex"),
  client_to_server_nonce_base: keys.c2sNonce.toString("hex"),
  server_to_client_nonce_base: keys.s2cNonce.toString("hex"),
  server_capabilities: ServerCaps.toObject(ServerCaps.decode(sh.subarray(150)), { defaults: false }),
  server_messages: [],
};

for (let i = 0; i < input.server_frames; i++) {
  const f = fs.readFileSync(path.join(workDir, `server-${i}.bin`));
  if (f.length < 39 || f[0] !== 1 || f[2] !== 1 || f.readUInt32BE(19) !== f.length - 23) fail(`server frame ${i} malformed`);
  const kind = f[1];
  const streamId = f.readBigUInt64BE(3);
  const counter = f.readBigUInt64BE(11);
  if (counter !== BigInt(i)) fail(`server frame ${i} has counter ${counter}`);
  const body = f.subarray(23);
  const decipher = crypto.createDecipheriv("chacha20-poly1305", keys.s2c, nonce(keys.s2cNonce, counter), { authTagLength: 16 });
  decipher.setAAD(additionalData(kind, 1, streamId, counter), { plaintextLength: body.length - 16 });
  decipher.setAuthTag(body.subarray(body.length - 16));
  let plain;
  try {
    plain = Buffer.concat([decipher.update(body.subarray(0, body.length - 16)), decipher.final()]);
  } catch (e) {
    fail(`server frame ${i} does not authenticate`);
  }
  out.server_messages.push({ kind, stream_id: streamId.toString(), plaintext: plain.toString("hex") });
}

input.client_messages.forEach((m, i) => {
  const plain = hex(m.plaintext);
  const cipher = crypto.createCipheriv("chacha20-poly1305", keys.c2s, nonce(keys.c2sNonce, i), { authTagLength: 16 });
  cipher.setAAD(additionalData(m.kind, 0, m.stream_id, i), { plaintextLength: plain.length });
  const body = Buffer.concat([cipher.update(plain), cipher.final(), cipher.getAuthTag()]);
  fs.writeFileSync(path.join(workDir, `client-${i}.bin`),
    Buffer.concat([header(m.kind, 0, m.stream_id, i), u32(body.length), body]));
});

fs.writeFileSync(path.join(workDir, "out.json"), JSON.stringify(out));
