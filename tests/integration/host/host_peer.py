#!/usr/bin/python3
"""host_peer.py - a receiving mail server (Debian's python3-aiosmtpd) for the
host's integration tests, on one loopback address and port, with scripted
replies and a capture of every accepted message.

  host_peer.py --host ADDR --port PORT --dir DIR

DIR/rules.json is read again whenever it changes; every key is optional:
  {"rcpt": {"address": "550 5.1.1 text"},  the reply to RCPT TO of that address
   "eod_delay": 5,                          seconds to wait before answering the data
   "eod_reply": "451 4.3.0 text"}           the answer to the data (nothing is kept)
DIR/N.eml holds each accepted message; DIR/messages.jsonl one JSON line per
message (mail_from, rcpt_tos, file); DIR/data_started is touched when message
data arrives. DIR/peer.pid holds the process id. SIGTERM ends it.
"""
import argparse
import asyncio
import json
import os
import signal

from aiosmtpd.smtp import SMTP


class Handler:
    def __init__(self, directory):
        self.dir, self.count, self.mtime, self.rules = directory, 0, None, {}

    def rule(self, key):
        path = os.path.join(self.dir, "rules.json")
        try:
            m = os.stat(path).st_mtime_ns
            if m != self.mtime:
                with open(path) as f:
                    self.rules = json.load(f)
                self.mtime = m
        except (OSError, ValueError):
            self.rules, self.mtime = {}, None
        return self.rules.get(key)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        reply = (self.rule("rcpt") or {}).get(address.strip("<>").lower())
        if reply:
            return reply
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        open(os.path.join(self.dir, "data_started"), "w").close()
        delay = self.rule("eod_delay") or 0
        if delay:
            await asyncio.sleep(float(delay))
        reply = self.rule("eod_reply")
        if reply:
            return reply
        self.count += 1
        name = f"{os.getpid()}-{self.count}.eml"
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(envelope.original_content or b"")
        rec = {"file": name, "mail_from": envelope.mail_from or "", "rcpt_tos": envelope.rcpt_tos}
        with open(os.path.join(self.dir, "messages.jsonl"), "a") as f:
            f.write(json.dumps(rec) + "\n")
        return "250 2.0.0 OK: queued"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    handler = Handler(a.dir)
    srv = loop.run_until_complete(loop.create_server(
        lambda: SMTP(handler, hostname="mx.peer.test", decode_data=False, timeout=60),
        a.host, a.port, reuse_address=True))
    with open(os.path.join(a.dir, "peer.pid"), "w") as f:
        f.write(f"{os.getpid()}\n")
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, loop.stop)
    try:
        loop.run_forever()
    finally:
        srv.close()


if __name__ == "__main__":
    main()
