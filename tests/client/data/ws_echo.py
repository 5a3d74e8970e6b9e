#!/usr/bin/python3
# A WebSocket echo server for the client tests, on python3-websockets (10.x): it listens on
# 127.0.0.1 (or the given address) on a port the kernel chose, prints "PORT=<n>" once it
# accepts, echoes every message as it came (text as text, binary as binary) and prints
# "closed <code> <reason>" when a connection ends.
#
# Switches: --deflate (permessage-deflate, else no compression), --tls CERT KEY, --subprotocol
# NAME, --basic USER:PASSWORD (a 401 without them), --move FROM=TO (a 301 from path FROM to
# TO), --close CODE (closes with CODE after the first message), --show NAME (prints
# "header NAME: <value>" of each request, "-" without it).
import argparse
import asyncio
import base64
import http
import ssl
import sys

import websockets


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--deflate", action="store_true")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--subprotocol")
    parser.add_argument("--basic")
    parser.add_argument("--move", action="append", default=[])
    parser.add_argument("--close", type=int)
    parser.add_argument("--show", action="append", default=[])
    options = parser.parse_args()
    moves = dict(item.split("=", 1) for item in options.move)

    async def gate(path, headers):
        for name in options.show:
            print("header %s: %s" % (name, headers.get(name, "-")), flush=True)
        if path in moves:
            return http.HTTPStatus.MOVED_PERMANENTLY, [("Location", moves[path])], b""
        if options.basic:
            expected = "Basic " + base64.b64encode(options.basic.encode()).decode()
            if headers.get("Authorization") != expected:
                return (http.HTTPStatus.UNAUTHORIZED, [("WWW-Authenticate", 'Basic realm="ws"')], b"who are you\n")
        return None

    async def echo(socket, path):
        try:
            async for message in socket:
                await socket.send(message)
                if options.close:
                    await socket.close(code=options.close, reason="bye")
                    break
        except websockets.ConnectionClosed:
            pass
        print("closed", socket.close_code, socket.close_reason, flush=True)

    async def run():
        context = None
        if options.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(options.tls[0], options.tls[1])
        server = await websockets.serve(
            echo, options.host, 0, ssl=context, process_request=gate,
            compression="deflate" if options.deflate else None,
            subprotocols=[options.subprotocol] if options.subprotocol else None,
            max_size=128 * 1024 * 1024, ping_interval=None)
        port = server.sockets[0].getsockname()[1]
        print("PORT=%d" % port, flush=True)
        await asyncio.Future()

    asyncio.run(run())


if __name__ == "__main__":
    sys.exit(main())
