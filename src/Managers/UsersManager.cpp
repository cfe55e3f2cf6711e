/*
 * Turns the "users" setting into a read-only table of names, password hashes and permissions, and
 * answers sign-in and permission questions from it. NewUsersManager returns the table already
 * built from the same dictionary or has Build check the entries one by one, where a bad entry
 * costs only that user. Verify and Holds are independent: Holds looks at no password, so a caller
 * has to verify the name first. The remembered tables are the shared mutable state, under a mutex;
 * a finished table is handed out as const, so lookups take no lock.
 */
#include "Managers/UsersManager.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "Managers/PasswordHash.h"
#include "Models/DiagnosticsModel.h"
#include "Utils/Check.h"
#include "Utils/Utils.h"

namespace Managers {

namespace {

// A name the Basic scheme can carry and a log line can show.
bool UsableName(std::string_view name) {
    // Basic credentials are "name:password" split at the first colon, so a name holding one could
    // never match.
    if (name.empty() || name.find(':') != std::string_view::npos) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, the bytes of a UTF-8 name are negative and would pass for control
        // characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

void Build(const Utils::DictionaryPtr& entries, std::map<std::string, UsersManager::User>& users) {
    for (const auto& [name, entry] : *entries) {
        auto problem = [&name](std::string_view what) {
            Models::ReportConfigurationProblem("user \"" + name + "\" of the setting \"users\": " +
                                               std::string(what) + "; the user is left out");
        };
        if (!UsableName(name)) {
            problem("a user name must not be empty nor hold \":\" or control characters");
            continue;
        }
        const Utils::DictionaryPtr* fields = entry.As<Utils::DictionaryPtr>();
        if (!fields || !*fields) {
            problem("not an object with \"password\" and \"permissions\"");
            continue;
        }
        auto password = (*fields)->find("password");
        // Null both for a missing password and for one that is not text; otherwise it points into
        // the setting's own dictionary, hence the copy below.
        const std::string* hash =
            password == (*fields)->end() ? nullptr : password->second.As<std::string>();
        if (!hash) {
            problem("no \"password\" text");
            continue;
        }
        // An empty answer means the hash is usable; otherwise the answer is worded to follow
        // "holds".
        if (std::string why = PasswordHashProblem(*hash); !why.empty()) {
            problem("\"password\" holds " + why + " (make a hash with kovra --hash-password)");
            continue;
        }
        UsersManager::User user;
        user.hash = *hash;
        // Permissions are optional: without them the user is kept and can sign in, but Holds is
        // false for whatever is asked.
        if (auto given = (*fields)->find("permissions"); given != (*fields)->end()) {
            for (std::string& permission : Utils::GetStrings(given->second)) {
                if (!permission.empty()) user.permissions.push_back(std::move(permission));
            }
        }
        users.emplace(name, std::move(user));
    }
}

}  // namespace

bool UsersManager::Holds(const std::string& name, std::string_view permission) const {
    auto it = users_.find(name);
    // An empty permission is held by nobody, in line with Build, which drops empty ones.
    if (it == users_.end() || permission.empty()) return false;
    const Utils::TextList& held = it->second.permissions;
    return std::find(held.begin(), held.end(), permission) != held.end();
}

bool UsersManager::Verify(const std::string& name, std::string_view password) const {
    if (users_.empty()) return false;
    auto it = users_.find(name);
    if (it == users_.end()) {
        // The same work as for a user who exists, and a failure whatever it gives.
        (void)PasswordMatches(password, users_.begin()->second.hash);
        return false;
    }
    return PasswordMatches(password, it->second.hash);
}

std::shared_ptr<const UsersManager> NewUsersManager(const Utils::Value& setting) {
    const Utils::DictionaryPtr* entries = setting.As<Utils::DictionaryPtr>();
    if (!entries || !*entries) {
        // A null setting is the normal way to have no users and stays quiet; any other kind is
        // reported, on each call, as this empty table is not remembered.
        if (!setting.IsNull())
            Models::ReportConfigurationProblem(
                "the setting \"users\" is not an object of users: no user can sign in");
        return std::make_shared<UsersManager>();
    }
    // Tables built at start-up, by the dictionary they were built from (held, so that its
    // address stays its own).
    static std::mutex lock;
    static std::vector<std::pair<Utils::DictionaryPtr, std::shared_ptr<const UsersManager>>> built;
    // Held through Build as well, so two threads bringing the same dictionary build and report it
    // once.
    std::lock_guard guard(lock);
    for (const auto& [source, users] : built) {
        // Compares addresses, not contents: an equal dictionary held elsewhere gets a table of its
        // own.
        if (source == *entries) return users;
    }
    auto users = std::make_shared<UsersManager>();
    Build(*entries, users->users_);
    built.emplace_back(*entries, users);
    return users;
}

}  // namespace Managers
