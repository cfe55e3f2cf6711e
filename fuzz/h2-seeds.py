#!/usr/bin/python3
"""Writes the seed corpus of fuzz_h2 (fuzz/corpus/h2): what a client sends after the preface,
as frames made with python3-h2's frame and HPACK modules. Run from the repository root."""

import os

import hpack
import hyperframe.frame as hf

OUT = "fuzz/corpus/h2"


def settings(**values):
    frame = hf.SettingsFrame(0)
    ids = {"window": hf.SettingsFrame.INITIAL_WINDOW_SIZE,
           "streams": hf.SettingsFrame.MAX_CONCURRENT_STREAMS,
           "frame": hf.SettingsFrame.MAX_FRAME_SIZE,
           "table": hf.SettingsFrame.HEADER_TABLE_SIZE,
           "push": hf.SettingsFrame.ENABLE_PUSH}
    for name, value in values.items():
        frame.settings[ids[name]] = value
    return frame.serialize()


def ack():
    frame = hf.SettingsFrame(0)
    frame.flags.add("ACK")
    return frame.serialize()


def headers(encoder, stream, path, method="GET", end=True, extra=(), end_headers=True):
    frame = hf.HeadersFrame(stream)
    frame.data = encoder.encode([(":method", method), (":scheme", "http"),
                                 (":authority", "site.test"), (":path", path)] + list(extra))
    if end_headers:
        frame.flags.add("END_HEADERS")
    if end:
        frame.flags.add("END_STREAM")
    return frame.serialize()


def data(stream, payload, end=True):
    frame = hf.DataFrame(stream)
    frame.data = payload
    if end:
        frame.flags.add("END_STREAM")
    return frame.serialize()


def window(stream, increment):
    frame = hf.WindowUpdateFrame(stream)
    frame.window_increment = increment
    return frame.serialize()


def write(name, payload):
    with open(os.path.join(OUT, name), "wb") as out:
        out.write(payload)


def main():
    os.makedirs(OUT, exist_ok=True)
    e = hpack.Encoder()
    write("get", settings() + ack() + headers(e, 1, "/echo"))

    e = hpack.Encoder()
    write("many-streams", settings(window=1 << 20) + ack() + window(0, 1 << 24) +
          headers(e, 1, "/echo?a=1") + headers(e, 3, "/big") + headers(e, 5, "/file") +
          headers(e, 7, "/throw") + headers(e, 9, "/status/304") + headers(e, 11, "/status/99") +
          headers(e, 13, "/fields") + headers(e, 15, "/file/long") +
          headers(e, 17, "/echo", method="HEAD"))

    # The big body in a small window, opened bit by bit.
    e = hpack.Encoder()
    write("flow-control", settings(window=100, frame=16384) + ack() + headers(e, 1, "/big") +
          window(1, 1000) + window(0, 1000) + window(1, 70000) + window(0, 70000))

    e = hpack.Encoder()
    write("post-body", settings() + ack() +
          headers(e, 1, "/echo", method="POST", end=False,
                  extra=[("content-length", "10"), ("content-type", "text/plain")]) +
          data(1, b"01234", end=False) + data(1, b"56789"))

    # Control frames: PING, PRIORITY, RST_STREAM, a GOAWAY from the client.
    e = hpack.Encoder()
    ping = hf.PingFrame(0)
    ping.opaque_data = b"12345678"
    priority = hf.PriorityFrame(3)
    priority.depends_on = 1
    priority.stream_weight = 200
    reset = hf.RstStreamFrame(3)
    reset.error_code = 8
    goaway = hf.GoAwayFrame(0)
    goaway.last_stream_id = 5
    write("control", settings() + ping.serialize() + priority.serialize() +
          headers(e, 1, "/echo") + headers(e, 3, "/big") + reset.serialize() +
          headers(e, 5, "/echo") + goaway.serialize())

    # A header block in HEADERS and CONTINUATION, conditional and range fields, trailers.
    e = hpack.Encoder()
    block = e.encode([(":method", "GET"), (":scheme", "http"), (":authority", "site.test"),
                      (":path", "/file"), ("range", "bytes=1-10"), ("if-none-match", '"x"'),
                      ("accept-encoding", "gzip, br"), ("user-agent", "seed"),
                      ("cookie", "a=1"), ("cookie", "b=2")])
    first = hf.HeadersFrame(1)
    first.data = block[:10]
    first.flags.add("END_STREAM")
    rest = hf.ContinuationFrame(1)
    rest.data = block[10:]
    rest.flags.add("END_HEADERS")
    trailers = headers(e, 3, "/echo", method="POST", end=False) + data(3, b"x", end=False)
    last = hf.HeadersFrame(3)
    last.data = e.encode([("x-trailer", "1")])
    last.flags.add("END_HEADERS")
    last.flags.add("END_STREAM")
    write("continuation-trailers", settings(table=0) + first.serialize() + rest.serialize() +
          trailers + last.serialize())

    # Padding and priority in HEADERS, huffman-coded and indexed fields reused.
    e = hpack.Encoder()
    padded = hf.HeadersFrame(1)
    padded.data = e.encode([(":method", "GET"), (":scheme", "http"), (":path", "/echo"),
                            ("host", "other.test")], huffman=True)
    padded.pad_length = 7
    padded.depends_on = 0
    padded.stream_weight = 16
    for flag in ("END_HEADERS", "END_STREAM", "PADDED", "PRIORITY"):
        padded.flags.add(flag)
    write("padded-priority", settings(push=0) + padded.serialize() +
          headers(e, 3, "/echo") + headers(e, 5, "/echo"))

    # Malformed: a request without :path, CONNECT, an asterisk, an uppercase field name.
    e = hpack.Encoder()
    bad = hf.HeadersFrame(1)
    bad.data = e.encode([(":method", "GET"), (":scheme", "http")])
    for flag in ("END_HEADERS", "END_STREAM"):
        bad.flags.add(flag)
    connect = hf.HeadersFrame(3)
    connect.data = e.encode([(":method", "CONNECT"), (":authority", "site.test:443")])
    for flag in ("END_HEADERS", "END_STREAM"):
        connect.flags.add(flag)
    write("malformed", settings() + bad.serialize() + connect.serialize() +
          headers(e, 5, "*", method="OPTIONS") + headers(e, 7, "/echo", extra=[("X-Up", "1")]))


if __name__ == "__main__":
    main()
