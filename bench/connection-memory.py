#!/usr/bin/env python3
"""What kept connections cost a server: its resident size while COUNT connections are held
open, either silent or after one request each whose answer was read whole.

    python3 bench/connection-memory.py --pid PID --port PORT [--count 10000]
        [--path /file2k.txt] [--mode ask|silent|both]

Prints one line per mode: connections held, answers read, VmRSS of PID (MB) before the
connections were opened and while they are held. The connections are opened in waves of
500 (each wave's requests in flight together, as a crowd of clients arrives) and stay open
until the line is printed. The client raises its own open-files limit to the hard limit.
"""

import argparse
import resource
import selectors
import socket
import sys
import time


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--count", type=int, default=10000)
    parser.add_argument("--path", default="/file2k.txt")
    parser.add_argument("--mode", choices=["ask", "silent", "both"], default="both")
    parser.add_argument("--settle", type=float, default=1.0, help="seconds before RSS is read")
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < args.count + 100:
        sys.exit(f"connection-memory.py: open-files hard limit {hard} is below {args.count}")

    modes = ["silent", "ask"] if args.mode == "both" else [args.mode]
    for mode in modes:
        before = rss_mb(args.pid)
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
