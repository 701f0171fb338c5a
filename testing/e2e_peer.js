// An independent phone for the end-to-end channel: Node's own crypto (X25519,
// HKDF, ChaCha20-Poly1305) and protobufjs, nothing shared with the server's
// code. It builds the client hello, checks the server hello and its
// transcript hash, derives the client's keys, opens the server's frames and
// seals its own.
//
// usage: node e2e_peer.js hello|session <work dir>
//   <work dir>/in.json: {"proto", "client_private", "client_nonce", "pin" (hex),
//                        "extensions", "cvrid", "server_frames" (count),
//                        "client_messages": [{"kind", "stream_id", "plaintext"}]}
//   hello:   writes client_hello.bin
//   session: reads client_hello.bin's inputs again, server_hello.bin and
//            server-<i>.bin; writes out.json and client-<i>.bin
"use strict";

const fs = require("fs");
const path = require("path");
const { Channel } = require("./e2e_wire");

function fail(message) {
  process.stderr.write("e2e_peer: " + message + "\n");
  process.exit(1);
}

const [mode, workDir] = process.argv.slice(2);
if (!workDir || !["hello", "session"].includes(mode)) fail("usage: node e2e_peer.js hello|session <work dir>");
const input = JSON.parse(fs.readFileSync(path.join(workDir, "in.json"), "utf8"));
const hex = (s) => Buffer.from(s, "hex");

const channel = new Channel({
  proto: input.proto, clientPrivate: hex(input.client_private), clientNonce: hex(input.client_nonce),
  pin: hex(input.pin), extensions: input.extensions, cvrid: input.cvrid,
});
const hello = channel.hello();
if (mode === "hello") {
  fs.writeFileSync(path.join(workDir, "client_hello.bin"), hello);
  process.exit(0);
}

try {
  channel.finish(fs.readFileSync(path.join(workDir, "server_hello.bin")));
} catch (e) {
  fail(e.message);
}
const out = {
  transcript_hash: channel.transcript.toString("hex"),
  client_to_server_key: channel.keys.c2s.toString("hex"),
  server_to_client_key: channel.keys.s2c.toString("hex"),
  client_to_server_nonce_base: channel.keys.c2sNonce.toString("hex"),
  server_to_client_nonce_base: channel.keys.s2cNonce.toString("hex"),
  server_capabilities: channel.serverCapabilities,
  server_messages: [],
};

for (let i = 0; i < input.server_frames; i++) {
  let opened;
  try {
    opened = channel.open(fs.readFileSync(path.join(workDir, `server-${i}.bin`)));
  } catch (e) {
    fail(`server frame ${i}: ${e.message}`);
  }
  out.server_messages.push({ kind: opened.kind, stream_id: opened.streamId.toString(), plaintext: opened.plaintext.toString("hex") });
}

input.client_messages.forEach((m, i) => {
  fs.writeFileSync(path.join(workDir, `client-${i}.bin`), channel.seal(m.kind, m.stream_id, hex(m.plaintext)));
});

fs.writeFileSync(path.join(workDir, "out.json"), JSON.stringify(out));
