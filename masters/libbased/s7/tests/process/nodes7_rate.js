// nodes7 reading one item from the S7 server on 127.0.0.1:102 for a number
// of seconds; prints {"reads":n,"seconds":s} as its last line.
const nodes7 = require('nodes7');
const conn = new nodes7({silent: true});
const item = process.argv[2];
const seconds = Number(process.argv[3] || 2);
const guard = setTimeout(() => { console.error('no answer'); process.exit(2); }, (seconds + 15) * 1000);
conn.initiateConnection({port: 102, host: '127.0.0.1', rack: 0, slot: 2, silent: true}, (err) => {
  if (err) { console.error(err); process.exit(1); }
  conn.addItems(item);
  let reads = 0;
  const t0 = process.hrtime.bigint();
  const next = () => conn.readAllItems((bad) => {
    if (!bad) reads++;
    const s = Number(process.hrtime.bigint() - t0) / 1e9;
    if (s < seconds) return next();
    clearTimeout(guard);
    console.log(JSON.stringify({reads: reads, seconds: s}));
    conn.dropConnection(() => process.exit(0));
  });
  next();
});
