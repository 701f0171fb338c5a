// An independent client of the agent routes for the C++ tests. Usage:
//   node agents_client.js <proto dir> <base url>
// Reads a version 2 pending-interaction collection from /pending, a
// transcript page from the transcript route and a refused agent control
// action, decodes each itself and prints one JSON line with what it saw.
'use strict';
const http = require('node:http');
const loadRoot = require('./protoroot');

const [protoDir, baseURL] = process.argv.slice(2);

const root = loadRoot(protoDir);
const Collection = root.lookupType('corvanta.wire.DravikPendingInteractionCollectionV2');
const Outcome = root.lookupType('corvanta.wire.DravikTranscriptReadOutcome');
const Mutation = root.lookupType('corvanta.wire.AgentControlActionMutationRequest');
const ErrorResponse = root.lookupType('corvanta.wire.ErrorResponse');
const ErrorCode = root.lookupEnum('corvanta.wire.ErrorCode');

function request(method, target, body) {
  return new Promise((resolve, reject) => {
    const headers = { 'X-Test-Principal': 'device' };
    if (body) headers['Content-Type'] = 'application/x-protobuf';
    const req = http.request(baseURL + target, { method, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

async function main() {
  const seen = {};
  const pending = Collection.decode((await request('GET', '/pending')).body);
  seen.payloads = pending.interactions.map((i) => i.payload);
  seen.plan = pending.interactions[1].permission.plan.originalBytes;
  seen.choice = pending.interactions[2].elicitation.fields[0].choices[0].label;
  seen.question = pending.interactions[0].question.questions[0].prompt;

  const transcript = await request('GET', '/v3/api/dravik2/sessions/ref-1/transcript');
  const outcome = Outcome.decode(transcript.body);
  seen.transcript = {
    status: transcript.status,
    member: outcome.outcome,
    items: outcome.page.items.length,
    anchor: outcome.page.anchor.itemId,
    revision: Number(outcome.page.anchor.revision),
    diff: outcome.page.items[0].contentBlocks[0].presentation.files[0].unifiedDiff,
  };

  const action = Mutation.encode(Mutation.create({
    schemaVersion: 'agentcontrol.action-request.v1', actionId: 'node-1', actionKind: 'interrupt',
    idempotencyKey: 'k', expectedBindingGeneration: 1, expectedStateVersion: 2, payload: { interrupt: {} },
  })).finish();
  const refused = await request('POST', '/v3/api/agentcontrol/sessions/ref-1/actions', action);
  const err = ErrorResponse.decode(refused.body);
  seen.action = {
    status: refused.status, error: err.error, code: ErrorCode.valuesById[err.code],
    receipt: err.agentControlReceipt.actionId, receiptStatus: err.agentControlReceipt.status,
  };
  process.stdout.write(JSON.stringify(seen) + '\n');
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ failure: String(e) }) + '\n');
  process.exit(1);
});
