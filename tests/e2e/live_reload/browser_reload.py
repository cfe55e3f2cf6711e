"""Drives headless Chromium over its DevTools protocol to see a live preview work: opens a
page, waits until its main element shows BEFORE, marks the window, saves CONTENT to FILE,
and waits, with no further command to the browser, until it shows AFTER. Prints
"SHOWN <text>" when it did, "RELOADED" when the mark is gone (the page loaded itself again),
or "TIMEOUT <last text>"; exits 0 only when both came.

Usage: browser_reload.py CHROMIUM URL FILE CONTENT BEFORE AFTER
"""

import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import websocket

TIMEOUT = 60.0


class Page:
    def __init__(self, url):
        self.socket = websocket.create_connection(url, timeout=10, suppress_origin=True)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == self.next_id:
                return message.get("result", {})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result.get("result", {}).get("value")


def devtools_port(profile, deadline):
    path = os.path.join(profile, "DevToolsActivePort")
    while time.monotonic() < deadline:
        try:
            with open(path) as file:
                return int(file.readline().strip())
        except (OSError, ValueError):
            time.sleep(0.1)
    raise RuntimeError("the browser wrote no DevToolsActivePort")


def page_socket(port, deadline):
    while time.monotonic() < deadline:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        try:
            connection.request("GET", "/json/list")
            targets = json.loads(connection.getresponse().read())
            for target in targets:
                if target.get("type") == "page" and target.get("webSocketDebuggerUrl"):
                    return target["webSocketDebuggerUrl"]
        except (OSError, ValueError):
            pass
        finally:
            connection.close()
        time.sleep(0.1)
    raise RuntimeError("the browser offered no page")


def wait_text(page, text, deadline):
    seen = None
    while time.monotonic() < deadline:
        seen = page.evaluate("(document.querySelector('main') || {}).textContent || null")
        if seen is not None and text in seen:
            return True, text
        time.sleep(0.1)
    return False, seen


def main():
    chromium, url, path, content, before, after = sys.argv[1:7]
    profile = tempfile.mkdtemp(prefix="kovra-chromium-")
    browser = subprocess.Popen(
        [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--remote-debugging-port=0", "--remote-allow-origins=*",
         "--user-data-dir=" + profile, "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + TIMEOUT
        page = Page(page_socket(devtools_port(profile, deadline), deadline))
        page.call("Page.navigate", url=url)
        shown, seen = wait_text(page, before, deadline)
        if not shown:
            print("TIMEOUT before the first page showed", seen)
            return 1
        page.evaluate("window.kovraMark = 'set by the test'")
        # Written in place, as an editor saves.
        with open(path, "w") as file:
            file.write(content)
        shown, seen = wait_text(page, after, time.monotonic() + TIMEOUT)
        if not shown:
            print("TIMEOUT", seen)
            return 1
        print("SHOWN", seen)
        if page.evaluate("window.kovraMark === undefined"):
            print("RELOADED")
            return 0
        return 1
    finally:
        browser.terminate()
        try:
            browser.wait(timeout=10)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
