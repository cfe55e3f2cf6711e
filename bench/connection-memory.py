#!/usr/bin/env python3
"""What kept connections cost a server: its resident size while COUNT connections are held
open, either silent or after one request each whose answer was read whole.

    python3 bench/connection-memory.py --pid PID [PID ...] --port PORT [--count 10000]
        [--path /file2k.txt] [--mode ask|silent|both] [--tls http/1.1|h2]

Prints one line per mode: connections held, answers read, VmRSS of PID (MB; the sum when
several are given, as for a server's worker processes) before the connections were opened
and while they are held. The connections are opened in waves of 500 (each wave's requests in
flight together, as a crowd of clients arrives) and stay open until the line is printed. The
client raises its own open-files limit to the hard limit.

With --tls each connection completes a TLS handshake (no certificate check) offering only the
given protocol by ALPN, one connection after the other; "ask" then sends one request (over h2:
the preface, SETTINGS and one HEADERS frame) and reads its answer whole.
"""

import argparse
import resource
import selectors
import socket
import ssl
import struct
import sys
import time


def rss_mb(pids):
    total = 0.0
    for pid in pids:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1]) / 1024.0
    return total


def answered(buffer):
    """Whether `buffer` holds one whole answer (head and Content-Length bytes)."""
    end = buffer.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in buffer[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return len(buffer) >= end + 4 + length


def hold(port, count, path, ask, wave=500):
    request = f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
    held = []
    answers = 0
    while len(held) < count:
        batch = []
        for _ in range(min(wave, count - len(held))):
            s = socket.create_connection(("127.0.0.1", port))
            if ask:
                s.sendall(request)
            batch.append(s)
        if ask:
            selector = selectors.DefaultSelector()
            buffers = {}
            for s in batch:
                s.setblocking(False)
                selector.register(s, selectors.EVENT_READ)
                buffers[s] = b""
            deadline = time.monotonic() + 60
            while buffers and time.monotonic() < deadline:
                for key, _ in selector.select(timeout=1):
                    s = key.fileobj
                    chunk = s.recv(65536)
                    buffers[s] += chunk
                    if not chunk or answered(buffers[s]):
                        answers += bool(chunk)
                        selector.unregister(s)
                        del buffers[s]
            selector.close()
        held.extend(batch)
    return held, answers


def h2_request(path):
    """The client preface, an empty SETTINGS frame and HEADERS (END_STREAM, END_HEADERS) of a
    GET of `path` on stream 1, its fields as HPACK literals with indexed names."""

    def literal(index, value):
        value = value.encode()
        assert len(value) < 127
        return bytes([index, len(value)]) + value

    block = b"\x82\x87" + literal(4, path) + literal(1, "localhost")  # GET, https
    frame = struct.pack(">I", len(block))[1:] + b"\x01\x05" + struct.pack(">I", 1) + block
    return b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00" + frame


def h2_answered(buffer):
    """Whether `buffer` (frames from the server) holds the end of stream 1."""
    at = 0
    while at + 9 <= len(buffer):
        length = int.from_bytes(buffer[at:at + 3], "big")
        kind, flags = buffer[at + 3], buffer[at + 4]
        stream = int.from_bytes(buffer[at + 5:at + 9], "big") & 0x7FFFFFFF
        if at + 9 + length > len(buffer):
            return False
        if stream == 1 and kind in (0, 1) and flags & 1:
            return True
        at += 9 + length
    return False


def hold_tls(port, count, path, ask, protocol):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols([protocol])
    if protocol == "h2":
        request, done = h2_request(path), h2_answered
    else:
        request = f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode()
        done = answered
    held = []
    answers = 0
    for _ in range(count):
        raw = socket.create_connection(("127.0.0.1", port), timeout=30)
        s = context.wrap_socket(raw, server_hostname="localhost")
        if s.selected_alpn_protocol() != protocol:
            sys.exit(f"connection-memory.py: the server chose {s.selected_alpn_protocol()}")
        if ask:
            s.sendall(request)
            buffer = b""
            while not done(buffer):
                chunk = s.recv(65536)
                if not chunk:
                    break
                buffer += chunk
            answers += done(buffer)
        held.append(s)
    return held, answers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, nargs="+", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--path", default="/file2k.txt")
    parser.add_argument("--mode", choices=["ask", "silent", "both"], default="both")
    parser.add_argument("--tls", choices=["http/1.1", "h2"], help="TLS with this ALPN protocol")
    parser.add_argument("--settle", type=float, default=1.0, help="seconds before RSS is read")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < args.count + 100:
        sys.exit(f"connection-memory.py: open-files hard limit {hard} is below {args.count}")

    modes = ["silent", "ask"] if args.mode == "both" else [args.mode]
    for mode in modes:
        before = rss_mb(args.pid)
        if args.tls:
            held, answers = hold_tls(args.port, args.count, args.path, mode == "ask", args.tls)
        else:
            held, answers = hold(args.port, args.count, args.path, mode == "ask")
        time.sleep(args.settle)
        during = rss_mb(args.pid)
        print(f"{mode}: {len(held)} connections held, {answers} answers read, "
              f"RSS {before:.1f} MB before, {during:.1f} MB held", flush=True)
        for s in held:
            s.close()
        time.sleep(args.settle)


if __name__ == "__main__":
    main()
