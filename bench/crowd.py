#!/usr/bin/env python3
"""Crowds and probes for bench/run: many clients that hold connections open, and a client that
times fresh requests while they do. Not a test: it prints figures and never fails on them.

  crowd.py hold    PORT IDLE SLOW      IDLE kept-alive connections (one answer each, then quiet)
                                       and SLOW connections sending a request head a byte a second
                                       (reconnecting when the server closes them, as an attacker
                                       would); prints "ready" once all are open, holds until killed
  crowd.py streams PORT COUNT COOKIE   COUNT clients reading "/stream"; "ready" once every one has
                                       its headers; holds until killed
  crowd.py probe   PORT COUNT PATH     COUNT fresh connections one after the other, each asking
                                       PATH once; prints "p50 p99 max" in milliseconds
  crowd.py bodies  PORT COUNT MB [COOKIE]
                                       COUNT clients posting a body of MB megabytes to
                                       /api/login, all but its last byte, and holding it; prints
                                       "ready" and the answers they got ("held" for none) once
                                       each has sent all it will or been answered; holds until
                                       killed
  crowd.py declare PORT COUNT KB HOSTS SEND
                                       COUNT clients without a session, spread over HOSTS source
                                       addresses (127.0.0.2 and on), each declaring a body of KB
                                       kilobytes to /api/login and sending SEND of it ("none",
                                       or "all" but its last byte); "ready" and their answers as
                                       for bodies ("held": none within a second of the last
                                       byte sent); holds until killed
  crowd.py logins  PORT COUNT FIRST     COUNT logins one after the other, each on a fresh connection
                                       from its own source address (the FIRST-th past 127.0.0.1 and on), with
                                       an unknown e-mail; prints "p50 p99 max" in milliseconds and
                                       the statuses they got
  crowd.py upload  PORT MB COOKIE      one logged-in upload of MB megabytes to /api/login that
                                       waits for "100 Continue"; prints the status of its answer
                                       (the refusal, or the login's once the body is in) and the
                                       milliseconds it took
"""
import asyncio
import signal
import socket
import sys
import time

BATCH = 500  # connections opened at once


async def open_conn(port, host=1):
    for _ in range(50):
        try:
            return await asyncio.open_connection("127.0.0.1", port,
                                                  local_addr=("127.0.0.%d" % host, 0))
        except OSError:
            await asyncio.sleep(0.05)
    raise RuntimeError("cannot connect")


async def read_head(reader):
    return await reader.readuntil(b"\r\n\r\n")


