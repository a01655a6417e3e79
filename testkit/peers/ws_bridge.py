#!/usr/bin/python3
"""A WebSocket server of another make (Python's websockets) in front of the protocol test
server: each WebSocket connection gets a TCP connection of its own to 127.0.0.1:<target>.

The client's messages go to the TCP side as they are, after a stream header that the bridge
sends in the client's name; the server's stream header and first features are taken off, and
every top-level element the server sends goes out as one text message (in continuation
frames of --fragment bytes when set). The bridge pings every --ping-interval seconds and
prints "pong N" for each pong; a ping left unanswered closes the connection with 1011.
When the server ends its stream or its connection, the bridge closes with --close-code.
Listens on 127.0.0.1 only.
"""

import argparse
import asyncio
import ssl
import sys

import websockets

STREAM_HEADER = (
    "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "to='corp' version='1.0'>"
)


def log(*parts):
    print(*parts, flush=True)


class Splitter:
    """Cuts the server's bytes into top-level elements of its stream."""

    def __init__(self):
        self.buffer = ""
        self.depth = 0  # 1 inside <stream:stream>
        self.start = None  # where the current top-level element starts
        self.pos = 0
        self.ended = False

    def feed(self, text):
        self.buffer += text
        out = []
        while True:
            lt = self.buffer.find("<", self.pos)
            if lt < 0:
                self.pos = len(self.buffer)
                break
            gt = self._tag_end(lt)
            if gt < 0:
                self.pos = lt
                break
            tag = self.buffer[lt:gt + 1]
            self.pos = gt + 1
            if tag.startswith("<?") or tag.startswith("<!"):
                continue
            if tag.startswith("</"):
                self.depth -= 1
                if self.depth == 0:
                    self.ended = True
                    break
                if self.depth == 1 and self.start is not None:
                    out.append(self.buffer[self.start:self.pos])
                    self.start = None
            elif tag.endswith("/>"):
                if self.depth == 1:
                    out.append(tag)
            else:
                if self.depth == 1:
                    self.start = lt
                self.depth += 1
        # Keep only what is still needed.
        keep = self.start if self.start is not None else self.pos
        self.buffer = self.buffer[keep:]
        if self.start is not None:
            self.start = 0
        self.pos -= keep
        return out

    def _tag_end(self, lt):
        quote = None
        for i in range(lt + 1, len(self.buffer)):
            c = self.buffer[i]
            if quote:
                if c == quote:
                    quote = None
            elif c in "'\"":
                quote = c
            elif c == ">":
                return i
        return -1


async def bridge(ws, args):
    reader, writer = await asyncio.open_connection("127.0.0.1", args.target_port)
    writer.write(STREAM_HEADER.encode())
    await writer.drain()
    splitter = Splitter()
    pongs = 0

    async def from_server():
        features_seen = False
        while True:
            data = await reader.read(65536)
            if not data:
                break
            for element in splitter.feed(data.decode("utf-8")):
                if not features_seen and element.startswith("<stream:features"):
                    features_seen = True
                    continue
                if args.fragment > 0 and len(element) > args.fragment:
                    pieces = [element[i:i + args.fragment] for i in range(0, len(element), args.fragment)]
                    log("fragmented into", len(pieces))
                    await ws.send(pieces)
                else:
                    await ws.send(element)
            if splitter.ended:
                break
        log("server ended; closing with", args.close_code)
        await ws.close(code=args.close_code, reason="stream ended")

    async def from_client():
        async for message in ws:
            if isinstance(message, bytes):
                message = message.decode("utf-8")
            writer.write(message.encode())
            await writer.drain()

    async def pinger():
        nonlocal pongs
        while args.ping_interval > 0:
            await asyncio.sleep(args.ping_interval)
            waiter = await ws.ping()
            try:
                await asyncio.wait_for(waiter, timeout=args.pong_timeout)
            except asyncio.TimeoutError:
                log("no pong; closing with 1011")
                await ws.close(code=1011, reason="no pong")
                return
            pongs += 1
            log("pong", pongs)

    tasks = [asyncio.ensure_future(t()) for t in (from_server, from_client, pinger)]
    try:
        await asyncio.wait(tasks[:2], return_when=asyncio.FIRST_COMPLETED)
    except websockets.ConnectionClosed:
        pass
    finally:
        for t in tasks:
            t.cancel()
        writer.close()
        log("connection done; close code", ws.close_code)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--target-port", type=int, required=True)
    parser.add_argument("--ping-interval", type=float, default=0)
    parser.add_argument("--pong-timeout", type=float, default=10)
    parser.add_argument("--fragment", type=int, default=0)
    parser.add_argument("--close-code", type=int, default=1000)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    context = None
    if args.cert and args.key:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    async def handler(ws, path=None):
        log("connection", path)
        try:
            await bridge(ws, args)
        except Exception as e:  # shown in the test's failure output
            log("bridge failed:", repr(e))

    async with websockets.serve(handler, "127.0.0.1", args.port, ssl=context, ping_interval=None,
                                max_size=None):
        log("listening on", args.port)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
