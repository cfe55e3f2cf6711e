#pragma once
// One configured HTTP server: where it listens, which handler answers, whether it starts by
// itself. Its built-in handler, listen, turns a request into a request record, asks the
// applications for the response dictionary and writes that dictionary out.
//
// The response dictionary, the one contract between dispatch and the network:
//   ok        flag     whether a route served something (not read here)
//   code      integer  the status written; missing or not an integer: 500
//   mime      text     the Content-Type; anything else gives an empty one (left out)
//   response  text or bytes, the body; anything else gives an empty body
//   options   dictionary of extra headers, each value written through Utils::ToString
//   file      text     the path of the file the file branch served; without `response` the
//                      file was too large to read at dispatch and is sent from disk
//   size      int64    that file's size in bytes, and
//   modified  int64    its modification time in nanoseconds since the epoch (one fstat)
//   document  text     the path of the document the document branch rendered
//   etag      text     with `document`: the weak entity tag of exactly that `response` (the
//                      one HTTP::DocumentETag gives), kept with a reused page so that it is
//                      not computed again; used as the ETag validator, never written as a
//                      header of its own
//   user      text     the name of the user whose credentials a protected route checked (for
//                      the access log); absent on open routes and failed checks
//   sidecar   function with `file` (text only): given a suffix (".br", ".zst", ".gz"), the
//                      descriptor of the file's precompressed copy opened below the route's
//                      folder, or -1; called once per coding the client takes
//   event_stream function: the answer is an event stream that stays open; called once with
//                      the opened stream, a dictionary of functions: "send" (a text, queued
//                      as one event; gives false once the stream is gone), "open" (whether it
//                      still is) and "close"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HTTP/HTTPAddress.h"
#include "HTTP/HTTPListenOptions.h"
#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponseWriter.h"
#include "Models/KovraModel.h"
#include "Utils/Value.h"

namespace Utils {

// A request handler that can travel as a dynamic value (a listener given in the start-up
// values replaces a server's own handler).
struct Listener {
    std::function<void(HTTP::HTTPResponseWriter& writer, const HTTP::HTTPRequest& request)> Handle;
};

}  // namespace Utils

namespace HTTP {
class HTTPServer;
}

namespace Drivers {

class HTTPDriver;

// Which driver a running server's own handler answers with. A reload points it at a driver
// of the new configuration; a request takes the driver once, at its start, and keeps it (and
// the configuration behind it) until its answer is done.
struct HTTPHandlerSlot {
    std::atomic<std::shared_ptr<const HTTPDriver>> current;
};

class HTTPDriver {
  public:
    Models::KovraModel kovra;
    // Empty: every interface.
    std::string host;
    std::int64_t port = 38080;
    // Filled only in the copy that Run works on.
    std::shared_ptr<HTTP::HTTPServer> server;
    Utils::ListenerPtr listener;
    bool autorun = true;
    // Joins a running server's port (a handover from an old instance to a new one).
    bool reuse_port = false;
    // Set by a reload for one start: joins the port of the server it replaces, which then
    // hands over (HTTPListenOptions::take_over).
    bool take_over = false;
    // PEM files of the certificate chain and its key, resolved like every file the server
    // reads; with both set the server speaks TLS only.
    std::string certificate;
    std::string certificate_key;
    // Further pairs for other names on the same HTTPS port (setting "certificates": a list of
    // {"certificate": ..., "certificate_key": ...}), resolved the same way.
    std::vector<HTTP::HTTPCertificatePair> certificates;
    // Seconds of Strict-Transport-Security sent with every HTTPS answer (setting "hsts"); 0
    // sends none.
    std::int64_t hsts = 0;
    // HTTP/2 (setting "http2"): over HTTPS, offer h2 by ALPN before http/1.1 (on by
    // default); on a plain port, take h2c by prior knowledge beside HTTP/1.1 (off by default).
    bool http2 = true;
    // How long a graceful stop lets the requests this server accepted finish before what is
    // left is cut: the top-level setting "drain_seconds" (0 to 86400; default 30).
    std::chrono::milliseconds drain = HTTP::HTTPListenOptions::kDefaultDrain;
    // "redirect_https": the HTTPS port a plain server sends every request to (308); 0 when
    // it serves the applications itself.
    int redirect_https = 0;
    // The server entry's name: the server's label in the metrics.
    std::string name;
    // The access log file (resolved like the certificate; empty: none), "combined" or "json",
    // and the proxies whose X-Forwarded-For names the client.
    std::string access_log;
    std::string access_log_format = "combined";
    std::vector<HTTP::HTTPNetwork> trusted_proxies;
    // Set with the built-in handler: the slot it answers through.
    std::shared_ptr<HTTPHandlerSlot> handler_slot;
    // The server the copy that ran started (Run works on a copy; this one stays here).
    std::shared_ptr<HTTP::HTTPServer> running_server;
    // Keeps the objects the record points to alive as long as this driver (a reloaded
    // configuration's); null for the first one, which lives as long as the process.
    std::shared_ptr<const void> generation;
    // Told, on the server's own thread, whether it listens: the empty text, or why not.
    std::function<void(const std::string& error)> on_listen;

