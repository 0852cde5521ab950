// nodemailer_client.js - send one message with nodemailer, as a Node application
// would, and print what happened as one JSON line.
// Usage: node nodemailer_client.js HOST PORT FROM TO SUBJECT [USER PASSWORD]
// With a user, the transport requires STARTTLS and logs in (certificates are not
// checked: the test server's certificate is self-signed).
// Exit status 0 when the server accepted the message.
'use strict';
const nodemailer = require('nodemailer');

const [host, port, from, to, subject, user, pass] = process.argv.slice(2);
const options = {
  host, port: Number(port), secure: false, name: 'client.test',
  connectionTimeout: 20000, greetingTimeout: 20000, socketTimeout: 20000,
  tls: { rejectUnauthorized: false },
};
if (user) {
  options.requireTLS = true;
  options.auth = { user, pass };
} else {
  options.ignoreTLS = true;
}
nodemailer.createTransport(options).sendMail({
  from, to, subject,
  text: 'Hello from nodemailer.\n',
  html: '<p>Hello from <b>nodemailer</b>.</p>',
}).then((info) => {
  console.log(JSON.stringify({ ok: true, response: info.response, accepted: info.accepted }));
}).catch((e) => {
  console.log(JSON.stringify({ ok: false, code: e.responseCode || 0, error: String(e.message) }));
  process.exitCode = 1;
});
