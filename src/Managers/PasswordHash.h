#pragma once
// Password hashes in the crypt(3) forms that common tools write, checked with libcrypt.
// Only slow, salted forms are taken: yescrypt ($y$, $gy$), scrypt ($7$), bcrypt ($2b$, $2y$,
// $2a$) and SHA-crypt ($6$, $5$). Safe to call from any thread.

#include <string>
#include <string_view>

namespace Managers {

// Why `hash` is no password hash this server takes ("a password in plain text"...), or the
// empty text when it is one: a form above that libcrypt reads.
std::string PasswordHashProblem(std::string_view hash);

// Whether `password` gives `hash`. Costs what the hash's form and cost ask for, and compares
// the result in constant time. False for a hash that PasswordHashProblem refuses.
bool PasswordMatches(std::string_view password, std::string_view hash);

// A fresh yescrypt hash of `password` with a random salt and libcrypt's default cost; empty
// when libcrypt cannot make one.
std::string HashPassword(std::string_view password);

}  // namespace Managers
