// A scripted phone that uses a real server's terminals over the end-to-end
// channel. Modes (config.mode):
//   "pair": pairs a new P-256 device key with config.pairing_code and keeps
//     the key in config.key_file; then reconnects as that device, proves its
//     key, creates a login-shell session over logical HTTP, finds it in the
//     session list, and drives a terminal on it over a logical WebSocket
//     (terminal_driver.js): types `echo corvanta-ok` and reads it back.
//   "auth": reconnects with the key of config.key_file and reports how the
//     proof was answered.
//   "bench": as "pair", timing the authenticated reconnect (first byte to the
//     proof's answer), the echo of single keystrokes, and `cat` of
//     config.cat_file (its size in config.cat_bytes) through the terminal.
// Every outcome is printed as one JSON object.
//
// usage: node e2e_phone_terminal.js <config.json>
//   {"mode", "url", "proto" (e2e.proto), "proto_dir", "pin" (hex), "pairing_code", "key_file"}
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const { Connection, T } = require("./e2e_connection");
const { deviceID, proofMessage, sign } = require("./devicepeer/phone");
const loadRoot = require("./httpclient/protoroot");
const { terminalDriver } = require("./wsclient/terminal_driver");

const config = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const WS_BINARY = 2;

async function authenticate(privateKey, id) {
  const c = new Connection(config);
  await c.open();
  const proof = sign(privateKey, proofMessage(c.channel.transcript, id, "auth-1"), "der");
  c.send(1, { type: T.clientAuth, id: "auth-1", authScheme: "device_pop_v1", deviceId: id, proof });
  const authed = await c.next();
  if (!authed.closed && authed.md.status === 200) c.keepAlive();
  return { c, auth: authed.closed ? { closed: authed.closed } : { type: authed.md.type, status: authed.md.status } };
}

// One logical HTTP exchange on its own stream.
async function http(c, streamId, method, path, body) {
  const headers = body ? [{ name: "Content-Type", values: ["application/x-protobuf"] }] : [];
  c.send(streamId, { type: T.httpRequest, id: "http-" + streamId, method, path, headers }, body);
  const response = await c.next();
  if (response.closed) throw new Error("closed during " + method + " " + path + ": " + JSON.stringify(response.closed));
  return { status: response.md.status, body: response.body || Buffer.alloc(0) };
}

async function pair(result) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ec", { namedCurve: "P-256" });
  const spki = publicKey.export({ format: "der", type: "spki" });
  const id = deviceID(spki);
  fs.writeFileSync(config.key_file, privateKey.export({ format: "pem", type: "pkcs8" }), { mode: 0o600 });
  result.device_id = id;

  const pairing = new Connection(config);
  await pairing.open();
  pairing.send(1, { type: T.pairingRequest, id: "pair-1", pairingCode: config.pairing_code,
    devicePublicKey: Buffer.from(spki).toString("base64url"), deviceLabel: "Node phone" });
  const paired = await pairing.next();
  result.pairing = paired.closed ? { closed: paired.closed }
    : { type: paired.md.type, status: paired.md.status, device_id: paired.md.deviceId, code: paired.md.code };
  if (paired.closed || paired.md.status !== 200) return;
  await pairing.ended();

  const started = performance.now();
  const { c, auth } = await authenticate(privateKey, id);
  result.auth_ms = performance.now() - started;
  result.auth = auth;
  if (auth.status !== 200) return;

  const root = loadRoot(config.proto_dir);
  const CreateRequest = root.lookupType("corvanta.wire.SessionCreateRequest");
  const CreateResponse = root.lookupType("corvanta.wire.SessionCreateResponse");
  const SummaryList = root.lookupType("corvanta.wire.SessionSummaryList");
  const created = await http(c, 3, "POST", "/v3/api/sessions",
    Buffer.from(CreateRequest.encode(CreateRequest.create({ backend: "shell" })).finish()));
  result.create_status = created.status;
  if (created.status !== 200 && created.status !== 201) {
    result.create_body = created.body.toString();
    return;
  }
  const sid = CreateResponse.decode(created.body).sid;
  const listed = await http(c, 5, "GET", "/v3/api/sessions");
  result.list_status = listed.status;
  const session = SummaryList.decode(listed.body).sessions.find((s) => s.sid === sid);
  result.listed = Boolean(session);
  if (!session) return;

  const options = { sid, instance: session.backendInstanceId, shell: true };
  if (config.mode === "bench") Object.assign(options, benchHooks(result, () => c.ws.close(1000)));
  const driver = terminalDriver(config.proto_dir, options, {
    send: (buf) => c.send(7, { type: T.wsMessage, id: "ws-1", messageType: WS_BINARY }, buf),
    close: (code) => c.send(7, { type: T.wsClose, id: "ws-1", closeCode: code }),
  });
  c.send(7, { type: T.wsOpen, id: "ws-1", path: "/v3/ws",
    headers: [{ name: "Sec-WebSocket-Protocol", values: ["corvanta.v3"] }] });
  let closed = false;
  for (;;) {
    const m = await c.next();
    if (m.closed) {
      driver.seen.close = m.closed;
      closed = true;
      break;
    }
    if (m.md.type === T.wsMessage) {
      driver.onMessage(m.body);
      if (driver.seen.echoed) break;
    } else if (m.md.type === T.wsClose || m.md.type === T.wsError || m.md.type === T.error) {
      driver.seen.close = { type: m.md.type, code: m.md.closeCode, reason: m.md.closeReason || m.md.code };
      break;
    }
  }
  result.terminal = driver.seen;
  if (!closed) {
    c.ws.close(1000);
    await c.ended();
  }
}

