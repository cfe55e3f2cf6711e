#pragma once
// The TLS layer of one HTTPS connection, driven by its session on the non-blocking socket:
// each call does what the socket allows now and says what it waits for, so that the session
// can hand the wait to its event loop as it does for plain reads and writes. One thread at a
// time (the session's).

#include <cstddef>

#include "HTTP/HTTPTLSContext.h"

struct ssl_st;

namespace HTTP {

class HTTPTLSConnection {
  public:
    enum class Status {
        Done,       // the step is complete (bytes read or written)
        WantRead,   // the socket must become readable before the step can go on
        WantWrite,  // the socket must become writable before the step can go on
        Closed,     // the peer ended the session, broke the protocol or the socket failed
    };

    // A server-side TLS session of `context` over the connected socket `fd`, which it does
    // not own. Throws std::bad_alloc when OpenSSL cannot make one.
    HTTPTLSConnection(const HTTPTLSContext& context, int fd);
    ~HTTPTLSConnection();
    HTTPTLSConnection(const HTTPTLSConnection&) = delete;
    HTTPTLSConnection& operator=(const HTTPTLSConnection&) = delete;

    // Goes on with the server's side of the handshake.
    Status Handshake();
    // Reads at most `size` decrypted bytes into `data`; `got` is their number when Done.
    Status Read(void* data, std::size_t size, std::size_t& got);
    // Encrypts and sends at least one record of the `size` (> 0) bytes at `data`; `put` is the
    // number taken when Done. After WantRead or WantWrite the caller repeats the call with
    // the same bytes, which may have moved.
    Status Write(const void* data, std::size_t size, std::size_t& put);
    // Whether decrypted bytes wait to be read without the socket: a read before any wait.
    bool Pending() const;
    // Whether the last step that could not go on waits for the socket to take bytes.
    bool WantsWrite() const { return wants_write_; }
    // Sends close_notify when the socket takes it now; never waits. Nothing after a failure.
    void Shutdown();

  private:
    Status result(int returned);

    ssl_st* ssl_;
    bool wants_write_ = false;
    bool failed_ = false;
};

}  // namespace HTTP
