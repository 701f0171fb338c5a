// An independent WebSocket client for the C++ server tests. Usage:
//   node ws_client.js <url> <subprotocol>
// Sends binary messages of several sizes and expects each echoed, answers the
// server's ping, pings the server, then closes with 4000 "node done". Prints
// one JSON line with what it saw and exits 0 (1 on an error).
'use strict';
const WebSocket = require('ws');

const [url, protocol] = process.argv.slice(2);
const sizes = [1, 1000, 70000];
const seen = { protocol: '', echoes: [], serverPing: '', pong: '', close: null };
let i = 0;

const ws = new WebSocket(url, [protocol]);
const payload = (n) => Buffer.alloc(sizes[n], n + 1);
const next = () => (i < sizes.length ? ws.send(payload(i)) : ws.ping(Buffer.from('node-ping')));

ws.on('open', () => {
  seen.protocol = ws.protocol;
  next();
});
ws.on('message', (data, isBinary) => {
  seen.echoes.push({ binary: isBinary, length: data.length, same: Buffer.from(data).equals(payload(i)) });
  i++;
  next();
});
ws.on('ping', (data) => {
  seen.serverPing = data.toString();
});
ws.on('pong', (data) => {
  seen.pong = data.toString();
  ws.close(4000, 'node done');
});
ws.on('close', (code, reason) => {
  seen.close = { code, reason: reason.toString() };
  console.log(JSON.stringify(seen));
  process.exit(0);
});
ws.on('error', (err) => {
  console.log(JSON.stringify({ error: String(err) }));
  process.exit(1);
});
