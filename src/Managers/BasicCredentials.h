#pragma once
// The credentials of the HTTP Basic scheme, read from an Authorization header value:
// "Basic" (any letter case), spaces, then the Base64 of user name, ":" and password, as UTF-8.

#include <string>
#include <string_view>

namespace Managers {

struct BasicCredentials {
    enum class Kind {
        None,         // no Authorization header
        OtherScheme,  // credentials of a scheme other than Basic
        Malformed,    // Basic, but not Base64 of "user:password" (or a control character in it)
        Given,        // `user` and `password` hold what was sent
    };
    Kind kind = Kind::None;
    std::string user;
    std::string password;
};

// Reads `header`, the Authorization value (several such headers arrive joined with ", ",
// which reads as Malformed). Never throws; the result holds no more than `header` did.
BasicCredentials ReadBasicCredentials(std::string_view header);

}  // namespace Managers
