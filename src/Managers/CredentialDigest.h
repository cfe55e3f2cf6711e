#pragma once
// The name under which a set of credentials is remembered: HMAC-SHA-256 with a key drawn at
// random for each digest object, so that what memory holds cannot be checked against guessed
// passwords without that key. Safe to call from any thread once built.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace Managers {

// SHA-256 of `data`, 32 bytes.
std::array<std::uint8_t, 32> Sha256(std::string_view data);

class CredentialDigest {
  public:
    // Draws the key from the system's random source.
    CredentialDigest();
    // A fixed key, for tests that need the same digest twice.
    explicit CredentialDigest(std::string_view key);

    // HMAC-SHA-256 of `credentials` under this object's key, 32 bytes as a text.
    std::string Of(std::string_view credentials) const;

  private:
    std::array<std::uint8_t, 64> key_{};
};

}  // namespace Managers
