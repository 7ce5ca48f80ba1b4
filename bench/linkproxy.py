#!/usr/bin/env python3
"""A distant server's link for benchmarks, on 127.0.0.1: a TCP proxy that
forwards to a target with a fixed delay each way and a bandwidth cap.

  linkproxy.py --target HOST:PORT [--port N] [--delay-ms 20] [--mbit 100]
               [--count-file FILE]

Prints the port it listens on as its first line, then serves until stopped.
Each chunk read from one side reaches the other side --delay-ms later
(20 ms each way: a 40 ms round trip); a new connection reaches the target
one round trip after it is accepted, as a TCP handshake would. The cap is
one link per direction, shared by all connections, as a player's line is:
eight requests at once split it rather than get eight times as much. The
bytes sent from the target to the clients, all connections together, are
written to --count-file whenever a connection closes. TCP's slow start is
not modelled: every connection runs at the cap from its first byte.
"""
import argparse
import asyncio
import os
import sys

# Larger reads keep Python's share small: about 60 MB/s through the proxy
# alone on one core, several times the default cap.
CHUNK = 262144
# A bounded queue per direction holds back reading as TCP's window would:
# 4 MiB, eight times the bandwidth-delay product of 100 Mbit/s at 40 ms.
QUEUE_CHUNKS = 16


class Link:
    """One direction of the line: the time it is busy until."""

    def __init__(self, bytes_per_second):
        self.rate = bytes_per_second
        self.free_at = 0.0

    def leave_at(self, now, size):
        if self.rate <= 0:
            return now
        self.free_at = max(self.free_at, now) + size / self.rate
        return self.free_at


class Proxy:
    def __init__(self, args):
        self.target_host, port = args.target.rsplit(":", 1)
        self.target_port = int(port)
        self.delay = args.delay_ms / 1000.0
        rate = args.mbit * 1e6 / 8
        self.down = Link(rate)
        self.up = Link(rate)
        self.count_file = args.count_file
        self.sent_down = 0

    def count_write(self):
        if not self.count_file:
            return
        temporary = self.count_file + ".tmp"
        with open(temporary, "w") as out:
            out.write(f"{self.sent_down}\n")
        os.replace(temporary, self.count_file)

    async def pump(self, reader, writer, link, downstream):
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue(QUEUE_CHUNKS)

        async def send():
            while True:
                at, data = await queue.get()
                wait = at - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:
                    break
                writer.write(data)
                await writer.drain()
                if downstream:
                    self.sent_down += len(data)
            if writer.can_write_eof():
                writer.write_eof()

        sender = asyncio.ensure_future(send())
        try:
            while True:
                data = await reader.read(CHUNK)
                now = loop.time()
                if not data:
                    await queue.put((now + self.delay, None))
                    break
                await queue.put((link.leave_at(now, len(data)) + self.delay, data))
            await sender
        except (ConnectionError, OSError):
            pass
        finally:
            # A reset on either side ends both directions: nothing is left pending.
            if not sender.done():
                sender.cancel()
            await asyncio.gather(sender, return_exceptions=True)

    async def serve(self, client_reader, client_writer):
        await asyncio.sleep(2 * self.delay)
        try:
            target_reader, target_writer = await asyncio.open_connection(
                self.target_host, self.target_port)
        except OSError:
            client_writer.close()
            return
        try:
            await asyncio.gather(
                self.pump(client_reader, target_writer, self.up, False),
                self.pump(target_reader, client_writer, self.down, True),
                return_exceptions=True)
        finally:
            for writer in (client_writer, target_writer):
                writer.close()
            self.count_write()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--delay-ms", type=float, default=20)
    parser.add_argument("--mbit", type=float, default=100, help="0: no cap")
    parser.add_argument("--count-file")
    args = parser.parse_args()
    proxy = Proxy(args)
    proxy.count_write()
    server = await asyncio.start_server(proxy.serve, "127.0.0.1", args.port)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
