#pragma once
// The TLS layer of one HTTPS connection, driven by its session on the non-blocking socket:
// each call does what the socket allows now and says what it waits for, so that the session
// can hand the wait to its event loop as it does for plain reads and writes. One thread at a
// time (the session's). Made by HTTPTLSContext::Connect; the TLS module implements it.

#include <cstddef>
#include <string_view>

namespace HTTP {

class HTTPTLSConnection {
  public:
    enum class Status {
        Done,       // the step is complete (bytes read or written)
        WantRead,   // the socket must become readable before the step can go on
        WantWrite,  // the socket must become writable before the step can go on
        Closed,     // the peer ended the session, broke the protocol or the socket failed
    };

    virtual ~HTTPTLSConnection() = default;

    // Goes on with the server's side of the handshake.
    virtual Status Handshake() = 0;
    // Reads at most `size` decrypted bytes into `data`; `got` is their number when Done.
    virtual Status Read(void* data, std::size_t size, std::size_t& got) = 0;
    // Encrypts and sends at least one record of the `size` (> 0) bytes at `data`; `put` is the
    // number taken when Done. After WantRead or WantWrite the caller repeats the call with
    // the same bytes, which may have moved.
    virtual Status Write(const void* data, std::size_t size, std::size_t& put) = 0;
    // Whether decrypted bytes wait to be read without the socket: a read before any wait.
    virtual bool Pending() const = 0;
    // Whether the last step that could not go on waits for the socket to take bytes.
    virtual bool WantsWrite() const = 0;
    // Sends close_notify when the socket takes it now; never waits. Nothing after a failure.
    virtual void Shutdown() = 0;
    // The protocol ALPN chose in the handshake ("h2", "http/1.1"); empty when none was.
    virtual std::string_view Protocol() const = 0;
    // The protocol agreed in the handshake ("TLSv1.3"); empty before it is done.
    virtual const char* Version() const = 0;

    HTTPTLSConnection(const HTTPTLSConnection&) = delete;
    HTTPTLSConnection& operator=(const HTTPTLSConnection&) = delete;

  protected:
    HTTPTLSConnection() = default;
};

}  // namespace HTTP
