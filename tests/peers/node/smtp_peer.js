// smtp_peer.js - the npm smtp-server as a receiving mail server for the
// end-to-end tests, on one loopback address, with STARTTLS when a certificate
// is given, scripted replies and a capture of every accepted message.
//
//   node smtp_peer.js --host ADDR --port PORT --capture DIR --pidfile FILE
//                     [--cert CRT --key KEY] [--rules rules.json] [--name NAME]
//
// rules.json (re-read whenever it changes; every key optional), shared with the
// other peers of tests/peers/e2e:
//   {"rcpt": {"address": "450 4.2.0 text"},   reply to RCPT TO of that address
//    "data": {"sender":  "554 5.0.0 text"},   reply to DATA (not possible here:
//                                             smtp-server sends 354 itself)
//    "eod":  {"sender":  "452 4.3.1 text"}}   reply after the message data
// Addresses and senders are compared in lower case. A 421 closes the session.
// Every accepted message is written to DIR/N.eml, then described by one JSON
// line in DIR/messages.jsonl: n, file, peer, helo, tls, mail_from, rcpt_tos,
// size. DIR/connections.log gets one line per connection.
'use strict';
const fs = require('fs');
const path = require('path');
const { SMTPServer } = require('smtp-server');

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (!args.host || !args.port || !args.capture || !args.pidfile) {
  console.error('usage: smtp_peer.js --host ADDR --port PORT --capture DIR --pidfile FILE [--cert C --key K] [--rules F]');
  process.exit(2);
}
fs.mkdirSync(args.capture, { recursive: true });

let cache = { mtime: -1, data: {} };
// rules - the scripted replies, read again when the file changed.
function rules() {
  if (!args.rules) return {};
  try {
    const st = fs.statSync(args.rules);
    if (st.mtimeMs !== cache.mtime) cache = { mtime: st.mtimeMs, data: JSON.parse(fs.readFileSync(args.rules, 'utf8')) };
  } catch (e) {
    cache = { mtime: -1, data: {} };
  }
  return cache.data;
}

// scripted - the reply for key in rules section, or undefined.
function scripted(section, key) {
  const table = rules()[section] || {};
  return table[(key || '').toLowerCase()];
}

// refusal - an error object that smtp-server turns into the reply text.
function refusal(reply) {
  const m = /^(\d{3})[ -]?(.*)$/.exec(reply);
  const err = new Error(m ? m[2] : reply);
  err.responseCode = m ? Number(m[1]) : 550;
  return err;
}

let count = 0;
const opts = {
  name: args.name || 'mx.js.test',
  banner: 'e2e peer',
  authOptional: true,
  disabledCommands: ['AUTH'],
  size: 64 * 1024 * 1024,
  logger: false,
  disableReverseLookup: true,
  socketTimeout: 60000,
  onConnect(session, cb) {
    fs.appendFileSync(path.join(args.capture, 'connections.log'), `${session.remoteAddress}\n`);
    cb();
  },
  onRcptTo(address, session, cb) {
    const r = scripted('rcpt', address.address);
    cb(r ? refusal(r) : undefined);
  },
  onData(stream, session, cb) {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => {
      const from = session.envelope.mailFrom ? session.envelope.mailFrom.address : '';
      const r = scripted('eod', from);
      if (r) return cb(refusal(r));
      const body = Buffer.concat(chunks);
      const n = ++count;
      const file = `${n}.eml`;
      fs.writeFileSync(path.join(args.capture, file), body);
      fs.appendFileSync(path.join(args.capture, 'messages.jsonl'), JSON.stringify({
        n, file, peer: session.remoteAddress, helo: session.hostNameAppearsAs,
        tls: !!session.secure, mail_from: from || '',
        rcpt_tos: session.envelope.rcptTo.map((a) => a.address), size: body.length,
      }) + '\n');
      cb(null, 'OK: queued as ' + n);
    });
  },
};
if (args.cert) {
  opts.key = fs.readFileSync(args.key);
  opts.cert = fs.readFileSync(args.cert);
} else {
  opts.disabledCommands.push('STARTTLS');
}
const server = new SMTPServer(opts);
server.on('error', (e) => console.error('smtp-server error:', e.message));
server.listen(Number(args.port), args.host, () => {
  fs.writeFileSync(args.pidfile, `${process.pid}\n`);
  console.log(`listening on ${args.host}:${args.port} tls=${args.cert ? 'yes' : 'no'}`);
});
const stop = () => {
  try { fs.unlinkSync(args.pidfile); } catch (e) { /* already gone */ }
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
