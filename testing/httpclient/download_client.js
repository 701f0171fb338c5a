// An independent client of the file download route for the C++ tests.
// Usage: node download_client.js <url> <file>
// Fetches <url> as a device would (the test server's principal header),
// hashes the streamed body without keeping it, hashes <file> the same way
// and prints one JSON line with the status, the headers that matter, the
// byte count and whether the two digests match.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('node:http');

const [url, file] = process.argv.slice(2);

function hashFile(p) {
  return new Promise((resolve, reject) => {
    const h = crypto.createHash('sha256');
    fs.createReadStream(p).on('data', (c) => h.update(c)).on('end', () => resolve(h.digest('hex'))).on('error', reject);
  });
}

http.get(url, { headers: { 'X-Test-Principal': 'device' } }, (res) => {
  const h = crypto.createHash('sha256');
  let bytes = 0;
  res.on('data', (c) => {
    bytes += c.length;
    h.update(c);
  });
  res.on('end', async () => {
    const got = h.digest('hex');
    const want = await hashFile(file);
    console.log(JSON.stringify({
      status: res.statusCode,
      contentType: res.headers['content-type'] || '',
      disposition: res.headers['content-disposition'] || '',
      contentLength: res.headers['content-length'] || '',
      bytes,
      same: got === want,
    }));
  });
}).on('error', (e) => {
  console.log(JSON.stringify({ error: e.message }));
});
