// st-ethernet-ip reading the same DINT tags as cip_load.py, as one tag
// group and one tag at a time. Usage: node cip_load_node.js PORT COUNT TAGS
const { Controller, Tag, TagGroup } = require("st-ethernet-ip");

async function main() {
  const [port, count, tags] = process.argv.slice(2).map(Number);
  const net = require("net");
  const orig = net.Socket.prototype.connect;
  // The library connects to 44818; the simulator listens on a free port.
  net.Socket.prototype.connect = function (...a) {
    if (typeof a[0] === "object" && a[0].port === 44818) a[0].port = port;
    else if (a[0] === 44818) a[0] = port;
    return orig.apply(this, a);
  };
  const plc = new Controller(true, { unconnectedSendTimeout: 2000 });
  plc.state.timeout_sp = 3000;
  await plc.connect("127.0.0.1", 0, false);
  const list = [];
  const g = new TagGroup();
  for (let i = 0; i < tags; i++) { const t = new Tag("T" + i); list.push(t); g.add(t); }
  await plc.readTagGroup(g);
  let t0 = process.hrtime.bigint();
  for (let k = 0; k < count; k++) await plc.readTagGroup(g);
  const group = (count * tags) / (Number(process.hrtime.bigint() - t0) / 1e9);
  t0 = process.hrtime.bigint();
  for (let k = 0; k < count; k++) for (const t of list) await plc.readTag(t);
  const single = (count * tags) / (Number(process.hrtime.bigint() - t0) / 1e9);
  if (list.some((t, i) => t.value !== 100 + i)) throw new Error("wrong values");
  console.log(`st-ethernet-ip readTagGroup: ${group.toFixed(0)} tags/s, readTag: ${single.toFixed(0)} tags/s`);
  await plc.disconnect();
  process.exit(0);
}
main().catch((e) => { console.error(String((e && e.stack) || e)); process.exit(1); });
