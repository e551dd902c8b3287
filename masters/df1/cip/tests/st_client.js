// An independent EtherNet/IP client (st-ethernet-ip, connected messaging)
// against the scripted Logix target: reads and writes, a tag group, then a
// STRING through the browsed tag list and its template.
// Usage: node st_client.js PORT; prints one JSON line of what it read.
const { Controller, Tag, TagGroup, EthernetIP } = require("st-ethernet-ip");
const { INT } = EthernetIP.CIP.DataTypes.Types;

async function main() {
  const port = Number(process.argv[2]);
  const plc = new Controller(true, { unconnectedSendTimeout: 2000 });
  plc.state.timeout_sp = 3000;
  // The library connects to 44818; the simulator listens on a free port.
  const net = require("net");
  const orig = net.Socket.prototype.connect;
  net.Socket.prototype.connect = function (...a) {
    if (typeof a[0] === "object" && a[0].port === 44818) a[0].port = port;
    else if (a[0] === 44818) a[0] = port;
    return orig.apply(this, a);
  };
  await plc.connect("127.0.0.1", 0, false);
  const out = {};
  const dint = new Tag("Count");
  const real = new Tag("Level");
  const arr = new Tag("Arr", null, INT, 0, 1, 3);
  await plc.readTag(dint);
  await plc.readTag(real);
  await plc.readTag(arr);
  out.dint = dint.value;
  out.real = real.value;
  out.arr = arr.value;
  dint.value = 4321;
  await plc.writeTag(dint);
  real.value = 2.5;
  await plc.writeTag(real);
  arr.value = [7, 8, 9];
  await plc.writeTag(arr);
  const g = new TagGroup();
  const a = new Tag("Count");
  const b = new Tag("Level");
  g.add(a);
  g.add(b);
  await plc.readTagGroup(g);
  out.group = [a.value, b.value];
  // A STRING is a structure: its template comes from browsing the tag list.
  await plc.getControllerTagList(plc.state.tagList);
  const text = plc.newTag("Text", null, false);
  await plc.readTag(text);
  out.text = text.value;
  text.value = "written by node";
  await plc.writeTag(text);
  console.log(JSON.stringify(out));
  await plc.disconnect();
  process.exit(0);
}
main().catch((e) => { console.error(String(e && e.stack || e)); process.exit(1); });
