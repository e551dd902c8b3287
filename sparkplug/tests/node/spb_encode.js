#!/usr/bin/env node
'use strict';
// Encodes Sparkplug B payloads with sparkplug-payload.
//   spb_encode.js [--raw] [--hex] [FILE]   one JSON description (FILE or
//                                          standard input) to its bytes on
//                                          standard output (--hex: as hex)
//   spb_encode.js [--raw] --lines          one JSON description per input
//                                          line, one hex line out per line
// A description is what decodePayload gives ("type" names, "value"; 64-bit
// values may be decimal strings); --raw takes the schema's own message form
// (camelCase fields, e.g. {"metrics": [{"alias": 1, "intValue": 5}]}).
// A description that does not encode prints "error: ..." (exit status 1;
// in --lines mode the line "error: ...").
const fs = require('fs');
const readline = require('readline');
const { encodeDescription } = require('./spb_common');

function main() {
  const args = process.argv.slice(2);
  const raw = args.includes('--raw');
  const hex = args.includes('--hex');
  const lines = args.includes('--lines');
  const files = args.filter((a) => !a.startsWith('--'));
  if (lines) {
    const rl = readline.createInterface({ input: process.stdin, terminal: false });
    rl.on('line', (line) => {
      let out;
      try {
        out = encodeDescription(JSON.parse(line), raw).toString('hex');
      } catch (e) {
        out = 'error: ' + String(e && e.message ? e.message : e);
      }
      process.stdout.write(out + '\n');
    });
    return;
  }
  let text;
  try {
    text = fs.readFileSync(files.length ? files[0] : 0, 'utf8');
  } catch (e) {
    process.stderr.write('error: ' + e.message + '\n');
    process.exitCode = 1;
    return;
  }
  try {
    const bytes = encodeDescription(JSON.parse(text), raw);
    if (hex) process.stdout.write(bytes.toString('hex') + '\n');
    else process.stdout.write(bytes);
  } catch (e) {
    process.stderr.write('error: ' + String(e && e.message ? e.message : e) + '\n');
    process.exitCode = 1;
  }
}

main();
