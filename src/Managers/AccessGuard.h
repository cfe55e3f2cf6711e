#pragma once
// Who may have the answer of a route that names permissions: a request must carry HTTP Basic
// credentials of a user who holds at least one permission of every such route it matches.
// The guard of one application reads the credentials, checks the password (or finds it
// checked a short while ago), counts failures per client address and says what the request
// gets. Safe to call from any thread.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Managers/AccessCache.h"
#include "Managers/CredentialDigest.h"
#include "Managers/FailureLimiter.h"
#include "Managers/UsersManager.h"
#include "Utils/Value.h"

namespace Managers {

struct AccessDecision {
    enum class Kind {
        Open,          // no matching route names permissions
        Allowed,       // `user` holds what every such route asks
        Deferred,      // a password must be checked, and not on this thread
        Unauthorized,  // 401: no credentials, unreadable ones, another scheme or a wrong password
        Forbidden,     // 403: `user` (when known) lacks a permission; or no user is configured
        TooMany,       // 429: the client failed too often; wait `retry_after`
    };
    Kind kind = Kind::Open;
    std::string user;
    std::chrono::seconds retry_after{0};
};

class AccessGuard {
  public:
    using Clock = std::chrono::steady_clock;

    explicit AccessGuard(std::shared_ptr<const UsersManager> users);

    // The decision for a request with the Authorization value `authorization` from the
    // client `address`, matching routes whose permission lists are `lists` (a list's empty
    // items name nothing). With `may_defer`, a password that needs checking gives Deferred
    // instead of being checked here. Failed checks are counted; a passed one is remembered.
    AccessDecision Decide(const std::vector<const Utils::TextList*>& lists,
                          std::string_view authorization, std::string_view address, bool may_defer,
                          Clock::time_point now = Clock::now());

    // Turns `response` into the refusal `decision` stands for (401, 403 or 429, empty body,
    // no route's headers); `realm` names the site in the 401's challenge.
    static void Refuse(Utils::Dictionary& response, const AccessDecision& decision,
                       std::string_view realm);
    // Marks `response`, the answer of a protected route, as one for its user alone: the
    // user's name under "user", and "Cache-Control: private" unless the route's headers set
    // a Cache-Control of their own.
    static void MarkPrivate(Utils::Dictionary& response, const std::string& user);

    const UsersManager& Users() const { return *users_; }

  private:
    bool holds_all(const std::string& user, const std::vector<const Utils::TextList*>& lists) const;

    std::shared_ptr<const UsersManager> users_;
    CredentialDigest digest_;
    AccessCache passed_;
    FailureLimiter failures_;
};

}  // namespace Managers
