// Independent check of the terminal WebSocket frame encoding: protobufjs loads
// the same .proto files as the server, decodes the server frames that the C++
// codec wrote and writes the client frames that the C++ codec must decode.
//
// usage: node wirecheck.js <proto dir> <frames.json> <work dir>
//   reads  <work dir>/server-<i>.bin for each entry of "server"
//   writes <work dir>/client-<i>.bin for each entry of "client"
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

const [protoDir, framesFile, workDir] = process.argv.slice(2);
if (!workDir) fail("usage: node wirecheck.js <proto dir> <frames.json> <work dir>");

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

// Stable text of a decoded message for comparison.
function canonical(type, message) {
  const sort = (v) =>
    Array.isArray(v) ? v.map(sort)
    : v && typeof v === "object" ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sort(v[k])]))
    : v;
  return JSON.stringify(sort(type.toObject(message, view)));
}

// The NUL that ends each device key domain must survive the schema parser.
const domains = root.lookupEnum("corvanta.wire.DeviceCryptographicDomain").valuesOptions;
for (const name of ["DEVICE_CRYPTOGRAPHIC_DOMAIN_PROOF", "DEVICE_CRYPTOGRAPHIC_DOMAIN_KEY_ID"]) {
  const value = domains[name]["(wire_value)"];
  if (Buffer.byteLength(value) !== 23 || !value.endsWith("\0")) fail(name + " wire value is " + JSON.stringify(value));
}

const frames = JSON.parse(fs.readFileSync(framesFile, "utf8"));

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
