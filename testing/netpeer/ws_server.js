// An independent WebSocket server for the C++ client tests. Usage:
//   node ws_server.js
// Listens on a free loopback port and prints {"port": N}; accepts one client
// that asks for "corvanta.v3", echoes its messages, pings it once, and when the
// client closes prints one JSON line with the close code and reason, the
// pings it received and the pong it got, then exits.
'use strict';
const { WebSocketServer } = require('ws');

const wss = new WebSocketServer({
  host: '127.0.0.1',
  port: 0,
  handleProtocols: (protocols) => (protocols.has('corvanta.v3') ? 'corvanta.v3' : false),
});
wss.on('listening', () => console.log(JSON.stringify({ port: wss.address().port })));
wss.on('connection', (ws) => {
  const seen = { protocol: ws.protocol, pings: [], pong: '' };
  ws.ping(Buffer.from('node-ping'));
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  ws.on('ping', (data) => seen.pings.push(data.toString()));
  ws.on('pong', (data) => {
    seen.pong = data.toString();
  });
  ws.on('close', (code, reason) => {
    console.log(JSON.stringify({ ...seen, code, reason: reason.toString() }));
    process.exit(0);
  });
});
