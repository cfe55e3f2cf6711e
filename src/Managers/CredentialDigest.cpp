/*
 * Computes SHA-256 digests and, on top of them, keyed digests of credentials following the HMAC
 * construction. A CredentialDigest gets its key on construction, either random bytes or the
 * caller's text, and Of then mixes that key into two nested hashes. Both the free Sha256 function
 * and Of drive the same incremental state: bytes are added in order, each full 64-byte block is
 * folded in at once, and a final step pads and reads out 32 bytes. Digests from two objects agree
 * only when their keys do.
 */
#include "Managers/CredentialDigest.h"

#include <sys/random.h>

#include <cstring>
#include <random>

namespace Managers {

namespace {

// Indexed by round number, so the order matters as much as the values; altering either changes the
// digests.
constexpr std::array<std::uint32_t, 64> kRound{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Needs n from 1 to 31, since a shift by 32 is undefined; the calls here use 2 to 25.
constexpr std::uint32_t Rotate(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

class Sha256State {
  public:
    // Splitting the input over several calls gives the same digest as one call with the pieces
    // joined. Fewer than 64 bytes are left waiting in block_ afterwards, so Finish has room for
    // its marker byte.
    void Add(std::string_view data) {
        for (char c : data) {
            block_[filled_++] = static_cast<std::uint8_t>(c);
            if (filled_ == 64) Compress();
        }
        length_ += data.size();
    }

    // Call once, last: the padding goes through the same block and state as the data, so a later
    // Add or Finish would continue from the padded message.
    std::array<std::uint8_t, 32> Finish() {
        const std::uint64_t bits = length_ * 8;
        block_[filled_++] = 0x80;
        // The length needs the last 8 bytes of a block. With 55 bytes waiting, the marker makes 56
        // and the length still fits; with 56 it makes 57, so this block is zero-filled and the
        // length goes into another.
        if (filled_ > 56) {
            while (filled_ < 64) block_[filled_++] = 0;
            Compress();
        }
        while (filled_ < 56) block_[filled_++] = 0;
        for (int i = 7; i >= 0; --i) block_[filled_++] = static_cast<std::uint8_t>(bits >> (i * 8));
        Compress();
        std::array<std::uint8_t, 32> digest{};
        for (size_t i = 0; i < 8; ++i) {
            for (size_t j = 0; j < 4; ++j)
                digest[i * 4 + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
        }
        return digest;
    }

  private:
    void Compress() {
        std::array<std::uint32_t, 64> w{};
        for (size_t i = 0; i < 16; ++i) {
            w[i] = std::uint32_t{block_[i * 4]} << 24 | std::uint32_t{block_[i * 4 + 1]} << 16 |
                   std::uint32_t{block_[i * 4 + 2]} << 8 | std::uint32_t{block_[i * 4 + 3]};
        }
        // Must run upwards, as later words build on earlier ones: w[16] draws on w[0], w[1], w[9]
        // and w[14], and w[18] already needs w[16].
        for (size_t i = 16; i < 64; ++i) {
            const std::uint32_t s0 =
                Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
        for (size_t i = 0; i < 64; ++i) {
            const std::uint32_t s1 = Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25);
            const std::uint32_t choice = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + choice + kRound[i] + w[i];
            const std::uint32_t s0 = Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22);
            const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = s0 + majority;
            // The shift runs from h down to a so that each value is copied before it is
            // overwritten; e has to take the old d.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding to the previous state, not replacing it, chains each block to those before it.
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
        state_[5] += f;
        state_[6] += g;
        state_[7] += h;
        // The old bytes stay in block_, which is why Finish writes its zeros explicitly.
        filled_ = 0;
    }

    std::array<std::uint32_t, 8> state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> block_{};
    size_t filled_ = 0;
    // Counts message bytes over all blocks; Finish turns it into bits before padding, which is not
    // counted.
    std::uint64_t length_ = 0;
};

// The view borrows the array, and its explicit size keeps zero bytes from ending it early.
std::string_view AsText(const std::array<std::uint8_t, 64>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::array<std::uint8_t, 32> Sha256(std::string_view data) {
    Sha256State state;
    state.Add(data);
    return state.Finish();
}

CredentialDigest::CredentialDigest() {
    size_t filled = 0;
    while (filled < key_.size()) {
        // May return fewer bytes than asked, so the loop continues from where the last call
        // stopped.
        const ssize_t got = ::getrandom(key_.data() + filled, key_.size() - filled, 0);
        if (got <= 0) break;
        filled += static_cast<size_t>(got);
    }
    // Without the system's source (never on Linux since 3.17) the key is still unpredictable
    // to a client, if not to the machine's other users.
    if (filled < key_.size()) {
        std::random_device device;
        for (std::uint8_t& byte : key_) byte = static_cast<std::uint8_t>(device());
    }
}

CredentialDigest::CredentialDigest(std::string_view key) {
    // A key too long for key_ is replaced by its 32-byte hash, so its every byte still counts; a
    // shorter one is copied as is.
    if (key.size() > key_.size()) {
        const auto hashed = Sha256(key);
        std::memcpy(key_.data(), hashed.data(), hashed.size());
    } else {
        std::memcpy(key_.data(), key.data(), key.size());
    }
}

// Returns 32 raw bytes, not hex, which may include zeros. Each call starts fresh hash states, so
// equal credentials under one key give equal results.
std::string CredentialDigest::Of(std::string_view credentials) const {
    std::array<std::uint8_t, 64> inner_pad{};
    std::array<std::uint8_t, 64> outer_pad{};
    for (size_t i = 0; i < key_.size(); ++i) {
        inner_pad[i] = key_[i] ^ 0x36;
        outer_pad[i] = key_[i] ^ 0x5c;
    }
    Sha256State inner;
    inner.Add(AsText(inner_pad));
    inner.Add(credentials);
    const std::array<std::uint8_t, 32> inner_digest = inner.Finish();
    Sha256State outer;
    outer.Add(AsText(outer_pad));
    outer.Add({reinterpret_cast<const char*>(inner_digest.data()), inner_digest.size()});
    const std::array<std::uint8_t, 32> digest = outer.Finish();
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace Managers
