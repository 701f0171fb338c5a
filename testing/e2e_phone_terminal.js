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
//   "pair-device": only pairs, reporting the device id and the SHA-256 of
//     its public key (what the server's principal for it carries).
//   "compare": with the key of config.key_file, the timing of "bench" (no
//     pairing) config.rounds times through the channel and as many times on
//     config.plain_url, a listener of the same server's internal routes,
//     alternating, after a warm-up round; the same terminal driver and
//     timing on both, so the figures differ by the channel alone.
// Every outcome is printed as one JSON object.
//
// usage: node e2e_phone_terminal.js <config.json>
//   {"mode", "url", "proto" (e2e.proto), "proto_dir", "pin" (hex), "pairing_code", "key_file",
//    "cat_file", "cat_bytes", "rounds", "plain_url"}
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const { Connection, T } = require("./e2e_connection");
const { deviceID, proofMessage, sign } = require("./devicepeer/phone");
const loadRoot = require("./httpclient/protoroot");
const WebSocket = require("ws");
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

// Pairs a new P-256 device key with config.pairing_code, keeping the key in
// config.key_file; the key and device id, or null when refused.
async function pairDevice(result) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ec", { namedCurve: "P-256" });
  const spki = publicKey.export({ format: "der", type: "spki" });
  const id = deviceID(spki);
  fs.writeFileSync(config.key_file, privateKey.export({ format: "pem", type: "pkcs8" }), { mode: 0o600 });
  result.device_id = id;
  result.key_digest = crypto.createHash("sha256").update(spki).digest("hex");

  const pairing = new Connection(config);
  await pairing.open();
  pairing.send(1, { type: T.pairingRequest, id: "pair-1", pairingCode: config.pairing_code,
    devicePublicKey: Buffer.from(spki).toString("base64url"), deviceLabel: "Node phone" });
  const paired = await pairing.next();
  result.pairing = paired.closed ? { closed: paired.closed }
    : { type: paired.md.type, status: paired.md.status, device_id: paired.md.deviceId, code: paired.md.code };
  if (paired.closed || paired.md.status !== 200) return null;
  await pairing.ended();
  return { privateKey, id };
}

function storedDevice() {
  const privateKey = crypto.createPrivateKey(fs.readFileSync(config.key_file));
  const spki = crypto.createPublicKey(privateKey).export({ format: "der", type: "spki" });
  return { privateKey, id: deviceID(spki) };
}

// Creates a login-shell session through `http(method, path, body)` and finds
// it in the session list; the terminal driver's options for it, or null.
async function shellSession(result, http) {
  const root = loadRoot(config.proto_dir);
  const CreateRequest = root.lookupType("corvanta.wire.SessionCreateRequest");
  const CreateResponse = root.lookupType("corvanta.wire.SessionCreateResponse");
  const SummaryList = root.lookupType("corvanta.wire.SessionSummaryList");
  const created = await http("POST", "/v3/api/sessions",
    Buffer.from(CreateRequest.encode(CreateRequest.create({ backend: "shell" })).finish()));
  result.create_status = created.status;
  if (created.status !== 200 && created.status !== 201) {
    result.create_body = created.body.toString();
    return null;
  }
  const sid = CreateResponse.decode(created.body).sid;
  const listed = await http("GET", "/v3/api/sessions");
  result.list_status = listed.status;
  const session = SummaryList.decode(listed.body).sessions.find((s) => s.sid === sid);
  result.listed = Boolean(session);
  if (!session) return null;
  return { sid, instance: session.backendInstanceId, shell: true };
}

