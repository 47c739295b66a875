// A WebSocket client session for whole-node tests, on the npm `ws` package:
//   node ws_session.js URL MESSAGES_JSON
// MESSAGES_JSON is a list of {"type": "text"|"binary", "hex": "..."}. The client connects (retrying
// while the listener is still starting), sends each message and waits for one reply before the
// next, printing "reply <text|binary> <hex>" per reply, then closes with code 1000 and prints
// "closed <code>" once the server has closed. Any failure prints "error: ..." and exits with 1.
'use strict';
const path = require('path');
const WebSocket = require(path.join(process.env.WS_CLIENT_DIR, 'node_modules', 'ws'));

const [url, messagesJson] = process.argv.slice(2);
const messages = JSON.parse(messagesJson);
const deadline = Date.now() + 30000;

function fail(text) {
  process.stdout.write(`error: ${text}\n`);
  process.exit(1);
}

function connect() {
  // Replies come back as text frames holding whatever bytes were sent, so no UTF-8 check.
  const ws = new WebSocket(url, { skipUTF8Validation: true });
  let opened = false;
  let next = 0;
  const sendNext = () => {
    if (next === messages.length) {
      ws.close(1000);
      return;
    }
    const m = messages[next++];
    ws.send(Buffer.from(m.hex, 'hex'), { binary: m.type === 'binary' });
  };
  ws.on('open', () => {
    opened = true;
    sendNext();
  });
  ws.on('message', (data, isBinary) => {
    process.stdout.write(`reply ${isBinary ? 'binary' : 'text'} ${Buffer.from(data).toString('hex')}\n`);
    sendNext();
  });
  ws.on('close', (code) => {
    process.stdout.write(`closed ${code}\n`);
    process.exit(0);
  });
  ws.on('error', (err) => {
    if (!opened && Date.now() < deadline) {
      ws.removeAllListeners('close');
      setTimeout(connect, 50);  // the listener is still starting
      return;
    }
    fail(err.message);
  });
}

setTimeout(() => fail('session timed out'), 60000).unref();
connect();
