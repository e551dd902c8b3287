// nodes7 as an independent client: reads one item from the S7 server on
// 127.0.0.1:102 and prints its values, one a line.
const nodes7 = require('nodes7');
const conn = new nodes7();
const item = process.argv[2];
const timer = setTimeout(() => { console.error('no answer'); process.exit(2); }, 15000);
conn.initiateConnection({port: 102, host: '127.0.0.1', rack: 0, slot: 2, silent: true}, (err) => {
  if (err) { console.error(err); process.exit(1); }
  conn.addItems(item);
  conn.readAllItems((anythingBad, v) => {
    clearTimeout(timer);
    if (anythingBad) { console.error('bad quality'); process.exit(1); }
    const val = v[item];
    for (const x of Array.isArray(val) ? val : [val]) console.log(x);
    conn.dropConnection(() => process.exit(0));
  });
});
