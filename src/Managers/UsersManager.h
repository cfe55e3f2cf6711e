#pragma once
// The users that routes with permissions let in, from the setting "users" (its home is a
// secrets file):
//   {"alice": {"password": "<crypt(3) hash>", "permissions": ["admin", "editors"]}}
// A user whose entry is not of that shape, or whose password is no hash PasswordHash takes
// (a password in plain text above all), is reported as a configuration problem and left out.
// Fixed once built; safe to read from any thread.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "Utils/Value.h"

namespace Managers {

class UsersManager {
  public:
    struct User {
        std::string hash;
        Utils::TextList permissions;
    };

    // Whether no user is configured (or none survived the checks).
    bool Empty() const { return users_.empty(); }
    // Whether the user `name` holds `permission`.
    bool Holds(const std::string& name, std::string_view permission) const;
    // Whether `password` is `name`'s. Takes the time of one hash whether or not the user
    // exists (an unknown name is checked against a known user's hash and still fails), so
    // that names cannot be told by timing. False at once when no user is configured.
    bool Verify(const std::string& name, std::string_view password) const;

    const std::map<std::string, User>& Users() const { return users_; }

  private:
    friend std::shared_ptr<const UsersManager> NewUsersManager(const Utils::Value& setting);
    std::map<std::string, User> users_;
};

// The users of the value of the setting "users"; null or absent gives none. The same
// dictionary given twice (applications sharing the secrets' users) gives the same table, so
// its problems are reported once.
std::shared_ptr<const UsersManager> NewUsersManager(const Utils::Value& setting);

}  // namespace Managers
