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
const { Connection, T } = require("./e2e_connection");
const { deviceID, proofMessage, sign } = require("./devicepeer/phone");

const config = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));

async function main() {
  const result = {};
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ec", { namedCurve: "P-256" });
  const spki = publicKey.export({ format: "der", type: "spki" });
  const id = deviceID(spki);

  // Pairing: the session ends with the outer close.
  const pairing = new Connection(config);
  await pairing.open();
  result.protocol = pairing.protocol;
  pairing.send(1, { type: T.pairingRequest, id: "pair-1", pairingCode: config.pairing_code,
    devicePublicKey: Buffer.from(spki).toString("base64url"), deviceLabel: "Node phone" });
  const paired = await pairing.next();
  result.pairing = { type: paired.md && paired.md.type, status: paired.md && paired.md.status, device_id: paired.md && paired.md.deviceId, expected_id: id };
  result.pairing_close = await pairing.ended();

  // The device proves its key over this connection's transcript hash.
  const c = new Connection(config);
  await c.open();
  const proof = sign(privateKey, proofMessage(c.channel.transcript, id, "auth-1"), "der");
  c.send(1, { type: T.clientAuth, id: "auth-1", authScheme: "device_pop_v1", deviceId: id, proof });
  const authed = await c.next();
  result.auth = { type: authed.md && authed.md.type, status: authed.md && authed.md.status };
  if (!authed.closed && authed.md.status === 200) c.keepAlive();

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
