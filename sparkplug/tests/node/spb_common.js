'use strict';
// Shared by the test peers: sparkplug-payload's codec and its own protobuf
// schema, and a JSON form in which 64-bit values are decimal strings.
const sparkplug = require('sparkplug-payload').get('spBv1.0');
const Long = require('long');
const proto = require('sparkplug-payload/lib/sparkplugPayloadProto');

const Payload = proto.org.eclipse.tahu.protobuf.Payload;

// Longs become decimal strings (signed for signed Longs), bytes hex.
function plain(value) {
  if (value === null || value === undefined) return value;
  if (Long.isLong(value)) return value.toString();
  if (typeof value === 'bigint') return value.toString();
  if (value instanceof Uint8Array) return Buffer.from(value).toString('hex');
  if (Array.isArray(value)) return value.map(plain);
  if (typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = plain(v);
    return out;
  }
  return value;
}

// Both readings of one payload: "payload" is the message as the library's
// schema decodes it (field names in camelCase, as protobuf's JSON mapping
// has them), "sparkplug" what its decodePayload gives a host application, or
// null with "sparkplug_error" when that throws.
function decodeBoth(bytes) {
  const out = {};
  const msg = Payload.decode(bytes);
  out.payload = Payload.toObject(msg, { longs: String, bytes: String, defaults: false });
  try {
    out.sparkplug = plain(sparkplug.decodePayload(bytes));
  } catch (e) {
    out.sparkplug = null;
    out.sparkplug_error = String(e && e.message ? e.message : e);
  }
  return out;
}

// A payload description in decodePayload's form ("type" names, "value"),
// or with raw set, the schema's own message form (camelCase fields).
function encodeDescription(desc, raw) {
  if (raw) {
    // fromObject, unlike verify, takes 64-bit values as decimal strings.
    return Buffer.from(Payload.encode(Payload.fromObject(desc)).finish());
  }
  return Buffer.from(sparkplug.encodePayload(desc));
}

module.exports = { decodeBoth, encodeDescription, plain };
