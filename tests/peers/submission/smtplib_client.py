#!/usr/bin/python3
"""smtplib_client.py - send one message with Python's smtplib, as an application
would, and print what happened as one JSON line.

Usage: smtplib_client.py HOST PORT --from ADDR --to ADDR[,ADDR...] --subject TEXT
           [--starttls] [--auth USER:PASSWORD] [--source ADDRESS] [--body TEXT]
Output: {"ok": true, "refused": {...}} or {"ok": false, "error": "...", "code": N}
Exit status 0 when the message was accepted for at least one recipient.
"""
import argparse
import json
import smtplib
import ssl
import sys
from email.message import EmailMessage


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("host")
    ap.add_argument("port", type=int)
    ap.add_argument("--from", dest="sender", required=True)
    ap.add_argument("--to", required=True)
    ap.add_argument("--subject", required=True)
    ap.add_argument("--body", default="Hello from smtplib.\n")
    ap.add_argument("--starttls", action="store_true")
    ap.add_argument("--auth")
    ap.add_argument("--source", help="the local address to send from")
    a = ap.parse_args()
    rcpts = a.to.split(",")
    m = EmailMessage()
    m["From"] = a.sender
    m["To"] = ", ".join(rcpts)
    m["Subject"] = a.subject
    m.set_content(a.body)
    try:
        source = (a.source, 0) if a.source else None
        with smtplib.SMTP(a.host, a.port, timeout=20, source_address=source) as s:
            s.ehlo("client.test")
            if a.starttls:
                context = ssl.create_default_context()
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                s.starttls(context=context)
                s.ehlo("client.test")
            if a.auth:
                user, password = a.auth.split(":", 1)
                s.login(user, password)
            refused = s.send_message(m, from_addr=a.sender, to_addrs=rcpts)
        print(json.dumps({"ok": True, "refused": {k: list(map(str, v)) for k, v in refused.items()}}))
        return 0
    except smtplib.SMTPResponseException as e:
        print(json.dumps({"ok": False, "code": e.smtp_code, "error": str(e.smtp_error)}))
    except smtplib.SMTPRecipientsRefused as e:
        codes = [v[0] for v in e.recipients.values()]
        print(json.dumps({"ok": False, "code": codes[0] if codes else 0,
                          "error": str(e.recipients)}))
    except (smtplib.SMTPException, OSError) as e:
        print(json.dumps({"ok": False, "code": 0, "error": str(e)}))
    return 1


if __name__ == "__main__":
    sys.exit(main())
