// The wire set's .proto files of <proto dir>, loaded and resolved with
// protobufjs (its bundled copies stand in for google/protobuf imports).
'use strict';
const fs = require('fs');
const path = require('path');
const protobuf = require('protobufjs');

module.exports = function loadRoot(protoDir) {
  const root = new protobuf.Root();
  const bundled = path.join(path.dirname(require.resolve('protobufjs/package.json')), 'google', 'protobuf');
  root.resolvePath = (origin, target) => {
    if (target.startsWith('google/protobuf/')) return path.join(bundled, path.basename(target));
    return path.isAbsolute(target) ? target : path.join(protoDir, target);
  };
  root.loadSync(fs.readdirSync(protoDir).filter((f) => f.endsWith('.proto')).sort().map((f) => path.join(protoDir, f)));
  root.resolveAll();
  return root;
};
