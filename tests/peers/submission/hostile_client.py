#!/usr/bin/python3
"""hostile_client.py - a client that breaks the rules of SMTP against a listener,
one connection per case, and prints one JSON line per case:
  {"case": NAME, "replies": [reply lines...], "closed": bool}

Usage: hostile_client.py HOST PORT DOMAIN [TIMEOUT_S]
Recipients of the hostile cases are hNAME@DOMAIN (none of them may ever
arrive); the last case sends one clean message to clean@DOMAIN. TIMEOUT_S is
the listener's LISTEN_TIMEOUT (the slow client waits a little longer).
"""
import json
import socket
import sys
import time


class Client:
    def __init__(self, host, port):
        self.s = socket.create_connection((host, port), timeout=30)
        self.buffer = b""
        self.replies = []
        self.closed = False

    def send(self, data):
        try:
            self.s.sendall(data)
        except OSError:
            self.closed = True

    def reply(self, timeout=30):
        """reply - the next whole reply (its last line), or None at the end."""
        self.s.settimeout(timeout)
        text = []
        while True:
            while b"\r\n" not in self.buffer:
                try:
                    chunk = self.s.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    self.closed = True
                    return None
                self.buffer += chunk
            line, self.buffer = self.buffer.split(b"\r\n", 1)
            text.append(line.decode(errors="replace"))
            if len(line) < 4 or line[3:4] != b"-":
                self.replies.append(text[-1])
                return text[-1]

    def talk(self, line):
        self.send(line + b"\r\n")
        return self.reply()

    def drain(self):
        """drain - every reply until the server closes (bounded)."""
        for _ in range(20000):
            if self.reply(timeout=10) is None:
                break

    def close(self):
        self.s.close()


def greeted(host, port):
    c = Client(host, port)
    c.reply()
    c.talk(b"EHLO client.test")
    return c


def run(host, port, domain, timeout):
    d = domain.encode()
    out = []

    def record(name, c):
        out.append({"case": name, "replies": c.replies, "closed": c.closed})
        c.close()

    # a pipelined burst before the greeting
    c = Client(host, port)
    c.send(b"EHLO client.test\r\nMAIL FROM:<a@client.test>\r\nRCPT TO:<hburst@" + d +
           b">\r\nDATA\r\nSubject: burst\r\n\r\nspam\r\n.\r\nQUIT\r\n")
    c.drain()
    record("burst before the greeting", c)

    # a command line of 100 kB
    c = greeted(host, port)
    c.talk(b"MAIL FROM:<" + b"x" * 100000 + b"@client.test>")
    c.talk(b"QUIT")
    record("100 kB line", c)

    # 10,000 recipients pipelined, then no message
    c = greeted(host, port)
    c.talk(b"MAIL FROM:<a@client.test>")
    c.send(b"".join(b"RCPT TO:<hmany%d@%s>\r\n" % (i, d) for i in range(10000)))
    for _ in range(10000):
        if c.reply() is None:
            break
    c.talk(b"RSET")
    c.talk(b"QUIT")
    record("10000 recipients", c)

    # NUL bytes in a command and in a message
    c = greeted(host, port)
    c.talk(b"NOOP\x00x")
    c.talk(b"MAIL FROM:<a@client.test>")
    c.talk(b"RCPT TO:<hnul@" + d + b">")
    c.talk(b"DATA")
    c.send(b"Subject: nul\r\n\r\na\x00b\r\n.\r\n")
    c.reply()
    c.talk(b"QUIT")
    record("NUL bytes", c)

    # bare LF, smuggling a second transaction behind LF . CR LF
    c = greeted(host, port)
    c.talk(b"MAIL FROM:<a@client.test>")
    c.talk(b"RCPT TO:<hlf@" + d + b">")
    c.talk(b"DATA")
    c.send(b"Subject: lf\r\n\r\nfirst\n.\r\nMAIL FROM:<evil@client.test>\r\nRCPT TO:<hsmuggled@" +
           d + b">\r\nDATA\r\nsmuggled\r\n.\r\n")
    c.reply()
    c.talk(b"QUIT")
    record("bare LF", c)

    # a slow client: half a command, then nothing
    c = greeted(host, port)
    c.send(b"MAIL FROM:<a@cli")
    time.sleep(timeout + 1.0)
    c.reply(timeout=10)
    record("slow client", c)

    # the client leaves in the middle of a message
    c = greeted(host, port)
    c.talk(b"MAIL FROM:<a@client.test>")
    c.talk(b"RCPT TO:<hleft@" + d + b">")
    c.talk(b"DATA")
    c.send(b"Subject: left\r\n\r\nhalf a mess")
    record("disconnect in DATA", c)

    # and a clean message, which must arrive
    c = greeted(host, port)
    c.talk(b"MAIL FROM:<a@client.test>")
    c.talk(b"RCPT TO:<clean@" + d + b">")
    c.talk(b"DATA")
    c.send(b"Subject: clean\r\n\r\nall is well\r\n.\r\n")
    c.reply()
    c.talk(b"QUIT")
    record("clean message", c)
    return out


def main():
    host, port, domain = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    timeout = float(sys.argv[4]) if len(sys.argv) > 4 else 2.0
    for r in run(host, port, domain, timeout):
        print(json.dumps(r))
    return 0


if __name__ == "__main__":
    sys.exit(main())
