// An independent client of the session routes for the C++ tests. Usage:
//   node sessions_client.js <proto dir> <base url>
//   node sessions_client.js <proto dir> <base url> stream <path>
// Lists sessions, creates "node-made", lists again, deletes it with the
// scope the list gave, lists once more, and asks twice for errors (without a
// principal, and with a bad scope). Decodes every answer and every
// ErrorResponse itself and prints one JSON line with what it saw. With
// "stream" it reads a delimited response of ErrorResponse messages from
// <path> and reports how many whole frames it decoded.
'use strict';
const http = require('node:http');
const protobuf = require('protobufjs');
const loadRoot = require('./protoroot');

const [protoDir, baseURL, mode, streamPath] = process.argv.slice(2);

const root = loadRoot(protoDir);
const SessionSummaryList = root.lookupType('corvanta.wire.SessionSummaryList');
const SessionCreateRequest = root.lookupType('corvanta.wire.SessionCreateRequest');
const SessionCreateResponse = root.lookupType('corvanta.wire.SessionCreateResponse');
const ErrorResponse = root.lookupType('corvanta.wire.ErrorResponse');
const ErrorCode = root.lookupEnum('corvanta.wire.ErrorCode');

function request(method, target, body, principal = 'device') {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (principal) headers['X-Test-Principal'] = principal;
    if (body) headers['Content-Type'] = 'application/x-protobuf';
    const req = http.request(baseURL + target, { method, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () =>
        resolve({ status: res.statusCode, type: res.headers['content-type'], body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

function decodeError(res) {
  const e = ErrorResponse.decode(res.body);
  return { status: res.status, error: e.error, code: ErrorCode.valuesById[e.code] };
}

async function names() {
  const res = await request('GET', '/v3/api/sessions');
  if (res.status !== 200 || res.type !== 'application/x-protobuf') throw new Error(`list: ${res.status}`);
  return SessionSummaryList.decode(res.body).sessions;
}

async function main() {
  const seen = {};
  seen.before = (await names()).map((s) => s.name).sort();
  const body = SessionCreateRequest.encode(SessionCreateRequest.create({ name: 'node-made' })).finish();
  const made = await request('POST', '/v3/api/sessions', body);
  seen.createStatus = made.status;
  const created = SessionCreateResponse.decode(made.body);
  seen.created = created.name;
  const during = await names();
  seen.during = during.map((s) => s.name).sort();
  const mine = during.find((s) => s.sid === created.sid);
  const scope = `?backend=${encodeURIComponent(mine.backend)}&backend_instance_id=${encodeURIComponent(mine.backendInstanceId)}`;
  const del = await request('DELETE', `/v3/api/sessions/${encodeURIComponent(created.sid)}${scope}`);
  seen.deleteStatus = del.status;
  seen.after = (await names()).map((s) => s.name).sort();
  seen.unauthorized = decodeError(await request('GET', '/v3/api/sessions', null, ''));
  seen.badScope = decodeError(await request('DELETE', `/v3/api/sessions/${encodeURIComponent(created.sid)}?backend=tmux`));
  process.stdout.write(JSON.stringify(seen) + '\n');
}

// Length-prefixed messages, each decoded on its own; a torn frame fails.
async function readStream() {
  const res = await request('GET', streamPath);
  const reader = protobuf.Reader.create(res.body);
  const counts = {};
  let frames = 0;
  while (reader.pos < reader.len) {
    const e = ErrorResponse.decode(reader.bytes());
    const letter = e.error[0];
    if (!e.error || e.error.split('').some((c) => c !== letter)) throw new Error('mixed frame');
    counts[letter] = (counts[letter] || 0) + 1;
    frames += 1;
  }
  process.stdout.write(JSON.stringify({ status: res.status, type: res.type, frames, counts }) + '\n');
}

(mode === 'stream' ? readStream() : main()).catch((err) => {
  process.stdout.write(JSON.stringify({ error: String(err) }) + '\n');
  process.exit(1);
});
