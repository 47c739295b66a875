'use strict';
// Drives the WebSocket server from the outside with the `ws` package, one scenario per run:
//   node client.js <scenario> <url>...
// Lines on stdout report progress ("FAIL ..." on a mismatch); lines on stdin steer some scenarios.
// The exit status is 0 when the scenario saw what it expected.

const WebSocket = require('ws');
const readline = require('readline');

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

const commands = (() => {
  const rl = readline.createInterface({ input: process.stdin });
  const queued = [];
  const waiting = [];
  rl.on('line', (line) => {
    if (waiting.length > 0) waiting.shift()(line);
    else queued.push(line);
  });
  return () => new Promise((resolve) => {
    if (queued.length > 0) resolve(queued.shift());
    else waiting.push(resolve);
  });
})();

async function expectEcho(next, name, want, wantBinary) {
  const m = await next();
  if (m.isBinary !== wantBinary) fail(`${name}: binary ${m.isBinary}`);
  if (!m.data.equals(want)) fail(`${name}: ${m.data.length} bytes differ`);
  say('ok ' + name);
}

const scenarios = {
  // Opens, closes normally and waits for the close, once per url, one after another.
  async sequence(urls) {
    for (const url of urls) {
      const ws = await open(url);
      say('open');
      const done = closed(ws);
      ws.close(1000);
      const { code } = await done;
      say('closed ' + code);
    }
  },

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

  // A ping is answered with its payload; then a close with a reason.
  async ping([url]) {
    const ws = await open(url);
    const pong = new Promise((resolve) => ws.once('pong', (data) => resolve(data.toString())));
    ws.ping('hello');
    say('pong ' + (await pong));
    const done = closed(ws);
    ws.close(1000, 'bye');
    const { code, reason } = await done;
    say(`closed ${code} [${reason}]`);
  },

  // Ends the TCP connection without a close frame.
  async drop([url]) {
    const ws = await open(url);
    say('open');
    await commands();
    ws.terminate();
    say('dropped');
  },

  // Prints the messages it is sent, once "expect <n>" says how many.
  async receive([url]) {
    const ws = await open(url);
    const next = inbox(ws);
    say('open');
    const n = Number((await commands()).split(' ')[1]);
    const got = [];
    for (let i = 0; i < n; i++) got.push((await next()).data.toString());
    say('got ' + got.join(','));
    const done = closed(ws);
    ws.close(1000);
    await done;
    say('closed');
  },

  // Stops reading until told to resume, then counts what arrives.
  async stall([url]) {
    const ws = await open(url);
    let count = 0;
    let target = Infinity;
    let reached;
    const drained = new Promise((resolve) => { reached = resolve; });
    ws.on('message', () => {
      count++;
      if (count >= target) reached();
    });
    ws.pause();
    say('paused');
    target = Number((await commands()).split(' ')[1]);
    ws.resume();
    if (count >= target) reached();
    await drained;
    say('drained ' + count);
    const done = closed(ws);
    ws.close(1000);
    await done;
    say('closed');
  },

  // Client a's message blocks the receiver; b's echoes must flow meanwhile.
  async blocking([url]) {
    const a = await open(url);
    const nextA = inbox(a);
    const b = await open(url);
    const nextB = inbox(b);
    a.send('block');
    a.send('after');
    for (let i = 0; i < 50; i++) {
      b.send('b' + i);
      await expectEcho(nextB, 'b' + i, Buffer.from('b' + i), false);
    }
    say('b-done');
    await expectEcho(nextA, 'block', Buffer.from('block'), false);
    await expectEcho(nextA, 'after', Buffer.from('after'), false);
    say('a-done');
    const done = Promise.all([closed(a), closed(b)]);
    a.close(1000);
    b.close(1000);
    await done;
  },
};

const run = scenarios[scenario];
if (!run) fail('unknown scenario ' + scenario);
run(args).then(() => {
  say('done');
  process.exit(0);
}, (err) => fail(String(err && err.message ? err.message : err)));
