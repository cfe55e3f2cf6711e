#!/usr/bin/env python3
"""Asks two servers that serve the same site folder the same random requests and compares
their answers: status, every header but Date, and the body. Between requests it changes the
site's files the way an editor would (new files under earlier roots, deletions, rewrites,
folders with index files), so the two servers always see the same files.

    static_differential.py --site DIR --ports P1 P2 [--requests N] [--seed S]

Prints one line per difference (at most --show of them) and a summary; exits 1 when any
answer differed. The site's settings (written by the calling script) route "/" to ./Public
below the working folder, then the application's paths "A" and "B", in that order.
"""

import argparse
import http.client
import os
import random
import sys
import time

ROOTS = ["", "A", "B"]  # as the lookup tries them for Public/...
NAMES = ["a.txt", "b.css", "c.json", "d.bin", "e.svg", "page.md", "F.MD", "noext",
         "sub/inner.txt", "sub/deeper/x.js", "sub/page.md", "sub/index.html",
         "dir/index.q.md", "dir/index.md", "dir/index.html", "dir/index.htm",
         "big.txt"]
# Query strings and %XX escapes are left out: the base revision took them as part of the
# file's name, which the lookup no longer does, on purpose and apart from the work compared.
TARGET_FORMS = ["/{}", "//{}", "/./{}", "/{}/", "/sub/../{}"]


class Site:
    """The site's files, changed at random."""

    def __init__(self, folder, rng):
        self.folder = folder
        self.rng = rng
        self.step = 0

    def path(self, root, name):
        return os.path.join(self.folder, root, "Public", name)

    def content(self, name):
        self.step += 1
        rng = self.rng
        if name.endswith((".md", ".MD")):
            lines = ["```qlo", "# Title {} {}".format(name, self.step), "```", "",
                     "Paragraph {} with **bold** and a [link](https://example.org/{}).".format(
                         self.step, rng.randint(0, 99)), "",
                     "- item one", "- item {}".format(rng.randint(0, 9)), ""]
            return "\n".join(lines).encode()
        size = rng.choice([0, 1, 17, 2048, 70000, 300000])
        if name == "big.txt":
            size = rng.choice([9 * 1024 * 1024, 100])
        if name.endswith(".bin"):
            return rng.randbytes(size)
        word = "line {} of {} ".format(self.step, name)
        return (word * (size // len(word) + 1)).encode()[:size]

    def change(self):
        rng = self.rng
        # Now and then a file where another root (or this one, later) has a folder.
        root, name = rng.choice(ROOTS), rng.choice(NAMES + ["sub", "dir"])
        path = self.path(root, name)
        action = rng.choice(["write", "write", "write", "delete", "touch"])
        try:
            self.apply(action, path, name)
        except (FileExistsError, NotADirectoryError, IsADirectoryError):
            pass  # a folder stands where the file would go, or the other way round

    def apply(self, action, path, name):
        rng = self.rng
        if action == "write":
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path + ".tmp", "wb") as out:
                out.write(self.content(name))
            os.replace(path + ".tmp", path)
            # An mtime of its own: validators of a rewritten file must change for both.
            stamp = time.time() - rng.randint(0, 10**6)
            os.utime(path, (stamp, stamp))
        elif action == "delete" and os.path.isfile(path):
            os.remove(path)
        elif action == "touch" and os.path.isfile(path):
            stamp = time.time() - rng.randint(0, 10**6)
            os.utime(path, (stamp, stamp))


def request_headers(rng, remembered):
    headers = {}
    if rng.random() < 0.4:
        headers["Range"] = rng.choice([
            "bytes=0-0", "bytes=0-99", "bytes=10-", "bytes=-5", "bytes=-100000",
            "bytes=100-50", "bytes=5000000-", "bytes=0-1,5-9", "bytes=abc", "lines=1-2",
            "bytes=1-1000000"])
        if rng.random() < 0.3 and remembered:
            headers["If-Range"] = rng.choice(remembered)
    if rng.random() < 0.25 and remembered:
        headers["If-None-Match"] = rng.choice(remembered + ['"nope"', "*"])
    if rng.random() < 0.2:
        headers["If-Modified-Since"] = rng.choice([
            "Thu, 01 Jan 1970 00:00:00 GMT", "Fri, 01 Jan 2100 00:00:00 GMT", "garbage"])
    if rng.random() < 0.5:
        headers["Accept-Encoding"] = rng.choice(["gzip", "gzip;q=0", "br", "identity", "*"])
    return headers


def ask(connection, port, method, target, headers):
    for attempt in range(2):
        try:
            if connection[0] is None:
                connection[0] = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
            connection[0].request(method, target, headers=headers)
            response = connection[0].getresponse()
            body = response.read()
            kept = [(k.lower(), v) for k, v in response.getheaders() if k.lower() != "date"]
            if response.getheader("Connection", "").lower() == "close":
                connection[0].close()
                connection[0] = None
            return response.status, sorted(kept), body
        except (http.client.HTTPException, OSError):
            if connection[0] is not None:
                connection[0].close()
            connection[0] = None
            if attempt == 1:
                raise


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--site", required=True)
    parser.add_argument("--ports", type=int, nargs=2, required=True)
    parser.add_argument("--requests", type=int, default=3000)
    parser.add_argument("--seed", type=int, default=20261216)
    parser.add_argument("--show", type=int, default=20)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    site = Site(args.site, rng)
    for _ in range(60):
        site.change()
    connections = [[None], [None]]
    remembered = []
    differences = 0
    statuses = {}
    for number in range(args.requests):
        if rng.random() < 0.3:
            site.change()
        name = rng.choice(NAMES + ["missing.txt", "sub", "dir", "", "sub/deeper"])
        target = rng.choice(TARGET_FORMS).format(name)
        method = "HEAD" if rng.random() < 0.15 else "GET"
        headers = request_headers(rng, remembered)
        answers = [ask(connections[i], port, method, target, headers)
                   for i, port in enumerate(args.ports)]
        status = answers[0][0]
        statuses[status] = statuses.get(status, 0) + 1
        for key, value in answers[0][1]:
            if key == "etag" and value not in remembered:
                remembered.append(value)
                del remembered[:-8]
        if answers[0] != answers[1]:
            differences += 1
            if differences <= args.show:
                print("request {}: {} {} {}".format(number, method, target, headers))
                for port, (code, head, body) in zip(args.ports, answers):
                    print("  port {}: {} {} body {} bytes {!r}".format(
                        port, code, head, len(body), body[:80]))
    summary = ", ".join("{} x{}".format(k, v) for k, v in sorted(statuses.items()))
    print("{} requests, {} answers differed; statuses: {}".format(
        args.requests, differences, summary))
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
