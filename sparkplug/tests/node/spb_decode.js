#!/usr/bin/env node
'use strict';
// Decodes Sparkplug B payloads with sparkplug-payload and prints each as one
// JSON line (64-bit values as decimal strings).
//   spb_decode.js HEX...      one payload per argument
//   spb_decode.js             the payload bytes on standard input
//   spb_decode.js --lines     one hex payload per input line, one JSON line
//                             out per line (for a long-running test peer)
// A payload that does not decode prints {"error": "..."}; the exit status is
// 1 when any payload failed (not in --lines mode).
const readline = require('readline');
const { decodeBoth } = require('./spb_common');

function decodeHex(hex) {
  const text = hex.trim();
  if (!/^([0-9a-fA-F]{2})*$/.test(text)) return { error: 'not a hex text' };
  try {
    return decodeBoth(Buffer.from(text, 'hex'));
  } catch (e) {
    return { error: String(e && e.message ? e.message : e) };
  }
}

function main() {
  const args = process.argv.slice(2);
  if (args[0] === '--lines') {
    const rl = readline.createInterface({ input: process.stdin, terminal: false });
    rl.on('line', (line) => process.stdout.write(JSON.stringify(decodeHex(line)) + '\n'));
    return;
  }
  if (args.length > 0) {
    let failed = false;
    for (const a of args) {
      const r = decodeHex(a);
      failed = failed || 'error' in r;
      process.stdout.write(JSON.stringify(r) + '\n');
    }
    process.exitCode = failed ? 1 : 0;
    return;
  }
  const chunks = [];
  process.stdin.on('data', (c) => chunks.push(c));
  process.stdin.on('end', () => {
    let r;
    try {
      r = decodeBoth(Buffer.concat(chunks));
    } catch (e) {
      r = { error: String(e && e.message ? e.message : e) };
    }
    process.stdout.write(JSON.stringify(r) + '\n');
    process.exitCode = 'error' in r ? 1 : 0;
  });
}

main();
