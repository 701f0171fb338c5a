#!/usr/bin/env node
// An independent phone for device pairing and proofs, on Node's built-in
// crypto only: it makes a P-256 key, its SubjectPublicKeyInfo and device id,
// and signs proof messages the way the phone app does.
//
//   node phone.js <binding-hex> <request-id>
//
// prints one JSON object: the public key (unpadded base64url DER), the device
// id, and proofs (unpadded base64url) over
//   good           the message of this key, binding and request id
//   other_request  the request id with "x" appended
//   other_binding  the binding with its first byte flipped
//   other_device   another device's id
//   raw            the good message, signed in the 64-byte r||s form
'use strict';

const crypto = require('crypto');

const DEVICE_KEY_TAG = Buffer.from('corvanta.device-key.v1\0', 'latin1');
const DEVICE_POP_TAG = Buffer.from('corvanta.device-pop.v1\0', 'latin1');

function b64url(buf) {
  return Buffer.from(buf).toString('base64url');
}

function deviceID(spki) {
  return b64url(crypto.createHash('sha256').update(DEVICE_KEY_TAG).update(spki).digest());
}

function proofMessage(binding, id, requestID) {
  const rid = Buffer.from(requestID, 'utf8');
  const len = Buffer.alloc(2);
  len.writeUInt16BE(rid.length);
  return Buffer.concat([DEVICE_POP_TAG, binding, Buffer.from(id, 'base64url'), len, rid]);
}

function sign(privateKey, message, dsaEncoding) {
  return b64url(crypto.sign('sha256', message, { key: privateKey, dsaEncoding }));
}

function main() {
  const [bindingHex, requestID] = process.argv.slice(2);
  const binding = Buffer.from(bindingHex || '', 'hex');
  if (binding.length !== 32 || !requestID) {
    process.stderr.write('usage: phone.js <binding-hex (32 bytes)> <request-id>\n');
    process.exit(2);
  }
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const spki = publicKey.export({ format: 'der', type: 'spki' });
  const id = deviceID(spki);
  const other = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).publicKey;
  const otherID = deviceID(other.export({ format: 'der', type: 'spki' }));
  const flipped = Buffer.from(binding);
  flipped[0] ^= 0xff;

  const good = proofMessage(binding, id, requestID);
  process.stdout.write(JSON.stringify({
    public_key: b64url(spki),
    device_id: id,
    proofs: {
      good: sign(privateKey, good, 'der'),
      other_request: sign(privateKey, proofMessage(binding, id, requestID + 'x'), 'der'),
      other_binding: sign(privateKey, proofMessage(flipped, id, requestID), 'der'),
      other_device: sign(privateKey, proofMessage(binding, otherID, requestID), 'der'),
      raw: sign(privateKey, good, 'ieee-p1363'),
    },
  }) + '\n');
}

if (require.main === module) main();

module.exports = { deviceID, proofMessage, sign };
