#pragma once
// The bodies of the fuzz targets, kept apart from LLVMFuzzerTestOneInput so that the corpus
// replay test runs every committed input through exactly the code the fuzzers run, with the
// normal compiler and under the sanitizers of the test build.
//
// Each body feeds one input to the system and checks what must hold for any input. A broken
// rule comes back as a text naming it (empty when all held); a fuzzer aborts on it, a test
// fails with it. Crashes, sanitizer reports and hangs are found by the tools themselves.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Fuzz {

// The folder of the fuzz sources (fixture site, corpora, regressions, dictionaries).
std::string SourceDir();

// Renders the input as a whole Quirlo document, as the server renders a .md file.
std::string RenderDocument(std::string_view data);

// Hands the input to the configuration loader as a settings text (inline JSON or a file
// name, nested at will), both directly and through a settings manager built from it. Short
// names find the settings files of fuzz/config-files.
// `dictionaries`, when given, receives how many dictionaries the direct load handed on.
std::string LoadConfiguration(std::string_view data, int* dictionaries = nullptr);

struct RequestOutcome {
    // The status of every response written, in order; requests after one that closes the
    // connection are not read.
    std::vector<unsigned> statuses;
    // The bytes written for the connection: heads, and bodies unless the request was HEAD.
    std::string output;
    // The broken rule, or empty.
    std::string fault;
};

// Reads the input as the bytes a client sends on one connection: each request is parsed with
// the server's parser and limits, dispatched against the fixture site, and its response
// formatted as the session formats it. No sockets.
RequestOutcome ServeConnection(std::string_view data);

// What every response head must be, whatever the request: a status line, header lines that
// end in CR LF and hold no other CR, LF or NUL (no split response, no forged header), and one
// empty line at the very end. The broken rule, or empty.
std::string CheckResponseHead(std::string_view head);

struct H2Outcome {
    // The :status of every answer the server began, in the order it sent them.
    std::vector<unsigned> statuses;
    // Every byte the server wrote on the connection.
    std::string output;
    // The broken rule, or empty.
    std::string fault;
};

// Sends the HTTP/2 preface and then the input on a plain connection of a server that takes
// h2c (over a socket pair, served by the server's own sessions with a small handler), shuts
// the client's sending side, and reads until the server closes. The output must be whole
// frames that start with the server's SETTINGS, answer only the client's streams with valid
// heads free of HTTP/1.1 connection fields, and whose complete bodies match their
// Content-Length; the session must end.
H2Outcome ServeH2Connection(std::string_view data);

}  // namespace Fuzz
