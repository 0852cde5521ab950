#!/usr/bin/python3
"""aiosmtpd_peer.py - Python's aiosmtpd as a receiving mail server for the
end-to-end tests, on one loopback address, with STARTTLS when a certificate is
given, scripted replies and a capture of every accepted message.

Run with Debian's interpreter (/usr/bin/python3, package python3-aiosmtpd):
  aiosmtpd_peer.py --host ADDR --port PORT --capture DIR --pidfile FILE
                   [--cert CRT --key KEY] [--rules rules.json] [--name NAME]
                   [--auth USER:PASSWORD] [--tls-on-connect] [--require-starttls]

As a relay (a submission server): --auth requires a login (AUTH PLAIN and
LOGIN, offered only under TLS) with that user and password; --require-starttls
refuses every command but EHLO, STARTTLS and QUIT before TLS (port 587);
--tls-on-connect speaks TLS from the first byte with the certificate (port
465). The capture records the user a message was sent under ("auth").

rules.json (re-read whenever it changes; every key optional), the same for
every peer of the suite:
  {"rcpt": {"address": "450 4.2.0 text"},   reply to RCPT TO of that address
   "data": {"sender":  "554 5.0.0 text"},   reply to the DATA command
   "eod":  {"sender":  "452 4.3.1 text"}}   reply after the message data
Addresses and senders are compared in lower case; a 421 closes the session.
Every accepted message is written to DIR/N.eml (the data as received, dots
removed), then described by one JSON line in DIR/messages.jsonl: n, file,
peer, helo, tls, mail_from, mail_options (the parameters of MAIL), rcpt_tos,
size. DIR/connections.log gets one line
per connection.
"""
import argparse
import asyncio
import json
import os
import signal
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Rules:
    """The scripted replies, read again when the file's time changes."""

    def __init__(self, path):
        self.path, self.mtime, self.data = path, None, {}

    def reply(self, section, key):
        if self.path:
            try:
                m = os.stat(self.path).st_mtime_ns
                if m != self.mtime:
                    with open(self.path) as f:
                        self.data = json.load(f)
                    self.mtime = m
            except (OSError, ValueError):
                self.data, self.mtime = {}, None
        return self.data.get(section, {}).get((key or "").strip("<>").lower())


class Handler:
    def __init__(self, rules, capture):
        self.rules, self.capture, self.count = rules, capture, 0

    @staticmethod
    def _closing(server, reply):
        if reply.startswith("421"):
            asyncio.get_running_loop().call_soon(server.transport.close)
        return reply

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        r = self.rules.reply("rcpt", address)
        if r:
            return self._closing(server, r)
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        r = self.rules.reply("eod", envelope.mail_from)
        if r:
            return self._closing(server, r)
        self.count += 1
        n = self.count
        body = envelope.original_content or b""
        name = f"{n}.eml"
        with open(os.path.join(self.capture, name), "wb") as f:
            f.write(body)
        rec = {"n": n, "file": name, "peer": session.peer[0], "helo": session.host_name,
               "tls": session.ssl is not None, "mail_from": envelope.mail_from or "",
               "auth": (session.auth_data.login.decode() if isinstance(
                   session.auth_data, LoginPassword) else None),
               "mail_options": envelope.mail_options, "rcpt_tos": envelope.rcpt_tos,
               "size": len(body)}
        with open(os.path.join(self.capture, "messages.jsonl"), "a") as f:
            f.write(json.dumps(rec) + "\n")
        return f"250 2.0.0 OK: queued as {n}"


class PeerSMTP(SMTP):
    def connection_made(self, transport):
        with open(os.path.join(self.event_handler.capture, "connections.log"), "a") as f:
            f.write(f"{transport.get_extra_info('peername')[0]}\n")
        super().connection_made(transport)
        if transport.get_extra_info("ssl_object") is not None:  # TLS from the first byte
            self.session.ssl = {"implicit": True}

    async def smtp_DATA(self, arg):
        # aiosmtpd has no hook for the DATA command itself; refuse it here.
        r = self.event_handler.rules.reply("data", self.envelope.mail_from)
        if r and self.envelope.rcpt_tos:
            await self.push(r)
            if r.startswith("421"):
                self.transport.close()
            return
        await super().smtp_DATA(arg)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--capture", required=True)
    ap.add_argument("--pidfile", required=True)
    ap.add_argument("--name", default="mx.py.test")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--rules")
    ap.add_argument("--auth")
    ap.add_argument("--tls-on-connect", action="store_true")
    ap.add_argument("--require-starttls", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.capture, exist_ok=True)
    ctx = None
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
    handler = Handler(Rules(a.rules), a.capture)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    login = None
    if a.auth:
        user, _, password = a.auth.partition(":")
        login = (user.encode(), password.encode())

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and (auth_data.login, auth_data.password) == login)
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    relay = {}
    if login:
        # TLS from the first byte is TLS too, which aiosmtpd does not see
        relay = dict(auth_required=True, authenticator=authenticator,
                     auth_require_tls=not a.tls_on_connect)

    def factory():
        return PeerSMTP(handler, hostname=a.name, ident="e2e peer",
                        tls_context=None if a.tls_on_connect else ctx,
                        require_starttls=a.require_starttls, enable_SMTPUTF8=True,
                        decode_data=False, timeout=60, **relay)

    srv = loop.run_until_complete(loop.create_server(
        factory, a.host, a.port, reuse_address=True,
        ssl=ctx if a.tls_on_connect else None))
    with open(a.pidfile, "w") as f:
        f.write(f"{os.getpid()}\n")
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, loop.stop)
    print(f"listening on {a.host}:{a.port} tls={'yes' if ctx else 'no'}", flush=True)
    try:
        loop.run_forever()
    finally:
        srv.close()
        try:
            os.unlink(a.pidfile)
        except OSError:
            pass


if __name__ == "__main__":
    main()
