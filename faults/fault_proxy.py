#!/usr/bin/python3
"""fault_proxy.py - a TCP proxy that stands between the delivery module and a
receiving SMTP server on loopback and breaks each connection in one chosen way,
so that the fault campaigns can watch what the system makes of it.

  fault_proxy.py --upstream ADDR:PORT --pidfile FILE [--log FILE]
                 --listen ADDR:PORT=MODE [--listen ...]

Every listening address has its own MODE, ACTION@STEP:
  ACTION  pass     forward everything (no fault)
          stall    forward up to STEP, then forward nothing more either way and
                   hold the connection open until the client closes it
          reset    at STEP close both sides with a TCP reset
          garbage  at STEP send the client binary garbage instead of the
                   server's reply, then forward as before
          slow     from STEP on, hand the server's bytes to the client one a second
          drip     at STEP answer the client with an endless reply of continuation
                   lines ("250-..."), one a second, and nothing else
  STEP    connect  as the client connects (before the greeting)
          greeting once the server's greeting went to the client
          ehlo, mail, rcpt, data, quit
                   as the client sends that command (before it is forwarded; for
                   garbage: the reply to it is replaced)
          middata  once 64 KiB of message data went to the server
          dot      as the end marker comes: reset drops it, stall forwards it and
                   holds the server's reply back, garbage replaces that reply
Loopback only: ADDR must be in 127.0.0.0/8. Each connection is logged as one
line (address, mode, what happened, bytes each way, seconds). The proxy runs
until SIGTERM; every connection it holds is bounded to 600 s.
"""
import argparse
import ipaddress
import os
import signal
import socket
import struct
import sys
import threading
import time

STEPS = ("connect", "greeting", "ehlo", "mail", "rcpt", "data", "quit", "middata", "dot")
ACTIONS = ("pass", "stall", "reset", "garbage", "slow", "drip")
MIDDATA_BYTES = 64 * 1024
CONNECTION_LIMIT_S = 600
GARBAGE = b"\x00\xff\x1b[2J\x7f\xfe garbage \x80\x81\x82\r\n"


def loopback(address):
    host, _, port = address.rpartition(":")
    if not ipaddress.ip_address(host) in ipaddress.ip_network("127.0.0.0/8"):
        raise SystemExit(f"fault_proxy: {host} is not a loopback address")
    return host, int(port)


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", buffering=1) if path else sys.stderr

    def line(self, text):
        with self.lock:
            self.file.write(f"{time.strftime('%H:%M:%S')} {text}\n")


