#include "Managers/PasswordHash.h"

#include <crypt.h>

#include <array>
#include <memory>

namespace Managers {

namespace {

// Longest first where one prefix begins another.
constexpr std::array<std::string_view, 8> kAcceptedPrefixes{"$gy$", "$y$",  "$7$", "$2b$",
                                                            "$2y$", "$2a$", "$6$", "$5$"};

bool HasAcceptedPrefix(std::string_view hash) {
    for (std::string_view prefix : kAcceptedPrefixes) {
        if (hash.starts_with(prefix)) return true;
    }
    return false;
}

// crypt_rn of `password` with `setting`; empty when libcrypt refuses either. The work area
// is some 32 KiB: on the heap, not a thread's stack.
std::string Crypt(std::string_view password, std::string_view setting) {
    const std::string phrase(password);
    const std::string salt(setting);
    if (phrase.find('\0') != std::string::npos || salt.find('\0') != std::string::npos) return {};
    auto data = std::make_unique<crypt_data>();
    const char* result = crypt_rn(phrase.c_str(), salt.c_str(), data.get(), sizeof *data);
    // A failure token begins with "*"; a result always begins with "$" in the forms taken.
    if (!result || result[0] != '$') return {};
    return result;
}

bool SameInConstantTime(std::string_view a, std::string_view b) {
    // The length of a hash of a given form is no secret; its bytes are.
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

std::string PasswordHashProblem(std::string_view hash) {
    if (hash.empty()) return "an empty password";
    if (!hash.starts_with('$')) return "a password in plain text, not a hash";
    if (!HasAcceptedPrefix(hash))
        return "a hash in a form not taken (use yescrypt $y$, bcrypt $2b$ or SHA-512 $6$)";
    // A whole hash gives back one of its own shape: the same settings, the same length (a
    // bare "$6$" is a setting that any password turns into a longer hash, never itself).
    const std::string probe = Crypt("", hash);
    if (probe.empty() || probe.size() != hash.size() ||
        std::string_view(probe).substr(0, probe.rfind('$')) != hash.substr(0, hash.rfind('$')))
        return "a hash that does not read as its form";
    return {};
}

bool PasswordMatches(std::string_view password, std::string_view hash) {
    if (!HasAcceptedPrefix(hash)) return false;
    const std::string computed = Crypt(password, hash);
    return !computed.empty() && SameInConstantTime(computed, hash);
}

std::string HashPassword(std::string_view password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting)) return {};
    return Crypt(password, setting);
}

}  // namespace Managers
