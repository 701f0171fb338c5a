// One WebSocket to a real /e2e listener with its end-to-end channel (Node's
// own crypto and the "ws" package), for the scripted phones of the tests.
"use strict";

const crypto = require("crypto");
const WebSocket = require("ws");
const { Channel } = require("./e2e_wire");

const KIND_LOGICAL = 1;
const KIND_CONTROL = 2;
const KIND_PING = 3;
const KIND_PONG = 4;
const KIND_FRAGMENT = 5;
// Logical message types.
const T = { clientAuth: 1, pairingRequest: 2, pairingResponse: 3, httpRequest: 7, httpResponse: 9, wsOpen: 11, wsMessage: 12, wsClose: 13, wsError: 14, error: 15 };

// One WebSocket to /e2e with its channel; messages arrive through `next`.
// `config`: {url, proto (path of e2e.proto), pin (hex fingerprint)}.
class Connection {
  constructor(config) {
    this.config = config;
    this.queue = [];
    this.waiters = [];
    this.closed = null;
  }
  async open() {
    const config = this.config;
    this.channel = new Channel({
      proto: config.proto, clientPrivate: crypto.randomBytes(32), clientNonce: crypto.randomBytes(16),
      pin: Buffer.from(config.pin, "hex"), extensions: ["auth_capability_v1", "terminal_ws_capability_v1"], cvrid: "node-phone",
    });
    this.ws = new WebSocket(config.url, ["corvanta.e2e.v2"]);
    this.ws.binaryType = "nodebuffer";
    this.ws.on("message", (data) => this.push({ data }));
    this.ws.on("close", (code, reason) => {
      clearInterval(this.pinger);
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
  // Pings every few seconds, as a phone does once authenticated: the server
  // ends an authenticated connection that stays silent for 12 s, which a slow
  // answer on a loaded machine would otherwise reach.
  keepAlive(ms = 3000) {
    clearInterval(this.pinger);
    this.pinger = setInterval(() => {
      if (this.ws.readyState === WebSocket.OPEN) this.ws.send(this.channel.seal(KIND_PING, 0, Buffer.alloc(0)));
    }, ms);
    this.pinger.unref();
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

module.exports = { Connection, T };
