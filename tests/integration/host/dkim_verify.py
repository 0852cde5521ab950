#!/usr/bin/python3
"""dkim_verify.py - checks the DKIM signatures of a message with Debian's
python3-dkim (an implementation that is not ours), the keys' DNS records
given on the command line instead of asked of DNS.

  dkim_verify.py MESSAGE_FILE NAME=RECORD...

Prints one line per DKIM-Signature field ("ok a=... d=... s=..." or "bad ...")
and exits 0 only when there is at least one and every one verifies.
"""
import re
import sys

import dkim


def main():
    with open(sys.argv[1], "rb") as f:
        message = f.read()
    records = {}
    for arg in sys.argv[2:]:
        name, _, record = arg.partition("=")
        records[name.rstrip(".").lower()] = record.encode()

    def dnsfunc(name, timeout=5):
        if isinstance(name, bytes):
            name = name.decode()
        return records.get(name.rstrip(".").lower())

    checker = dkim.DKIM(message)
    headers = re.findall(rb"^DKIM-Signature:", message.split(b"\r\n\r\n", 1)[0], re.M | re.I)
    good = 0
    for idx in range(len(headers)):
        try:
            ok = checker.verify(idx=idx, dnsfunc=dnsfunc)
        except dkim.ValidationError as e:
            print("bad", e)
            ok = False
        print(("ok" if ok else "bad"), checker.signature_fields.get(b"a", b"").decode(),
              checker.signature_fields.get(b"d", b"").decode(),
              checker.signature_fields.get(b"s", b"").decode())
        good += 1 if ok else 0
    return 0 if headers and good == len(headers) else 1


if __name__ == "__main__":
    sys.exit(main())
