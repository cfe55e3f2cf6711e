#pragma once
// What a request handler learns of one HTTP request, and the handler's shape. Free of the
// HTTP library so that handlers can be called and tested without a socket.

#include <functional>
#include <string>

namespace HTTP {

class HTTPResponseWriter;

// The request headers that shape the answer rather than choose it: validators, ranges,
// accepted encodings and credentials. Each is empty when absent; a header sent several times is
// joined with
// ", ", as a list-valued header may be.
struct HTTPRequestHeaders {
    std::string IfNoneMatch;
    std::string IfModifiedSince;
    std::string Range;
    std::string IfRange;
    std::string AcceptEncoding;
    // Credentials for a protected answer; never written to the trace.
    std::string Authorization;

    void Clear() {
        IfNoneMatch.clear();
        IfModifiedSince.clear();
        Range.clear();
        IfRange.clear();
        AcceptEncoding.clear();
        Authorization.clear();
    }
};

struct HTTPRequest {
    // The method as it stood on the request line ("GET", "PATCH", any token).
    std::string Method;
    // The host of an absolute-form target, else the Host header; empty when neither is there.
    std::string Host;
    // The request target byte for byte as it arrived: path and query, not decoded.
    std::string Target;
    HTTPRequestHeaders Headers;
    // The client's address as the connection shows it ("192.0.2.1", "2001:db8::1"); empty
    // when unknown.
    std::string Peer = {};
};

// Called once per request; fills the writer with status, headers and body. May throw: the
// server answers 500 then and keeps serving.
using HTTPHandler = std::function<void(HTTPResponseWriter& writer, const HTTPRequest& request)>;

}  // namespace HTTP