// Keystroke echo and `cat` throughput once the terminal is ready; calls
// `done` at the end.
function benchHooks(result, done) {
  let buffer = "";
  let waiter = null;
  const until = (pred) => new Promise((resolve) => {
    waiter = { pred, resolve };
    check();
  });
  function check() {
    if (waiter && waiter.pred(buffer)) {
      const w = waiter;
      waiter = null;
      w.resolve();
    }
  }
  const onOutput = (text) => {
    buffer += text;
    result.cat_seen = (result.cat_seen || 0) + text.length;
    if (buffer.length > 1 << 16) buffer = buffer.slice(-4096);
    check();
  };
  const onReady = async (input) => {
    input({ text: "echo ready-$((1+1))" });
    input({ key: { key: "enter" } });
    await until((b) => b.includes("ready-2"));
    const samples = [];
    for (let i = 0; i < 300; i++) {
      buffer = "";
      const t = performance.now();
      input({ text: "x" });
      await until((b) => b.includes("x"));
      samples.push(performance.now() - t);
    }
    samples.sort((a, b) => a - b);
    result.echo_p50_ms = samples[Math.floor(samples.length * 0.5)];
    result.echo_p99_ms = samples[Math.floor(samples.length * 0.99)];
    input({ text: "\u0015" });  // clears the typed line
    buffer = "";
    input({ text: "cat " + config.cat_file + "; echo cat-$((1+1))done" });
    input({ key: { key: "enter" } });
    await until((b) => b.includes("cat-") && b.includes("cat ")); // the command line's echo
    result.cat_seen = 0;
    buffer = "";
    const t = performance.now();
    await until((b) => b.includes("cat-2done"));
    result.cat_ms = performance.now() - t;
    result.cat_mb_per_s = config.cat_bytes / 1e6 / (result.cat_ms / 1000);
    result.done = true;
    done();
  };
  return { onReady, onOutput };
}

async function main() {
  const result = {};
  if (config.mode === "auth") {
    const privateKey = crypto.createPrivateKey(fs.readFileSync(config.key_file));
    const spki = crypto.createPublicKey(privateKey).export({ format: "der", type: "spki" });
    const { c, auth } = await authenticate(privateKey, deviceID(spki));
    result.auth = auth;
    if (!auth.closed) {
      c.ws.close(1000);
      await c.ended();
    }
  } else {
    await pair(result);
  }
  delete result.done;
  process.stdout.write(JSON.stringify(result) + "\n");
}

main().then(() => process.exit(0), (err) => {
  process.stderr.write("e2e_phone_terminal: " + (err && err.stack || err) + "\n");
  process.exit(1);
});
