// BACnet/IP peers for the master's tests, on node-bacnet:
//   device <json>  a device answering Who-Is, ReadProperty and WriteProperty
//                  from a table of objects, with per-property misbehaviour
//                  (silent, error, abort, reject, noise) set through stdin;
//   client <json>  reads the gateway's own Device object;
//   reader <json>  reads one property of a device as fast as it answers.
// Each prints one JSON line per event on stdout.
'use strict';

const dgram = require('dgram');
const Bacnet = require('node-bacnet');

const role = process.argv[2];
const cfg = JSON.parse(process.argv[3] || '{}');
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

const client = new Bacnet({port: cfg.port, interface: cfg.bind || '0.0.0.0', broadcastAddress: cfg.broadcast,
  apduTimeout: cfg.apduTimeout || 2000});
client.on('error', (e) => out({event: 'error', message: String(e)}));

const key = (o, p) => `${o.type}:${o.instance}:${p}`;

function bvlc(npduApdu) {
  const b = Buffer.alloc(4 + npduApdu.length);
  b[0] = 0x81; b[1] = 0x0a; b.writeUInt16BE(b.length, 2);
  npduApdu.copy(b, 4);
  return b;
}

function hostPort(sender) {
  const [address, port] = sender.address.split(':');
  return {address, port: Number(port || 47808)};
}

if (role === 'device') {
  const values = {};   // "type:instance:property" -> [{type, value}]
  const modes = {};    // "type:instance:property" -> mode
  for (const o of cfg.objects || []) {
    for (const [p, v] of Object.entries(o.props)) values[key(o, p)] = v;
  }
  let whoIsMode = cfg.whoIs || 'answer';
  // A second station on the device's network: answers from it are strangers'.
  const stranger = dgram.createSocket({type: 'udp4', reuseAddr: true});
  if (cfg.stranger) stranger.bind(cfg.port, cfg.stranger);

  const sendRaw = (sock, sender, apdu) => {
    const {address, port} = hostPort(sender);
    sock.send(bvlc(Buffer.concat([Buffer.from([0x01, 0x00]), Buffer.from(apdu)])), port, address);
  };

  client.on('whoIs', (m) => {
    const p = m.payload || {};
    out({event: 'whoIs', low: p.lowLimit, high: p.highLimit, from: m.header.sender.address});
    if (whoIsMode !== 'answer') return;
    if (p.lowLimit !== undefined && (cfg.deviceId < p.lowLimit || cfg.deviceId > p.highLimit)) return;
    client.iAmResponse(null, cfg.deviceId, Bacnet.enum.Segmentation.NO_SEGMENTATION, 999);
  });
  client.on('iAm', (m) => out({event: 'iAm', deviceId: m.payload.deviceId, from: m.header.sender.address}));

  client.on('readProperty', (m) => {
    const o = m.payload.objectId, p = m.payload.property;
    const k = key(o, p.id);
    const mode = modes[k] || 'normal';
    out({event: 'readProperty', object: o, property: p.id, invokeId: m.invokeId, mode});
    const s = m.header.sender;
    switch (mode) {
      case 'silent': return;
      case 'error': return client.errorResponse(s, 12, m.invokeId, 2, 32);
      case 'abort': return sendRaw(client._transport._server, s, [0x71, m.invokeId, 0x04]);
      case 'reject': return sendRaw(client._transport._server, s, [0x60, m.invokeId, 0x09]);
      case 'noise':
        // The same error from a stranger, and one for another invoke id,
        // before the real answer.
        sendRaw(stranger, s, [0x50, m.invokeId, 0x0c, 0x91, 0x02, 0x91, 0x20]);
        client.errorResponse(s, 12, (m.invokeId + 1) & 0xff, 2, 32);
        setTimeout(() => client.readPropertyResponse(s, m.invokeId, o, p, values[k] || []), 50);
        return;
    }
    if (!values[k]) return client.errorResponse(s, 12, m.invokeId, 2, 32);
    client.readPropertyResponse(s, m.invokeId, o, p, values[k]);
  });

  client.on('writeProperty', (m) => {
    const o = m.payload.objectId, v = m.payload.value;
    const k = key(o, v.property.id);
    const mode = modes[k] || 'normal';
    out({event: 'writeProperty', object: o, property: v.property.id, values: v.value, priority: v.priority,
      invokeId: m.invokeId, mode});
    const s = m.header.sender;
    if (mode === 'silent') return;
    if (mode === 'error') return client.errorResponse(s, 15, m.invokeId, 2, 40);
    values[k] = v.value.map((x) => ({type: x.type, value: x.value}));
    client.simpleAckResponse(s, 15, m.invokeId);
  });

  let buf = '';
  process.stdin.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i); buf = buf.slice(i + 1);
      if (!line.trim()) continue;
      const c = JSON.parse(line);
      if (c.mode) Object.assign(modes, c.mode);
      if (c.whoIs) whoIsMode = c.whoIs;
      if (c.set) Object.assign(values, c.set);
      out({event: 'ok'});
    }
  });
  client.on('listening', () => out({event: 'ready'}));
} else if (role === 'client') {
  client.on('iAm', (m) => out({event: 'iAm', deviceId: m.payload.deviceId, maxApdu: m.payload.maxApdu,
    segmentation: m.payload.segmentation, vendorId: m.payload.vendorId, from: m.header.sender.address}));
  client.on('listening', () => {
    out({event: 'ready'});
    client.whoIs({address: cfg.gateway}, {lowLimit: cfg.deviceId, highLimit: cfg.deviceId});
    setTimeout(() => {
      client.readProperty(cfg.gateway, {type: 8, instance: cfg.deviceId}, 77, {maxSegments: 0}, (err, v) => {
        out({event: 'read', property: 77, error: err ? String(err) : null, values: v ? v.values : null});
        client.readProperty(cfg.gateway, {type: 8, instance: cfg.deviceId}, 121, {maxSegments: 0}, (err2, v2) => {
          out({event: 'read', property: 121, error: err2 ? String(err2) : null, values: v2 ? v2.values : null});
          client.readProperty(cfg.gateway, {type: 0, instance: 1}, 85, {maxSegments: 0}, (err3) => {
            out({event: 'read', object: 0, error: err3 ? String(err3) : null});
            client.deviceCommunicationControl(cfg.gateway, 0, 0, {}, (err4) => {
              out({event: 'dcc', error: err4 ? String(err4) : null});
              client.close();
            });
          });
        });
      });
    }, 300);
  });
} else if (role === 'reader') {
  let n = 0, failed = 0;
  const until = Date.now() + cfg.seconds * 1000;
  const one = () => {
    if (Date.now() >= until) {
      out({event: 'done', reads: n, failed, seconds: cfg.seconds});
      client.close();
      return;
    }
    client.readProperty(cfg.device, {type: 0, instance: 1}, 85, {maxSegments: 0}, (err) => {
      if (err) failed++; else n++;
      one();
    });
  };
  client.on('listening', () => one());
} else {
  process.stderr.write('usage: bacnet_peer.js device|client|reader <json>\n');
  process.exit(2);
}

// The test holds the other end of stdin: when it is gone, so is the peer.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
