// A node-snap7 S7 server as the PLC of the S7Poller tests. Areas come from
// the JSON argument ({"port":102,"db":{"1":"hex"},"mk":"hex","pe":"hex","pa":"hex"}).
// stdin lines: "get <area> <index>" prints {"area":..,"hex":..};
// "set <area> <index> <hex>" replaces the area's bytes. Events are printed as JSON;
// "quiet": true leaves out the one of every read (load runs: the harness reading
// them would cost the run's CPUs more than the reads).
const snap7 = require('node-snap7');
const readline = require('readline');

const cfg = JSON.parse(process.argv[2] || '{}');
const s = new snap7.S7Server();
const areas = {pe: s.srvAreaPE, pa: s.srvAreaPA, mk: s.srvAreaMK, db: s.srvAreaDB, tm: s.srvAreaTM, ct: s.srvAreaCT};
const held = {};
function reg(name, index, hex) {
  const b = Buffer.from(hex, 'hex');
  held[name + index] = b;
  if (name === 'db') s.RegisterArea(areas[name], index, b);
  else s.RegisterArea(areas[name], b);
}
for (const [k, v] of Object.entries(cfg.db || {})) reg('db', Number(k), v);
for (const n of ['pe', 'pa', 'mk', 'tm', 'ct']) if (cfg[n]) reg(n, 0, cfg[n]);
if (cfg.port) s.SetParam(s.LocalPort, cfg.port);
if (cfg.quiet) s.SetEventMask((~0x00020000) >>> 0);  // all but evcDataRead
s.on('event', (e) => {
  process.stdout.write(JSON.stringify({event: s.EventText(e)}) + '\n');
});
const ok = s.StartTo(cfg.host || '127.0.0.1');
if (!ok) {
  process.stdout.write(JSON.stringify({error: s.ErrorText(s.LastError())}) + '\n');
  process.exit(1);
}
process.stdout.write(JSON.stringify({ready: true}) + '\n');
readline.createInterface({input: process.stdin}).on('line', (line) => {
  const [cmd, name, index, hex] = line.trim().split(/\s+/);
  if (cmd === 'get') {
    const b = name === 'db' ? s.GetArea(areas[name], Number(index)) : s.GetArea(areas[name]);
    process.stdout.write(JSON.stringify({area: name + index, hex: Buffer.from(b).toString('hex')}) + '\n');
  } else if (cmd === 'set') {
    if (name === 'db') s.SetArea(areas[name], Number(index), Buffer.from(hex, 'hex'));
    else s.SetArea(areas[name], Buffer.from(hex, 'hex'));
    process.stdout.write(JSON.stringify({set: name + index}) + '\n');
  } else if (cmd === 'quit') {
    s.Stop();
    process.exit(0);
  }
});
