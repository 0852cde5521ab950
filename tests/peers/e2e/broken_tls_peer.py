#!/usr/bin/python3
"""broken_tls_peer.py - a mail server that offers STARTTLS, agrees to it, and
then breaks the handshake: after "220 Ready to start TLS" it sends plain text
instead of a TLS record and closes. Used by the end-to-end tests for the
failed-server memory.

  broken_tls_peer.py --host ADDR --port PORT --dir DIR --pidfile FILE

DIR/connections.log gets one line per connection and DIR/commands.log every
command received, so a test can tell how often the server was contacted.
Anything other than EHLO, HELO, STARTTLS, NOOP and QUIT is refused for now
(451), so a client that goes on without TLS retries later.
"""
import argparse
import asyncio
import os
import signal


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--pidfile", required=True)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)

    def note(name, text):
        with open(os.path.join(a.dir, name), "a") as f:
            f.write(text + "\n")

    async def session(reader, writer):
        note("connections.log", writer.get_extra_info("peername")[0])
        writer.write(b"220 broken.test ESMTP e2e peer\r\n")
        try:
            while True:
                line = await asyncio.wait_for(reader.readline(), 60)
                if not line:
                    break
                text = line.decode("latin-1").rstrip("\r\n")
                note("commands.log", text)
                verb = text.split(" ", 1)[0].upper()
                if verb == "EHLO":
                    writer.write(b"250-broken.test\r\n250-8BITMIME\r\n250 STARTTLS\r\n")
                elif verb == "HELO":
                    writer.write(b"250 broken.test\r\n")
                elif verb == "STARTTLS":
                    writer.write(b"220 2.0.0 Ready to start TLS\r\n")
                    await writer.drain()
                    writer.write(b"this is not a TLS record\r\n" * 4)
                    await writer.drain()
                    break
                elif verb == "NOOP":
                    writer.write(b"250 2.0.0 OK\r\n")
                elif verb == "QUIT":
                    writer.write(b"221 2.0.0 Bye\r\n")
                    break
                else:
                    writer.write(b"451 4.7.0 nothing is accepted here now\r\n")
                await writer.drain()
        except (asyncio.TimeoutError, ConnectionError):
            pass
        finally:
            writer.close()

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    srv = loop.run_until_complete(asyncio.start_server(session, a.host, a.port,
                                                       reuse_address=True))
    with open(a.pidfile, "w") as f:
        f.write(f"{os.getpid()}\n")
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, loop.stop)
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
