// A scripted phone against a real /e2e listener, on Node's own crypto and
// the "ws" package: it pairs a new P-256 device key with a pairing code, then
// reconnects as that device, proves its key over the channel binding, makes
// a logical HTTP request and opens a logical WebSocket that it sends one
// message on. Every step's outcome is printed as one JSON object.
//
// usage: node e2e_phone_client.js <config.json>
//   {"url", "proto", "pin" (hex), "pairing_code", "http_path", "ws_path", "ws_message"}
"use strict";

const crypto = require("crypto");
const fs = require("fs");
const WebSocket = require("ws");
const { Channel } = require("./e2e_wire");
const { deviceID, proofMessage, sign } = require("./devicepeer/phone");

const KIND_LOGICAL = 1;
const KIND_CONTROL = 2;
const KIND_PING = 3;
const KIND_PONG = 4;
const KIND_FRAGMENT = 5;
const T = { clientAuth: 1, pairingRequest: 2, pairingResponse: 3, httpRequest: 7, httpResponse: 9, wsOpen: 11, wsMessage: 12, wsClose: 13, wsError: 14, error: 15 };

const config = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));

// One WebSocket to /e2e with its channel; messages arrive through `next`.
class Connection {
  constructor() {
    this.queue = [];
    this.waiters = [];
    this.closed = null;
  }
  async open() {
    this.channel = new Channel({
      proto: config.proto, clientPrivate: crypto.randomBytes(32), clientNonce: crypto.randomBytes(16),
      pin: Buffer.from(config.pin, "hex"), extensions: ["auth_capability_v1", "terminal_ws_capability_v1"], cvrid: "node-phone",
    });
    this.ws = new WebSocket(config.url, ["corvanta.e2e.v2"]);
    this.ws.binaryType = "nodebuffer";
    this.ws.on("message", (data) => this.push({ data }));
    this.ws.on("close", (code, reason) => {
      this.closed = { code, reason: reason.toString() };
      this.push({ closed: this.closed });
    });
    this.ws.on("error", (err) => this.push({ error: err.message }));
    await new Promise((resolve, reject) => {
      this.ws.once("open", resolve);
      this.ws.once("error", reject);
    });
    this.protocol = this.ws.protocol;
    this.ws.send(this.channel.hello());
    const hello = await this.raw();
    if (!hello.data) throw new Error("no server hello: " + JSON.stringify(hello));
    this.channel.finish(hello.data);
  }
  push(item) {
    const w = this.waiters.shift();
    if (w) w(item);
    else this.queue.push(item);
  }
  raw() {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    return new Promise((resolve) => this.waiters.push(resolve));
  }
  send(streamId, fields, body) {
    this.ws.send(this.channel.seal(KIND_LOGICAL, streamId, this.channel.encodeLogical(fields, body)));
  }
  // The next logical message (fragments gathered, pings answered), or {closed}.
  async next() {
    let gathered = [];
    for (;;) {
      const item = await this.raw();
      if (!item.data) return item;
      const f = this.channel.open(item.data);
      if (f.kind === KIND_PING) {
        this.ws.send(this.channel.seal(KIND_PONG, f.streamId, f.plaintext));
        continue;
      }
      if (f.kind === KIND_PONG) continue;
      if (f.kind === KIND_FRAGMENT) {
        gathered.push(f.plaintext);
        continue;
      }
      if (f.kind !== KIND_LOGICAL && f.kind !== KIND_CONTROL) continue;
      const { md, body } = this.channel.decodeLogical(Buffer.concat([...gathered, f.plaintext]));
      gathered = [];
      return { md, body, streamId: Number(f.streamId) };
    }
  }
  // Waits for the end of the connection.
  async ended() {
    for (;;) {
      const m = await this.next();
      if (m.closed) return m.closed;
    }
  }
}

async function main() {
  const result = {};
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ec", { namedCurve: "P-256" });
  const spki = publicKey.export({ format: "der", type: "spki" });
  const id = deviceID(spki);

  // Pairing: the session ends with the outer close.
  const pairing = new Connection();
  await pairing.open();
  result.protocol = pairing.protocol;
  pairing.send(1, { type: T.pairingRequest, id: "pair-1", pairingCode: config.pairing_code,
    devicePublicKey: Buffer.from(spki).toString("base64url"), deviceLabel: "Node phone" });
  const paired = await pairing.next();
  result.pairing = { type: paired.md && paired.md.type, status: paired.md && paired.md.status, device_id: paired.md && paired.md.deviceId, expected_id: id };
  result.pairing_close = await pairing.ended();

  // The device proves its key over this connection's transcript hash.
  const c = new Connection();
  await c.open();
  const proof = sign(privateKey, proofMessage(c.channel.transcript, id, "auth-1"), "der");
  c.send(1, { type: T.clientAuth, id: "auth-1", authScheme: "device_pop_v1", deviceId: id, proof });
  const authed = await c.next();
  result.auth = { type: authed.md && authed.md.type, status: authed.md && authed.md.status };

  c.send(3, { type: T.httpRequest, id: "http-1", method: "GET", path: config.http_path });
  const response = await c.next();
  result.http = { type: response.md && response.md.type, status: response.md && response.md.status,
    body: response.body === undefined ? null : response.body.toString() };

  c.send(5, { type: T.wsOpen, id: "ws-1", path: config.ws_path });
  c.send(5, { type: T.wsMessage, id: "ws-1", messageType: 1 }, Buffer.from(config.ws_message));
  const echoed = await c.next();
  result.ws = { type: echoed.md && echoed.md.type, message_type: echoed.md && echoed.md.messageType,
    body: echoed.body === undefined ? null : echoed.body.toString() };
  c.send(5, { type: T.wsClose, id: "ws-1", closeCode: 1000 });
  c.ws.close(1000);
  result.close = await c.ended();
  process.stdout.write(JSON.stringify(result) + "\n");
}

main().then(() => process.exit(0), (err) => {
  process.stderr.write("e2e_phone_client: " + (err && err.stack || err) + "\n");
  process.exit(1);
});
