'use strict';
// Drives the WebSocket server from the outside with the `ws` package, to show that a common client
// interoperates with it (the other tests use a Beast client), one scenario per run:
//   node client.js <scenario> <url>...
// Lines on stdout report progress ("FAIL ..." on a mismatch). The exit status is 0 when the scenario
// saw what it expected.

const WebSocket = require('ws');

const [scenario, ...args] = process.argv.slice(2);

function say(line) {
  process.stdout.write(line + '\n');
}

function fail(why) {
  say('FAIL ' + why);
  process.exit(1);
}

function open(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

// Messages in arrival order, taken one at a time.
function inbox(ws) {
  const queued = [];
  const waiting = [];
  ws.on('message', (data, isBinary) => {
    const m = { data: Buffer.from(data), isBinary };
    if (waiting.length > 0) waiting.shift()(m);
    else queued.push(m);
  });
  return () => new Promise((resolve) => {
    if (queued.length > 0) resolve(queued.shift());
    else waiting.push(resolve);
  });
}

function closed(ws) {
  return new Promise((resolve) => ws.once('close', (code, reason) => resolve({ code, reason: reason.toString() })));
}

async function expectEcho(next, name, want, wantBinary) {
  const m = await next();
  if (m.isBinary !== wantBinary) fail(`${name}: binary ${m.isBinary}`);
  if (!m.data.equals(want)) fail(`${name}: ${m.data.length} bytes differ`);
  say('ok ' + name);
}

const scenarios = {
  // Each message comes back as the receiver echoes it, with its own type.
  async messages([url]) {
    const ws = await open(url);
    const next = inbox(ws);
    ws.send('abc');
    await expectEcho(next, 'text', Buffer.from('abc'), false);
    const bytes = Buffer.from([0, 1, 2, 255]);
    ws.send(bytes);
    await expectEcho(next, 'binary', bytes, true);
    ws.send('ab', { fin: false });
    ws.send('cd', { fin: false });
    ws.send('ef', { fin: true });
    await expectEcho(next, 'fragments', Buffer.from('abcdef'), false);
    const text5000 = 'x'.repeat(5000);
    ws.send(text5000);
    await expectEcho(next, '5000', Buffer.from(text5000), false);
    const big = Buffer.alloc(20 * 1024 * 1024);
    for (let i = 0; i < big.length; i++) big[i] = (i * 7) & 0xff;
    ws.send(big);
    await expectEcho(next, '20MiB', big, true);
    ws.send('');
    await expectEcho(next, 'empty', Buffer.alloc(0), false);
    const done = closed(ws);
    ws.close(1000);
    const { code } = await done;
    say('closed ' + code);
  },
};

const run = scenarios[scenario];
if (!run) fail('unknown scenario ' + scenario);
run(args).then(() => {
  say('done');
  process.exit(0);
}, (err) => fail(String(err && err.message ? err.message : err)));
