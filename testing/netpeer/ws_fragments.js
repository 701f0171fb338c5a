// An independent WebSocket server for the C++ streaming reader tests. Usage:
//   node ws_fragments.js
// Listens on a free loopback port and prints {"port": N}; to the one client
// it sends a text message in fragments, holding the last one back until the
// client sends "more" (a ping goes out in between), then a binary message of
// 3 fragments. When the client closes it prints {"code": C} and exits.
'use strict';
const { WebSocketServer } = require('ws');

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
wss.on('listening', () => console.log(JSON.stringify({ port: wss.address().port })));
wss.on('connection', (ws) => {
  ws.send('first fragment, ', { fin: false });
  ws.send('second, ', { fin: false });
  ws.on('message', (data) => {
    if (data.toString() !== 'more') return;
    ws.ping(Buffer.from('between'));
    ws.send('last', { fin: true });
    ws.send(Buffer.alloc(70000, 1), { binary: true, fin: false });
    ws.send(Buffer.alloc(5, 2), { binary: true, fin: false });
    ws.send(Buffer.alloc(0), { binary: true, fin: true });
  });
  ws.on('close', (code) => {
    console.log(JSON.stringify({ code }));
    process.exit(0);
  });
});
