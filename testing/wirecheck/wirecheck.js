// Independent check of the message encoding: protobufjs loads the same .proto
// files as the server and checks what the C++ side wrote, and writes what the
// C++ side must read.
//
// usage: node wirecheck.js <proto dir> <fixture.json> <work dir>
// A fixture with "server" and "client" lists holds terminal WebSocket frames:
//   reads  <work dir>/server-<i>.bin for each entry of "server"
//   writes <work dir>/client-<i>.bin for each entry of "client"
// A fixture with a "messages" list holds {"type", "value"} entries of any type:
//   reads  <work dir>/cpp-<i>.bin, which must decode to the value
//   writes <work dir>/js-<i>.bin, the value as encoded here
//   writes <work dir>/traits-<VALUE>.bin, the provider traits of each agent kind
//          as this parser reads the option
// Fixture typos are caught by the C++ side, whose JSON reader refuses unknown
// names; fromObject here would ignore them.
"use strict";

const fs = require("fs");
const path = require("path");
const protobuf = require("protobufjs");

function fail(message) {
  process.stderr.write("wirecheck: " + message + "\n");
  process.exit(1);
}

const [protoDir, fixtureFile, workDir] = process.argv.slice(2);
if (!workDir) fail("usage: node wirecheck.js <proto dir> <fixture.json> <work dir>");

const root = new protobuf.Root();
const bundled = path.join(path.dirname(require.resolve("protobufjs/package.json")), "google", "protobuf");
root.resolvePath = (origin, target) => {
  if (target.startsWith("google/protobuf/")) return path.join(bundled, path.basename(target));
  return path.isAbsolute(target) ? target : path.join(protoDir, target);
};
const files = fs.readdirSync(protoDir).filter((f) => f.endsWith(".proto")).sort();
root.loadSync(files.map((f) => path.join(protoDir, f)));
root.resolveAll();

const ServerFrame = root.lookupType("corvanta.wire.ServerFrame");
const ClientFrame = root.lookupType("corvanta.wire.ClientFrame");
const view = { longs: String, enums: String, bytes: String, defaults: false };
// protobufjs writes a plain field that was set to its zero value, and the
// decoder then reports it as set; with defaults every plain field shows, so a
// zero reads the same whether it was on the wire or not. Fields with presence
// still show only when set.
const fullView = { longs: String, enums: String, bytes: String, defaults: true };

// Stable text of a decoded message for comparison.
function canonical(type, message, options = view) {
  const sort = (v) =>
    Array.isArray(v) ? v.map(sort)
    : v && typeof v === "object" ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sort(v[k])]))
    : v;
  return JSON.stringify(sort(type.toObject(message, options)));
}

// The NUL that ends each device key domain must survive the schema parser.
const domains = root.lookupEnum("corvanta.wire.DeviceCryptographicDomain").valuesOptions;
for (const name of ["DEVICE_CRYPTOGRAPHIC_DOMAIN_PROOF", "DEVICE_CRYPTOGRAPHIC_DOMAIN_KEY_ID"]) {
  const value = domains[name]["(wire_value)"];
  if (Buffer.byteLength(value) !== 23 || !value.endsWith("\0")) fail(name + " wire value is " + JSON.stringify(value));
}

const fixture = JSON.parse(fs.readFileSync(fixtureFile, "utf8"));

function checkFrames(frames) {
  frames.server.forEach((json, i) => {
    const bytes = fs.readFileSync(path.join(workDir, "server-" + i + ".bin"));
    if (bytes.length < 1 || bytes[0] !== 0) fail("server frame " + i + ": flags byte is not 0");
    const got = canonical(ServerFrame, ServerFrame.decode(bytes.subarray(1)));
    const want = canonical(ServerFrame, ServerFrame.fromObject(json));
    if (got !== want) fail("server frame " + i + " decodes as\n  " + got + "\nwant\n  " + want);
  });

  frames.client.forEach((json, i) => {
    const message = ClientFrame.fromObject(json);
    const body = ClientFrame.encode(message).finish();
    fs.writeFileSync(path.join(workDir, "client-" + i + ".bin"), Buffer.concat([Buffer.from([0]), body]));
  });

  process.stdout.write("wirecheck: " + frames.server.length + " server and " + frames.client.length +
                       " client frames agree\n");
}

function checkMessages(entries) {
  entries.forEach((entry, i) => {
    const type = root.lookupType("corvanta.wire." + entry.type);
    const message = type.fromObject(entry.value);
    const got = canonical(type, type.decode(fs.readFileSync(path.join(workDir, "cpp-" + i + ".bin"))), fullView);
    const want = canonical(type, message, fullView);
    if (got !== want) fail(entry.type + " (message " + i + ") decodes as\n  " + got + "\nwant\n  " + want);
    fs.writeFileSync(path.join(workDir, "js-" + i + ".bin"), type.encode(message).finish());
  });

  // The traits are a message-typed option in aggregate syntax; this parser
  // flattens it into dotted keys, which are folded back into one record here.
  const Traits = root.lookupType("corvanta.wire.DravikProviderTraits");
  const kinds = root.lookupEnum("corvanta.wire.DravikAgentKind").valuesOptions || {};
  let traits = 0;
  for (const [name, options] of Object.entries(kinds)) {
    const record = {};
    let found = false;
    for (const [key, value] of Object.entries(options)) {
      if (!key.startsWith("(provider_traits).")) continue;
      found = true;
      const fields = key.split(".").slice(1).map(protobuf.util.camelCase);
      let at = record;
      for (const f of fields.slice(0, -1)) at = at[f] = at[f] || {};
      at[fields[fields.length - 1]] = value;
    }
    if (!found) continue;
    ++traits;
    fs.writeFileSync(path.join(workDir, "traits-" + name + ".bin"), Traits.encode(Traits.fromObject(record)).finish());
  }
  process.stdout.write("wirecheck: " + entries.length + " messages agree; " + traits + " agent kinds carry traits\n");
}

if (fixture.server || fixture.client) checkFrames(fixture);
if (fixture.messages) checkMessages(fixture.messages);