    // Starts serving in a task of its own and returns at once. Adds one to the record's wait
    // group first; the task takes it away again if listening fails, after writing
    // "Error: <reason>" to standard output.
    void Run();
    // Stops the server this copy runs, if any.
    void Stop();
    // The built-in handler: the request record goes to the Applications slot and the
    // response dictionary that comes back is written to `writer`.
    void listen(HTTP::HTTPResponseWriter& writer, const HTTP::HTTPRequest& request) const;
};

// How many servers of this process have tried to listen (Run) and how many of those could
// not. Read after the wait group has reached zero, every failure is counted.
struct ListenCounts {
    int tried = 0;
    int failed = 0;
};
ListenCounts GetListenCounts();

// Builds the driver of the server entry `inputs` (host, port, listener and autorun are looked
// up with the entry first, then the settings) and starts it when autorun is on.
// `name` is the entry's name. Without `start` nothing is started whatever autorun says.
std::shared_ptr<HTTPDriver> NewHTTPDriver(const Models::KovraModel& kovra,
                                          const Utils::Value& inputs, const std::string& name = "",
                                          bool start = true);

// Whether the server of entry `inputs` speaks TLS: it names a certificate and a key (found or
// not; a server whose files are missing does not start at all).
bool ServesTLS(const Models::KovraModel& kovra, const Utils::Value& inputs);

// Files up to this size are compressed for a client that takes a coding, those sent from disk
// too (read whole on the work pool, the result kept in the compressed store); larger ones go
// out as they lie.
inline constexpr std::uint64_t kMaxCompressedFileSize = 8 * 1024 * 1024;

// Writes the response dictionary `response` to `writer` (table above) as the answer to a
// plain GET. A null dictionary counts as one without a code.
void WriteHTTPResponse(HTTP::HTTPResponseWriter& writer, const Utils::DictionaryPtr& response);
// The same as the answer to `request`: a 200 of the file or the document branch carries
// validators (file: Last-Modified and a strong ETag of size and date, plus Accept-Ranges;
// document: a weak ETag of the page's bytes) and answers the request's If-None-Match or
// If-Modified-Since (304, no body, no Content-Type), its Range and If-Range (206 or 416;
// files only) and its Accept-Encoding (br, zstd or gzip of a text body over 1 KiB, 200 only;
// a file sent from disk up to kMaxCompressedFileSize is read and compressed on the work pool;
// a precompressed copy that the "sidecar" function opens, not older than the file, goes in
// its place, with a strong tag of its own; never for a range). A route's
// own headers stay, and an ETag or Last-Modified among them is the one compared. A request
// without those headers gets exactly what the plain answer gives, validators added.
void WriteHTTPResponse(HTTP::HTTPResponseWriter& writer, const Utils::DictionaryPtr& response,
                       const HTTP::HTTPRequest& request);

}  // namespace Drivers
