#!/usr/bin/python3
"""postfix_capture.py - the two helpers of the Postfix peer of the end-to-end
tests.

  postfix_capture.py capture DIR QUEUE_ID s:SENDER RCPT...
      Run by Postfix's pipe service for every queued message: the message
      (on standard input, lines ended by LF as Postfix stores them) goes to
      DIR/QUEUE_ID.eml, then one JSON line to DIR/messages.jsonl in the format
      of the other peers: n, file, peer, helo, tls, mail_from, rcpt_tos, size.
      helo, peer and tls are read from the Received header that Postfix's
      smtpd put in front of the message.
  postfix_capture.py rules RULES.json ETC_DIR
      Writes the scripted replies of RULES.json (see aiosmtpd_peer.py) as the
      texthash tables rcpt_access, data_access and eod_access in ETC_DIR.
"""
import fcntl
import json
import os
import re
import sys


def first_received(data):
    """The first Received header, unfolded, or ''."""
    lines = data.split(b"\n")
    if not lines or not lines[0].lower().startswith(b"received:"):
        return ""
    text = lines[0]
    for line in lines[1:]:
        if not line[:1] in (b" ", b"\t"):
            break
        text += b" " + line.strip()
    return text.decode("latin-1")


def capture(directory, queue_id, sender, recipients):
    data = sys.stdin.buffer.read()
    name = f"{queue_id}.eml"
    tmp = os.path.join(directory, f".{name}.tmp")
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, os.path.join(directory, name))
    received = first_received(data)
    m = re.match(r"Received: from (\S+) \(\S+ \[([0-9.]+)\]\)", received)
    rec = {"n": 0, "file": name, "queue_id": queue_id,
           "peer": m.group(2) if m else "", "helo": m.group(1) if m else "",
           "tls": "with ESMTPS" in received or "(using TLS" in received,
           "mail_from": sender, "rcpt_tos": recipients, "size": len(data)}
    with open(os.path.join(directory, "messages.jsonl"), "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.write(json.dumps(rec) + "\n")
        f.flush()
        fcntl.flock(f, fcntl.LOCK_UN)


def rules(path, etc):
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        data = {}
    for section, table in (("rcpt", "rcpt_access"), ("data", "data_access"),
                           ("eod", "eod_access")):
        tmp = os.path.join(etc, f".{table}.tmp")
        with open(tmp, "w") as f:
            for key, reply in sorted(data.get(section, {}).items()):
                f.write(f"{key.lower()} {reply}\n")
        os.rename(tmp, os.path.join(etc, table))


def main(argv):
    if len(argv) >= 5 and argv[1] == "capture" and argv[4].startswith("s:"):
        capture(argv[2], argv[3], argv[4][2:], argv[5:])
        return 0
    if len(argv) == 4 and argv[1] == "rules":
        rules(argv[2], argv[3])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