async def idle_client(port, opened):
    reader, writer = await open_conn(port)
    writer.write(b"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    head = await read_head(reader)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    await reader.readexactly(length)
    opened()
    await reader.read()  # until the server closes it (idle limit) or we are killed
    writer.close()


async def slow_client(port, opened):
    first = True
    while True:
        reader, writer = await open_conn(port)
        if first:
            opened()
            first = False
        head = b"GET /login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4096
        try:
            for i in range(len(head)):
                writer.write(head[i:i + 1])
                await writer.drain()
                await asyncio.sleep(1)
                if reader.at_eof():
                    break
        except OSError:
            pass
        writer.close()


async def stream_client(port, cookie, opened):
    reader, writer = await open_conn(port)
    writer.write(("GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: %s\r\n\r\n" % cookie).encode())
    await read_head(reader)
    opened()
    while await reader.read(4096):
        pass
    writer.close()


async def body_client(port, size, cookie, outcomes, host=1, send=None, settle=0):
    reader, writer = await open_conn(port, host)
    head = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    if cookie:
        head += "Cookie: %s\r\n" % cookie
    head += "Content-Length: %d\r\n\r\n" % size
    answer = asyncio.create_task(reader.readuntil(b"\r\n"))
    piece = b"[" * (1 << 20)
    try:
        writer.write(head.encode())
        # A server that refuses the body from its head answers at once: wait a moment for that.
        await asyncio.wait([answer], timeout=0.5)
        left = size - 1 if send is None else send
        while left > 0 and not answer.done():
            writer.write(piece[:min(left, len(piece))])
            left -= min(left, len(piece))
            await writer.drain()
        if settle:  # a refusal of bytes the server reads later comes a moment after
            await asyncio.wait([answer], timeout=settle)
        if left == 0 and not answer.done():
            outcomes.append("held")
        else:
            outcomes.append((await answer).split(b" ")[1].decode())
    except (OSError, asyncio.IncompleteReadError):
        answer.cancel()
        outcomes.append("closed")
    await asyncio.Event().wait()  # holds the connection (and the body) until killed


async def hold_bodies(port, count, size, cookie, hosts=0, send=None, settle=0):
    outcomes = []
    tasks = []
    for start in range(0, count, BATCH):
        for i in range(start, min(count, start + BATCH)):
            tasks.append(asyncio.create_task(
                body_client(port, size, cookie, outcomes, 2 + i % hosts if hosts else 1, send,
                            settle)))
        await asyncio.sleep(0.05)
    while len(outcomes) < count:
        await asyncio.sleep(0.1)
    summary = {}
    for o in outcomes:
        summary[o] = summary.get(o, 0) + 1
    print("ready", " ".join("%s:%d" % kv for kv in sorted(summary.items())), flush=True)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()
    for t in tasks:
        t.cancel()


async def hold(make, total):
    count = 0
    done = asyncio.Event()

    def opened():
        nonlocal count
        count += 1
        if count == total:
            done.set()

    tasks = []
    for start in range(0, total, BATCH):
        for i in range(start, min(total, start + BATCH)):
            tasks.append(asyncio.create_task(make(i, opened)))
        await asyncio.sleep(0.05)
    await done.wait()
    print("ready", flush=True)
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()
    for t in tasks:
        t.cancel()


def probe(port, count, path):
    times = []
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode()
    for _ in range(count):
        start = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(request)
            while s.recv(65536):
                pass
        times.append((time.perf_counter() - start) * 1000)
        time.sleep(0.01)
    times.sort()
    pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
    print("%.1f %.1f %.1f" % (pick(0.50), pick(0.99), times[-1]))


def logins(port, count, first):
    times, statuses = [], {}
    body = b'{"email":"nobody@example.com","password":"not this one"}'
    request = (b"POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)) + body
    for i in range(count):
        start = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port), source_address=(
                "127.0.%d.%d" % ((first + i) // 250, 1 + (first + i) % 250), 0)) as s:
            s.sendall(request)
            answer = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                answer += piece
        times.append((time.perf_counter() - start) * 1000)
        status = answer.split(b" ")[1].decode() if answer else "closed"
        statuses[status] = statuses.get(status, 0) + 1
        time.sleep(0.01)
    times.sort()
    pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
    print("%.1f %.1f %.1f" % (pick(0.50), pick(0.99), times[-1]),
          " ".join("%s:%d" % kv for kv in sorted(statuses.items())))


def upload(port, size, cookie):
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: %s\r\n"
                   "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                   "Content-Length: %d\r\n\r\n" % (cookie, size)).encode())
        head = s.recv(65536)
        try:
            if head.startswith(b"HTTP/1.1 100 "):
                piece = b"[" * (1 << 20)
                for at in range(0, size, len(piece)):
                    s.sendall(piece[:min(len(piece), size - at)])
                head = head.split(b"\r\n\r\n", 1)[1] or s.recv(65536)
            status = head.split(b" ")[1].decode() if head else "closed"
        except OSError:
            status = "cut off"
    print("%s %.0f" % (status, (time.perf_counter() - start) * 1000))


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "hold":
        idle, slow = int(sys.argv[3]), int(sys.argv[4])
        make = lambda i, opened: (idle_client if i < idle else slow_client)(port, opened)
        asyncio.run(hold(make, idle + slow))
    elif mode == "streams":
        count, cookie = int(sys.argv[3]), sys.argv[4]
        asyncio.run(hold(lambda i, opened: stream_client(port, cookie, opened), count))
    elif mode == "bodies":
        count, size = int(sys.argv[3]), int(sys.argv[4]) << 20
        cookie = sys.argv[5] if len(sys.argv) > 5 else ""
        asyncio.run(hold_bodies(port, count, size, cookie))
    elif mode == "declare":
        count, size, hosts = int(sys.argv[3]), int(sys.argv[4]) << 10, int(sys.argv[5])
        send = 0 if sys.argv[6] == "none" else size - 1
        asyncio.run(hold_bodies(port, count, size, "", hosts, send, 1.0))
    elif mode == "upload":
        upload(port, int(sys.argv[3]) << 20, sys.argv[4])
    elif mode == "logins":
        logins(port, int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "probe":
        probe(port, int(sys.argv[3]), sys.argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