// The device's terminal through the end-to-end channel: reconnects as the
// device (timed from the first byte to the proof's answer), creates a shell
// session over logical HTTP and drives its terminal over a logical
// WebSocket; with `bench`, times echo and `cat` instead of one command.
async function channelTerminal(result, { privateKey, id }, bench) {
  const started = performance.now();
  const { c, auth } = await authenticate(privateKey, id);
  result.auth_ms = performance.now() - started;
  result.auth = auth;
  if (auth.status !== 200) return;

  // Time the phone spends in its channel's crypto and encoding.
  const cost = { ms: 0 };
  if (bench) {
    for (const name of ["open", "seal", "encodeLogical", "decodeLogical"]) {
      const f = c.channel[name].bind(c.channel);
      c.channel[name] = (...args) => {
        const t = performance.now();
        try {
          return f(...args);
        } finally {
          cost.ms += performance.now() - t;
        }
      };
    }
  }
  let nextStream = 3;
  const options = await shellSession(result, (method, path, body) => http(c, (nextStream += 2) - 2, method, path, body));
  if (!options) return;
  if (bench) Object.assign(options, benchHooks(result, () => c.ws.close(1000), cost));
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
  if (bench) delete driver.seen.output;  // the last piece of a long output
  if (!closed) {
    c.ws.close(1000);
    await c.ended();
  }
}

// The same terminal work on a plain listener of the same routes
// (config.plain_url, "http://host:port"), with the same driver and timing:
// HTTP and the WebSocket directly, no channel.
async function plainTerminal(result, bench) {
  const options = await shellSession(result, async (method, path, body) => {
    const res = await fetch(config.plain_url + path, { method, body,
      headers: body ? { "Content-Type": "application/x-protobuf" } : {} });
    return { status: res.status, body: Buffer.from(await res.arrayBuffer()) };
  });
  if (!options) return;
  const ws = new WebSocket(config.plain_url.replace(/^http/, "ws") + "/v3/ws", ["corvanta.v3"]);
  ws.binaryType = "nodebuffer";
  const ended = new Promise((resolve) => {
    ws.on("close", (code, reason) => resolve({ code, reason: reason.toString() }));
    ws.on("error", (err) => resolve({ error: err.message }));
  });
  if (bench) Object.assign(options, benchHooks(result, () => ws.close(1000)));
  const driver = terminalDriver(config.proto_dir, options,
    { send: (buf) => ws.send(buf), close: (code) => ws.close(code) });
  ws.on("message", (data) => driver.onMessage(data));
  driver.seen.close = await ended;
  result.terminal = driver.seen;
  if (bench) delete driver.seen.output;  // the last piece of a long output
}

