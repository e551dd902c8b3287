// Reads count DM words with the omron-fins client, as an independent FINS
// peer of the test PLC; prints them as one JSON line. Repeats the read
// `times` times (the load run) and prints how long that took.
// Usage: node omron_read.js port address count [times]
const fins = require("omron-fins");

const [port, address, count, times] = process.argv.slice(2).map(Number);
const client = fins.FinsClient(port, "127.0.0.1", {timeout: 2000, DA1: 1, SA1: 9, protocol: "udp"});
let left = times || 1;
let last = null;
const t0 = Date.now();
client.on("error", (e) => { console.log(JSON.stringify({error: String(e)})); process.exit(1); });
client.on("timeout", () => { console.log(JSON.stringify({error: "timeout"})); process.exit(1); });
function next() {
  client.read("D" + address, count, (err, msg) => {
    if (err) { console.log(JSON.stringify({error: String(err)})); process.exit(1); }
    last = msg.response.values;
    if (--left > 0) return next();
    console.log(JSON.stringify({values: last, reads: times || 1, ms: Date.now() - t0}));
    client.disconnect();
    process.exit(0);
  });
}
client.on("open", () => setImmediate(next));
