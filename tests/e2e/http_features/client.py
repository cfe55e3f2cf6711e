"""A second real client for the representation features: Python's http.client on one
keep-alive connection, so 304, 206, 416 and HEAD answers must also frame the connection
right for the request after them. Prints one "name=value" line per observation.

    python3 client.py PORT SITE_ROOT
"""
import gzip
import http.client
import sys

port, root = int(sys.argv[1]), sys.argv[2]
with open(root + "/Public/text.txt", "rb") as f:
    text = f.read()
with open(root + "/Public/large.bin", "rb") as f:
    large = f.read()

connection = http.client.HTTPConnection("127.0.0.1", port, timeout=20)


def ask(method, target, **headers):
    connection.request(method, target, headers=headers)
    response = connection.getresponse()
    return response, response.read()


def show(name, value):
    print(f"{name}={value}")


response, body = ask("GET", "/text.txt")
etag = response.getheader("ETag")
last_modified = response.getheader("Last-Modified")
show("plain.status", response.status)
show("plain.same", body == text)
show("plain.etag", etag)
show("plain.accept_ranges", response.getheader("Accept-Ranges"))

response, body = ask("GET", "/text.txt", **{"If-None-Match": etag})
show("none_match.status", response.status)
show("none_match.body", len(body))
show("none_match.etag", response.getheader("ETag"))

response, body = ask("GET", "/text.txt", **{"If-Modified-Since": last_modified})
show("modified_since.status", response.status)

response, body = ask("GET", "/text.txt", Range="bytes=10-19")
show("range.status", response.status)
show("range.content_range", response.getheader("Content-Range"))
show("range.same", body == text[10:20])

response, body = ask("GET", "/text.txt", Range="bytes=-5", **{"If-Range": etag})
show("if_range.status", response.status)
show("if_range.same", body == text[-5:])

response, body = ask("GET", "/text.txt", Range="bytes=99999-")
show("unsatisfiable.status", response.status)
show("unsatisfiable.content_range", response.getheader("Content-Range"))
show("unsatisfiable.body", len(body))

response, body = ask("GET", "/text.txt", **{"Accept-Encoding": "gzip"})
show("gzip.encoding", response.getheader("Content-Encoding"))
show("gzip.vary", response.getheader("Vary"))
show("gzip.etag", response.getheader("ETag"))
show("gzip.same", gzip.decompress(body) == text)
show("gzip.smaller", len(body) < len(text))

get_response, _ = ask("GET", "/data.json", **{"Accept-Encoding": "gzip"})
head_response, head_body = ask("HEAD", "/data.json", **{"Accept-Encoding": "gzip"})
drop = {"date"}
get_headers = sorted((k.lower(), v) for k, v in get_response.getheaders() if k.lower() not in drop)
head_headers = sorted((k.lower(), v) for k, v in head_response.getheaders() if k.lower() not in drop)
show("head.same_headers", get_headers == head_headers)
show("head.body", len(head_body))

middle = len(large) // 2
response, body = ask("GET", "/large.bin", Range=f"bytes={middle}-{middle + 65535}")
show("large_range.status", response.status)
show("large_range.same", body == large[middle:middle + 65536])

response, body = ask("GET", "/docs/")
page_etag = response.getheader("ETag")
show("page.etag", page_etag)
response, body = ask("GET", "/docs/", **{"If-None-Match": page_etag})
show("page.none_match.status", response.status)

# After all of the above the connection still carries a plain request.
response, body = ask("GET", "/small.txt")
show("last.status", response.status)
show("last.body", body.decode().strip())
connection.close()