// CPU time used so far, in ms: this process's, and with config.server_pid
// the server process's (from /proc, at the kernel's 10 ms tick).
function cpuNow() {
  const own = process.cpuUsage();
  const cpu = { phone: (own.user + own.system) / 1000 };
  if (config.server_pid) {
    const stat = fs.readFileSync(`/proc/${config.server_pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    cpu.server = (Number(fields[11]) + Number(fields[12])) * 10;  // utime + stime, in 100 Hz ticks
  }
  return cpu;
}

function cpuSince(start, into, prefix, per = 1) {
  const now = cpuNow();
  into[prefix + "_phone_cpu_ms"] = (now.phone - start.phone) / per;
  if (start.server !== undefined) into[prefix + "_server_cpu_ms"] = (now.server - start.server) / per;
}

// Keystroke echo and `cat` throughput once the terminal is ready; calls
// `done` at the end. With `cost` (its `ms` growing with the phone's own
// channel work) the phone's share of each is reported too.
// A run whose terminal shows nothing for 20 s is ended and reported with
// the step it stalled in. A terminal the server recovered (a fresh screen
// after a gap) completes its switch again; that is counted, the run goes on.
function benchHooks(result, done, cost) {
  let buffer = "";
  let waiter = null;
  let step = "opening the terminal";
  let lastOutput = performance.now();
  const watchdog = setInterval(() => {
    if (performance.now() - lastOutput < 20000) return;
    clearInterval(watchdog);
    result.stalled = { step, tail: buffer.slice(-200) };
    done();
  }, 1000);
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
    lastOutput = performance.now();
    buffer += text;
    result.cat_seen = (result.cat_seen || 0) + text.length;
    if (buffer.length > 1 << 16) buffer = buffer.slice(-4096);
    check();
  };
  let ready = false;
  const onReady = async (input) => {
    if (ready) {
      result.recoveries = (result.recoveries || 0) + 1;
      return;
    }
    ready = true;
    lastOutput = performance.now();
    step = "first command";
    input({ text: "echo ready-$((1+1))" });
    input({ key: { key: "enter" } });
    await until((b) => b.includes("ready-2"));
    const samples = [];
    let spent = cost ? cost.ms : 0;
    let cpu = cpuNow();
    for (let i = 0; i < 300; i++) {
      step = "keystroke " + i;
      buffer = "";
      const t = performance.now();
      input({ text: "x" });
      await until((b) => b.includes("x"));
      samples.push(performance.now() - t);
    }
    samples.sort((a, b) => a - b);
    result.echo_p50_ms = samples[Math.floor(samples.length * 0.5)];
    result.echo_p99_ms = samples[Math.floor(samples.length * 0.99)];
    result.echo_samples = samples.map((v) => Math.round(v * 1000) / 1000);
    if (cost) result.echo_phone_ms = (cost.ms - spent) / samples.length;
    cpuSince(cpu, result, "echo", samples.length);
    step = "cat command";
    input({ text: "\u0015" });  // clears the typed line
    buffer = "";
    input({ text: "cat " + config.cat_file + "; echo cat-$((1+1))done" });
    input({ key: { key: "enter" } });
    await until((b) => b.includes("cat-") && b.includes("cat ")); // the command line's echo
    result.cat_seen = 0;
    buffer = "";
    spent = cost ? cost.ms : 0;
    cpu = cpuNow();
    step = "cat";
    const t = performance.now();
    await until((b) => b.includes("cat-2done"));
    result.cat_ms = performance.now() - t;
    cpuSince(cpu, result, "cat");
    if (cost) result.cat_phone_ms = cost.ms - spent;
    result.cat_mb_per_s = config.cat_bytes / 1e6 / (result.cat_ms / 1000);
    result.done = true;
    clearInterval(watchdog);
    done();
  };
  return { onReady, onOutput };
}

// Figures of one timed terminal run.
function figures(r) {
  const f = { echo_p50_ms: r.echo_p50_ms, echo_p99_ms: r.echo_p99_ms, cat_ms: r.cat_ms, cat_seen: r.cat_seen };
  for (const k of ["auth_ms", "echo_phone_ms", "cat_phone_ms", "echo_phone_cpu_ms", "echo_server_cpu_ms",
    "cat_phone_cpu_ms", "cat_server_cpu_ms", "recoveries", "echo_samples"]) {
    if (r[k] !== undefined) f[k] = r[k];
  }
  if (f.cat_ms === undefined) f.failed = r;
  return f;
}

async function main() {
  const result = {};
  if (config.mode === "auth") {
    const { privateKey, id } = storedDevice();
    const { c, auth } = await authenticate(privateKey, id);
    result.auth = auth;
    if (!auth.closed) {
      c.ws.close(1000);
      await c.ended();
    }
  } else if (config.mode === "pair-device") {
    await pairDevice(result);
  } else if (config.mode === "compare") {
    // Alternates the channel and the plain listener, config.rounds times
    // each, with the device of config.key_file, after one round not counted
    // (the first runs of a process pay for compiling the code they use).
    const device = storedDevice();
    result.rounds = [];
    for (let i = -1; i < config.rounds; i++) {
      const round = {};
      for (const path of i % 2 === 0 ? ["channel", "plain"] : ["plain", "channel"]) {
        const r = {};
        if (path === "channel") await channelTerminal(r, device, true);
        else await plainTerminal(r, true);
        round[path] = figures(r);
      }
      if (i >= 0) result.rounds.push(round);
    }
  } else {
    const device = await pairDevice(result);
    if (device) await channelTerminal(result, device, config.mode === "bench");
  }
  delete result.done;
  process.stdout.write(JSON.stringify(result) + "\n");
}

main().then(() => process.exit(0), (err) => {
  process.stderr.write("e2e_phone_terminal: " + (err && err.stack || err) + "\n");
  process.exit(1);
});
