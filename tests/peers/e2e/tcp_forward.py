#!/usr/bin/env python3
"""tcp_forward.py - a plain TCP forwarder for the end-to-end tests: every
connection to LISTEN_HOST:LISTEN_PORT is joined to TARGET_HOST:TARGET_PORT,
bytes passed both ways unchanged, until either side closes. It hides from an
installation that a server it delivers to is its own listener, so that a mail
loop goes round as it would between two hosts. Runs until killed (by PID);
at most 200 connections, each at most 60 s.

usage: tcp_forward.py LISTEN_HOST LISTEN_PORT TARGET_HOST TARGET_PORT PIDFILE
"""
import os
import socket
import sys
import threading

MAX_CONNECTIONS = 200
CONNECTION_SECONDS = 60


def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client, target):
    try:
        upstream = socket.create_connection(target, timeout=10)
    except OSError:
        client.close()
        return
    for s in (client, upstream):
        s.settimeout(CONNECTION_SECONDS)
    other = threading.Thread(target=pump, args=(upstream, client), daemon=True)
    other.start()
    pump(client, upstream)
    other.join(CONNECTION_SECONDS)
    client.close()
    upstream.close()


def main():
    host, port, thost, tport, pidfile = sys.argv[1:6]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, int(port)))
    listener.listen(16)
    with open(pidfile, "w") as f:
        f.write(str(os.getpid()))
    for _ in range(MAX_CONNECTIONS):
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, (thost, int(tport))), daemon=True).start()


if __name__ == "__main__":
    main()
