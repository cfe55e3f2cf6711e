#!/usr/bin/env python3
"""A hostile HTTP/2 client, raw frames over TLS: prints what the server answered.

    flood.py PORT CA_FILE KIND COUNT

KIND: rapid-reset (HEADERS then RST_STREAM, COUNT times), ping (COUNT PINGs), settings
(COUNT empty SETTINGS), priority (COUNT PRIORITY frames on idle streams), continuation (one
HEADERS without its end, then COUNT CONTINUATION frames of one field each), fine (COUNT GET
requests answered one by one: the control case). CA_FILE "plain": h2c by prior knowledge on a
plain connection instead of h2 over TLS.
Prints "goaway=<error code>" if a GOAWAY came, "responses=<n>" for the HEADERS answers seen,
and "closed=1" when the server ended the connection.
"""

import socket
import ssl
import sys

import hpack
import hyperframe.frame as hf

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def connect(port, ca_file):
    if ca_file == "plain":
        return socket.create_connection(("127.0.0.1", port), timeout=30)
    context = ssl.create_default_context(cafile=ca_file)
    context.set_alpn_protocols(["h2"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    tls = context.wrap_socket(raw, server_hostname="localhost")
    if tls.selected_alpn_protocol() != "h2":
        print("alpn=" + str(tls.selected_alpn_protocol()))
        sys.exit(2)
    return tls


def request_headers(encoder, stream_id, end_stream=True):
    frame = hf.HeadersFrame(stream_id)
    frame.data = encoder.encode([(":method", "GET"), (":scheme", "https"),
                                 (":authority", "localhost"), (":path", "/hello.txt")])
    frame.flags.add("END_HEADERS")
    if end_stream:
        frame.flags.add("END_STREAM")
    return frame.serialize()


def read_frames(tls, wanted_responses):
    """Reads frames until the server closes, sends GOAWAY, or enough answers came."""
    buffer = b""
    responses = 0
    goaway = None
    closed = False
    while goaway is None and (wanted_responses is None or responses < wanted_responses):
        try:
            chunk = tls.recv(65536)
        except (ConnectionError, ssl.SSLError, socket.timeout):
            closed = True
            break
        if not chunk:
            closed = True
            break
        buffer += chunk
        while len(buffer) >= 9:
            frame, length = hf.Frame.parse_frame_header(memoryview(buffer[:9]))
            if len(buffer) < 9 + length:
                break
            frame.parse_body(memoryview(buffer[9:9 + length]))
            buffer = buffer[9 + length:]
            if isinstance(frame, hf.GoAwayFrame):
                goaway = frame.error_code
            elif isinstance(frame, hf.HeadersFrame):
                responses += 1
    return responses, goaway, closed


def main():
    port, ca_file, kind, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    tls = connect(port, ca_file)
    encoder = hpack.Encoder()
    tls.sendall(PREFACE + hf.SettingsFrame(0).serialize())
    out = []
    if kind == "fine":
        for i in range(count):
            tls.sendall(request_headers(encoder, 1 + 2 * i))
            responses, goaway, closed = read_frames(tls, 1)
            if responses != 1:
                break
        print("responses=%d" % (i + 1 if responses == 1 else i))
        return
    for i in range(count):
        if kind == "rapid-reset":
            stream_id = 1 + 2 * i
            out.append(request_headers(encoder, stream_id))
            reset = hf.RstStreamFrame(stream_id)
            reset.error_code = 8  # CANCEL
            out.append(reset.serialize())
        elif kind == "ping":
            ping = hf.PingFrame(0)
            ping.opaque_data = i.to_bytes(8, "big")
            out.append(ping.serialize())
        elif kind == "settings":
            out.append(hf.SettingsFrame(0).serialize())
        elif kind == "priority":
            priority = hf.PriorityFrame(1 + 2 * i)
            priority.stream_weight = 16
            out.append(priority.serialize())
        elif kind == "continuation":
            if i == 0:
                first = hf.HeadersFrame(1)
                first.data = encoder.encode([(":method", "GET"), (":scheme", "https"),
                                             (":path", "/hello.txt")])
                first.flags.add("END_STREAM")
                out.append(first.serialize())
            more = hf.ContinuationFrame(1)
            more.data = encoder.encode([("x-more", str(i))])
            out.append(more.serialize())
    try:
        tls.sendall(b"".join(out))
    except (ConnectionError, ssl.SSLError, socket.timeout):
        pass
    responses, goaway, closed = read_frames(tls, None)
    if goaway is not None:
        print("goaway=%d" % goaway)
    print("responses=%d" % responses)
    if closed:
        print("closed=1")


if __name__ == "__main__":
    main()
