// The client side of one terminal WebSocket (subprotocol corvanta.v3) as a
// state machine over frames, independent of how the frames travel: a plain
// WebSocket (terminal_client.js) or a logical WebSocket of the end-to-end
// channel (the scripted phone). It expects the flow configuration first,
// sends a frame of no known case and expects a control error, opens terminal
// "node-1" on the session, presents the screen it is sent, and closes with
// 1000 once the switch completes. With `shell` it turns credit on and grants
// it as it reads, and once the switch completes types `echo corvanta-ok` and
// Enter and closes when the output holds the command's answer; with
// `onReady` it calls onReady(input) instead of typing, and hands every piece
// of output to `onOutput`.
'use strict';
const loadRoot = require('../httpclient/protoroot');

// `io.send(buffer)` sends one binary message, `io.close(code)` closes.
// Returns { seen, onMessage(buffer) }.
function terminalDriver(protoDir, { sid, instance, shell, onReady, onOutput }, io) {
  const root = loadRoot(protoDir);
  const ClientFrame = root.lookupType('corvanta.wire.ClientFrame');
  const ServerFrame = root.lookupType('corvanta.wire.ServerFrame');
  const seen = { protocol: '', frames: [], close: null };
  let consumedBytes = 0;
  let consumedFrames = 0;
  let expectSeq = 0;
  let live = '';
  let typed = false;

  function send(obj) {
    const body = ClientFrame.encode(ClientFrame.fromObject(obj)).finish();
    io.send(Buffer.concat([Buffer.from([0]), Buffer.from(body)]));
  }

  function onMessage(data) {
    const buf = Buffer.from(data);
    consumedBytes += buf.length - 1;
    consumedFrames += 1;
    if (buf[0] !== 0) throw new Error('flags byte ' + buf[0]);
    const frame = ServerFrame.toObject(ServerFrame.decode(buf.subarray(1)), { longs: Number, enums: String, bytes: String });
    const kind = Object.keys(frame).find((k) => frame[k] !== undefined);
    let label = kind;
    if (kind === 'terminal') {
      const t = frame.terminal;
      label += '/' + Object.keys(t).filter((k) => k !== 'terminalId' && k !== 'generation')[0];
    }
    if (shell) {
      if (!seen.frames.includes(label)) seen.frames.push(label);
      if (seen.frames.includes('flowConfig') && kind !== 'flowConfig') {
        send({ flowUpdate: { consumedBytes, consumedFrames, windowBytes: 1 << 20, windowFrames: 32 } });
      }
    } else {
      seen.frames.push(label);
    }

    if (kind === 'flowConfig') {
      if (shell) send({ flowUpdate: { consumedBytes: 0, consumedFrames: 0, windowBytes: 1 << 20, windowFrames: 32 } });
      send({});  // no case set
    } else if (kind === 'controlError') {
      seen.controlError = frame.controlError.code;
      send({ terminal: { terminalId: 'node-1', generation: 1,
        open: { cols: 80, rows: 24, sid, backend: shell ? 'shell' : 'tmux', backendInstanceId: instance } } });
    } else if (kind === 'terminal' && frame.terminal.output) {
      const out = frame.terminal.output;
      if (out.seq !== ++expectSeq) seen.seqError = 'got ' + out.seq + ' want ' + expectSeq;
      seen.output = Buffer.from(out.data, 'base64').toString();
      if (onOutput && typed) onOutput(seen.output);
      if (typed && !onReady) {
        live += seen.output;
        if (live.includes('corvanta-ok\r\n')) {
          seen.echoed = true;
          io.close(1000);
        }
      }
    } else if (kind === 'terminal' && frame.terminal.screenEnd) {
      const end = frame.terminal.screenEnd;
      send({ terminal: { terminalId: 'node-1', generation: 1,
        screenPresented: { target: end.target, phase: end.phase, finalSeq: end.finalSeq } } });
    } else if (kind === 'terminal' && frame.terminal.switchComplete) {
      seen.activePane = frame.terminal.switchComplete.activeTarget.paneId;
      seen.finalSeq = frame.terminal.switchComplete.finalSeq;
      if (!shell) {
        io.close(1000);
        return;
      }
      typed = true;
      const input = (body) => send({ terminal: { terminalId: 'node-1', generation: 1, input: body } });
      if (onReady) {
        onReady(input);
        return;
      }
      input({ text: 'echo corvanta-ok' });
      input({ key: { key: 'enter' } });
    }
  }

  return { seen, onMessage };
}

module.exports = { terminalDriver };
