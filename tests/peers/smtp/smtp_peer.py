#!/usr/bin/python3
"""Receiving SMTP peer for the SMTP client's integration tests (aiosmtpd).

Run with Debian's interpreter (/usr/bin/python3, which has python3-aiosmtpd):
  smtp_peer.py --host 127.0.0.2 --port 27025 --capture DIR [--tls-cert C --tls-key K]
               [--pidfile F] [--lifetime SECONDS]

Every accepted message is stored byte for byte (as the peer received it, dot-
stuffing undone) in DIR/<n>.eml, and one JSON line per message is appended to
DIR/messages.jsonl: n, helo, tls, mail_from, mail_options, rcpt_tos, size.
RCPT for an address whose local part is "refuse" gets 550, "later" gets 450.
The peer listens on loopback only and ends by itself after --lifetime seconds
(default 120) if nobody stops it; SIGTERM ends it at once.
"""
import argparse
import asyncio
import json
import os
import signal
import ssl

from aiosmtpd.smtp import SMTP


class Handler:
    def __init__(self, capture):
        self.capture = capture
        self.count = 0
        os.makedirs(capture, exist_ok=True)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.split("@", 1)[0].lower()
        if local == "refuse":
            return "550 5.1.1 No such user here"
        if local == "later":
            return "450 4.2.0 Mailbox busy, try later"
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        n = self.count
        content = envelope.original_content or b""
        with open(os.path.join(self.capture, f"{n}.eml"), "wb") as f:
            f.write(content)
        record = {
            "n": n,
            "helo": session.host_name,
            "tls": session.ssl is not None,
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "size": len(content),
        }
        with open(os.path.join(self.capture, "messages.jsonl"), "a") as f:
            f.write(json.dumps(record) + "\n")
        return f"250 2.0.0 OK: queued as {n}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.2")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--hostname", default="mx1.example.test")
    ap.add_argument("--capture", required=True)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--pidfile")
    ap.add_argument("--lifetime", type=float, default=120.0)
    a = ap.parse_args()
    if not a.host.startswith("127."):
        raise SystemExit("smtp_peer.py listens on 127.0.0.0/8 only")

    context = None
    if a.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(a.tls_cert, a.tls_key)

    handler = Handler(a.capture)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(handler, hostname=a.hostname, ident="loopback test peer",
                    tls_context=context, require_starttls=False, timeout=30)

    server = loop.run_until_complete(
        loop.create_server(factory, a.host, a.port, reuse_address=True))
    if a.pidfile:
        with open(a.pidfile, "w") as f:
            f.write(f"{os.getpid()}\n")
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, loop.stop)
    loop.call_later(a.lifetime, loop.stop)
    print(f"listening on {a.host}:{a.port} tls={'yes' if context else 'no'}", flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()
        loop.run_until_complete(server.wait_closed())
        loop.close()


if __name__ == "__main__":
    main()
