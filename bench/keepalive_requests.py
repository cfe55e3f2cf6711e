#!/usr/bin/env python3
"""Sends TOTAL keep-alive GET requests for PATH over 4 connections, each waiting for its
answer before the next (what strace counts per request in the races).

    keepalive_requests.py PORT PATH TOTAL [ACCEPT_ENCODING]
"""
import socket
import sys
import threading

port, path, total = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
coding = sys.argv[4] if len(sys.argv) > 4 else ""
request = ("GET %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n" % (
    path, "Accept-Encoding: %s\r\n" % coding if coding else "")).encode()


def client(count):
    s = socket.create_connection(("127.0.0.1", port))
    buffer = b""
    for _ in range(count):
        s.sendall(request)
        while True:
            end = buffer.find(b"\r\n\r\n")
            if end >= 0:
                head = buffer[:end].lower()
                length = int(head.split(b"content-length:")[1].split(b"\r\n")[0])
                if len(buffer) >= end + 4 + length:
                    buffer = buffer[end + 4 + length:]
                    break
            chunk = s.recv(65536)
            if not chunk:
                raise SystemExit("connection closed")
            buffer += chunk
    s.close()


threads = [threading.Thread(target=client, args=(total // 4,)) for _ in range(4)]
for t in threads:
    t.start()
for t in threads:
    t.join()
