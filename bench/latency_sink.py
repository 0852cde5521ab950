#!/usr/bin/python3
"""latency_sink.py - the receiving end of the latency case of bench.py: a
minimal SMTP server that accepts every message and writes, the moment the end
of a message's data arrives, one line "arrived SECONDS" with the monotonic
clock (the same clock as the harness's time.monotonic, also across network
namespaces) to the --out file, flushed at once.

  latency_sink.py --out FILE ADDR:PORT [ADDR:PORT ...]

It keeps nothing of the messages. SIGTERM ends it.
"""
import argparse
import asyncio
import signal
import time

REPLIES = {
    b"HELO": b"250 latency.sink\r\n",
    b"EHLO": b"250-latency.sink\r\n250-8BITMIME\r\n250 SIZE 104857600\r\n",
    b"MAIL": b"250 2.1.0 OK\r\n",
    b"RCPT": b"250 2.1.5 OK\r\n",
    b"RSET": b"250 2.0.0 OK\r\n",
    b"NOOP": b"250 2.0.0 OK\r\n",
    b"DATA": b"354 End data with <CR><LF>.<CR><LF>\r\n",
    b"QUIT": b"221 2.0.0 Bye\r\n",
}


def serve(out):
    async def session(reader, writer):
        writer.write(b"220 latency.sink ESMTP\r\n")
        in_data = False
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                if in_data:
                    if line in (b".\r\n", b".\n"):
                        out.write("arrived %.6f\n" % time.monotonic())
                        out.flush()
                        in_data = False
                        writer.write(b"250 2.0.0 OK: queued\r\n")
                    continue
                verb = line[:4].upper()
                writer.write(REPLIES.get(verb, b"502 5.5.2 Not here\r\n"))
                await writer.drain()
                if verb == b"DATA":
                    in_data = True
                if verb == b"QUIT":
                    break
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        writer.close()

    return session


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("listen", nargs="+")
    a = ap.parse_args()
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    with open(a.out, "a") as out:
        for spec in a.listen:
            host, port = spec.rsplit(":", 1)
            loop.run_until_complete(asyncio.start_server(serve(out), host, int(port),
                                                         reuse_address=True))
        for s in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(s, loop.stop)
        loop.run_forever()


if __name__ == "__main__":
    main()
