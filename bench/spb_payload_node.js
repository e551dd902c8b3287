#!/usr/bin/env node
'use strict';
// node's sparkplug-payload on the same payload as our helper: reads the
// encoded payload from a file, takes sparkplug-payload's reading of it as the
// object to encode, then times encodePayload and decodePayload.
//   spb_payload_node.js FILE ITERATIONS
// Prints one JSON line: {"metrics", "bytes", "encoded_bytes", "encode_us",
// "decode_us"} (microseconds per payload).
const fs = require('fs');
const path = require('path');

const nodeDir = process.env.SPARKPLUG_NODE_DIR || path.join(__dirname, '..', 'sparkplug', 'tests', 'node');
const sparkplug = require(path.join(nodeDir, 'node_modules', 'sparkplug-payload')).get('spBv1.0');

function perCallUs(fn, iterations) {
  for (let i = 0; i < Math.min(10, iterations); i++) fn();  // warm the JIT
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < iterations; i++) fn();
  return Number(process.hrtime.bigint() - t0) / 1000 / iterations;
}

function main() {
  const [file, count] = process.argv.slice(2);
  const iterations = Math.max(1, parseInt(count || '100', 10));
  const bytes = fs.readFileSync(file);
  const payload = sparkplug.decodePayload(bytes);
  const encoded = sparkplug.encodePayload(payload);
  const out = {
    metrics: payload.metrics.length,
    bytes: bytes.length,
    encoded_bytes: encoded.length,
    encode_us: perCallUs(() => sparkplug.encodePayload(payload), iterations),
    decode_us: perCallUs(() => sparkplug.decodePayload(bytes), iterations),
  };
  process.stdout.write(JSON.stringify(out) + '\n');
}

main();
