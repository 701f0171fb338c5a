// An independent client of the terminal WebSocket for the C++ tests. Usage:
//   node terminal_client.js <proto dir> <url> <session id> <backend instance id> [shell]
// Connects with subprotocol corvanta.v3 and runs the terminal driver
// (terminal_driver.js) over it. Prints one JSON line with what it saw and
// exits 0 (1 on an error).
'use strict';
const WebSocket = require('ws');
const { terminalDriver } = require('./terminal_driver');

const [protoDir, url, sid, instance, mode] = process.argv.slice(2);

const ws = new WebSocket(url, ['corvanta.v3']);
const driver = terminalDriver(protoDir, { sid, instance, shell: mode === 'shell' },
  { send: (buf) => ws.send(buf), close: (code) => ws.close(code) });

ws.on('open', () => {
  driver.seen.protocol = ws.protocol;
});

ws.on('message', (data) => driver.onMessage(data));

ws.on('close', (code, reason) => {
  driver.seen.close = { code, reason: reason.toString() };
  console.log(JSON.stringify(driver.seen));
  process.exit(0);
});

ws.on('error', (err) => {
  console.log(JSON.stringify({ error: String(err) }));
  process.exit(1);
});