def reset(sock):
    """Close with a TCP reset (linger 0), waking a thread that reads it."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.shutdown(socket.SHUT_RD)
    except OSError:
        pass
    sock.close()


class Connection:
    """One client and its upstream connection, with the fault of its address."""

    def __init__(self, client, upstream, mode, log, listen):
        self.client, self.upstream_addr, self.log, self.listen = client, upstream, log, listen
        self.action, _, self.step = mode.partition("@")
        self.server = None
        self.done = threading.Event()
        self.fault = threading.Event()  # set once the fault struck
        self.lock = threading.Lock()
        self.garbage_due = False  # the next server reply is replaced
        self.hold_replies = False  # server bytes are no longer forwarded
        self.slow = False
        self.sent_up = self.sent_down = 0
        self.what = "closed"
        self.start = time.monotonic()

    def strike(self, what):
        self.fault.set()
        self.what = what

    def run(self):
        try:
            self.client.settimeout(CONNECTION_LIMIT_S)
            if self.action == "reset" and self.step == "connect":
                self.strike("reset at connect")
                reset(self.client)
                return
            self.server = socket.create_connection(self.upstream_addr, timeout=10)
            self.server.settimeout(CONNECTION_LIMIT_S)
            if self.action == "slow" and self.step == "connect":
                self.slow = True
                self.strike("slow from connect")
            if self.action == "stall" and self.step == "connect":
                self.strike("stall at connect")
                self.hold()
                return
            down = threading.Thread(target=self.server_to_client, daemon=True)
            down.start()
            self.client_to_server()
            down.join(CONNECTION_LIMIT_S)
        except OSError as e:
            if not self.fault.is_set():
                self.what = f"error {e}"
        finally:
            for s in (self.client, self.server):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass
            self.log.line(
                f"{self.listen} {self.action}@{self.step}: {self.what}, "
                f"{self.sent_up} bytes up, {self.sent_down} down, "
                f"{time.monotonic() - self.start:.1f} s")

    def hold(self):
        """Forward nothing more; wait until the client closes (bounded)."""
        self.hold_replies = True
        deadline = time.monotonic() + CONNECTION_LIMIT_S
        self.client.settimeout(1)
        while time.monotonic() < deadline:
            try:
                if not self.client.recv(65536):
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        self.what += ", client closed"

    def drip(self):
        """Continuation lines, one a second, until the client goes (bounded)."""
        deadline = time.monotonic() + CONNECTION_LIMIT_S
        n = 0
        while time.monotonic() < deadline:
            n += 1
            try:
                line = f"250-still talking {n}\r\n".encode()
                self.client.sendall(line)
                self.sent_down += len(line)
            except OSError:
                break
            time.sleep(1)
        self.what += f", {n} lines"

    def reset_both(self, where):
        self.strike(f"reset at {where}")
        reset(self.client)
        if self.server is not None:
            reset(self.server)
            self.server = None

    def client_to_server(self):
        pending = b""
        in_data = False
        data_bytes = 0
        while True:
            chunk = self.client.recv(65536)
            if not chunk:
                return
            pending += chunk
            out = b""
            # Walk the bytes line by line to find commands and the end marker.
            while True:
                end = pending.find(b"\n")
                if end < 0:
                    if in_data and len(pending) > 4096:  # long data line: keep flowing
                        out += pending[:-8]
                        data_bytes += len(pending) - 8
                        pending = pending[-8:]
                    break
                line, pending = pending[:end + 1], pending[end + 1:]
                if in_data:
                    if line in (b".\r\n", b".\n"):
                        in_data = False
                        if self.step == "dot":
                            if self.action == "reset":
                                self.send_up(out)
                                self.reset_both("dot")
                                return
                            if self.action == "stall":
                                # Hold the replies before the marker goes up:
                                # a quick server's 250 must not slip through.
                                self.hold_replies = True
                                self.send_up(out + line)
                                self.strike("stall after dot")
                                self.hold()
                                return
                            if self.action == "garbage":
                                self.garbage_due = True
                    else:
                        data_bytes += len(line)
                    out += line
                    if (self.step == "middata" and data_bytes >= MIDDATA_BYTES and
                            in_data and self.action in ("stall", "reset")):
                        self.send_up(out)
                        if self.action == "reset":
                            self.reset_both("middata")
                            return
                        self.strike(f"stall mid-data after {data_bytes} bytes")
                        self.hold()
                        return
                    continue
                verb = line.split(b" ")[0].strip().lower()
                verb = verb.split(b":")[0]
                if verb == b"data":
                    in_data = True  # (the 354 is assumed)
                if verb.decode("ascii", "replace") == self.step:
                    if self.action == "reset":
                        self.send_up(out)
                        self.reset_both(self.step)
                        return
                    if self.action == "stall":
                        self.send_up(out)
                        self.strike(f"stall at {self.step}")
                        self.hold()
                        return
                    if self.action == "garbage":
                        self.garbage_due = True
                    if self.action == "drip":
                        self.send_up(out)
                        self.strike(f"drip at {self.step}")
                        self.hold_replies = True
                        self.drip()
                        return
                    if self.action == "slow":
                        self.slow = True
                        self.strike(f"slow from {self.step}")
                out += line
            self.send_up(out)

    def send_up(self, data):
        if data and self.server is not None:
            self.server.sendall(data)
            self.sent_up += len(data)

    def server_to_client(self):
        greeted = False
        try:
            while True:
                server = self.server
                if server is None:
                    return
                chunk = server.recv(65536)
                if not chunk:
                    if not self.hold_replies:  # a stalled client must not see the close
                        self.client.shutdown(socket.SHUT_WR)
                    return
                if self.hold_replies:
                    continue  # swallowed: the client waits for ever
                if self.garbage_due and not (self.step == "greeting" and not greeted):
                    self.garbage_due = False
                    self.strike(f"garbage for {self.step}")
                    self.client.sendall(GARBAGE)
                    self.sent_down += len(GARBAGE)
                    continue
                if self.step == "greeting" and not greeted:
                    greeted = True
                    if self.action == "drip":
                        self.strike("drip for greeting")
                        self.hold_replies = True
                        self.drip()
                        return
                    if self.action == "garbage":
                        self.strike("garbage greeting")
                        self.client.sendall(GARBAGE)
                        self.sent_down += len(GARBAGE)
                        continue
                    self.send_down(chunk)
                    if self.action == "reset":
                        self.reset_both("greeting")
                        return
                    if self.action == "stall":
                        self.strike("stall after greeting")
                        self.hold_replies = True
                    if self.action == "slow":
                        self.slow = True
                        self.strike("slow after greeting")
                    continue
                self.send_down(chunk)
        except OSError:
            return

    def send_down(self, data):
        if not self.slow:
            self.client.sendall(data)
            self.sent_down += len(data)
            return
        for i in range(len(data)):
            if self.hold_replies:
                return
            self.client.sendall(data[i:i + 1])
            self.sent_down += 1
            time.sleep(1)


def serve(listener, upstream, mode, log, listen):
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        c = Connection(client, upstream, mode, log, listen)
        threading.Thread(target=c.run, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description="fault-injecting SMTP proxy (loopback)")
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--listen", action="append", required=True, metavar="ADDR:PORT=MODE")
    parser.add_argument("--pidfile", required=True)
    parser.add_argument("--log")
    args = parser.parse_args()
    upstream = loopback(args.upstream)
    log = Log(args.log)
    threads = []
    for entry in args.listen:
        address, _, mode = entry.partition("=")
        action, _, step = mode.partition("@")
        if action not in ACTIONS or (action != "pass" and step not in STEPS):
            raise SystemExit(f"fault_proxy: bad mode {mode!r}")
        host, port = loopback(address)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, port))
        listener.listen(64)
        t = threading.Thread(target=serve, args=(listener, upstream, mode, log, address),
                             daemon=True)
        threads.append(t)
    for t in threads:
        t.start()
    with open(args.pidfile + ".tmp", "w") as f:
        f.write(f"{os.getpid()}\n")
    os.rename(args.pidfile + ".tmp", args.pidfile)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(1):
        pass


if __name__ == "__main__":
    main()
