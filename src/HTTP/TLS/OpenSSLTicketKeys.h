#pragma once
// The keys that seal session tickets of one HTTPS server: a fresh random key encrypts new
// tickets for one rotation period, then the one after it takes over while it still opens the
// tickets it sealed for another period. A ticket thus resumes for at most two periods, and a
// key that leaks exposes no session older than that. Part of the TLS module.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

struct ssl_ctx_st;

namespace HTTP {

class OpenSSLTicketKeys {
  public:
    explicit OpenSSLTicketKeys(std::chrono::seconds rotation);

    // Makes `context` seal and open its tickets with these keys; the keys must outlive it.
    void Install(ssl_ctx_st* context);

    struct Key {
        unsigned char name[16];
        unsigned char cipher_key[32];
        unsigned char mac_key[32];
        std::chrono::steady_clock::time_point made;
    };
    // The key that seals now (rotated first when its period is over). Thread-safe.
    Key Current();
    // The live key called `name`, and whether it is the current one; nullopt when no live key
    // has that name (the ticket is then refused and a full handshake made). Thread-safe.
    std::optional<Key> Find(const unsigned char* name, bool& current);

  private:
    void rotate_if_due();

    const std::chrono::seconds rotation_;
    std::mutex lock_;
    Key current_{};
    std::optional<Key> previous_;
};

}  // namespace HTTP
