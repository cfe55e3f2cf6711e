/*
 * Settles whether a request may have a protected answer and shapes the response that follows from
 * it. Decide runs from the cheapest test to the dearest: no lists, no configured users, unreadable
 * credentials, the cache of passed digests, the failure limit of the address, and last the
 * password check, whose outcome goes to either the cache or the failure count. Refuse then
 * rewrites the response for a negative decision, while MarkPrivate labels a granted one as its
 * user's.
 */
#include "Managers/AccessGuard.h"

#include <algorithm>

#include "Managers/BasicCredentials.h"
#include "Utils/Utils.h"

namespace Managers {

namespace {

// `text` as the inside of a quoted string of a header: no control characters, and a quote
// or backslash escaped.
std::string QuotedContent(std::string_view text) {
    std::string quoted;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The cast to unsigned keeps UTF-8 text whole: where char is signed, bytes from 0x80 up
        // would be negative, compare below 0x20 and be dropped.
        if (byte < 0x20 || byte == 0x7f) continue;
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted;
}

bool SameNameNoCase(std::string_view a, std::string_view b) {
    // The sizes must be compared first, because std::equal gets no end for `b` and would read past
    // a shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

}  // namespace

AccessGuard::AccessGuard(std::shared_ptr<const UsersManager> users)
    : users_(users ? std::move(users) : std::make_shared<const UsersManager>()) {}

bool AccessGuard::holds_all(const std::string& user,
                            const std::vector<const Utils::TextList*>& lists) const {
    // A list without items makes any_of false, so such a route admits nobody. No lists at all
    // would give true, but Decide has returned Open by then.
    return std::all_of(lists.begin(), lists.end(), [&](const Utils::TextList* list) {
        return std::any_of(list->begin(), list->end(), [&](const std::string& permission) {
            return users_->Holds(user, permission);
        });
    });
}

AccessDecision AccessGuard::Decide(const std::vector<const Utils::TextList*>& lists,
                                   std::string_view authorization, std::string_view address,
                                   bool may_defer, Clock::time_point now) {
    using Kind = AccessDecision::Kind;
    AccessDecision decision;
    // A new decision is Open, so a request without lists returns here before its credentials are
    // read.
    if (lists.empty()) return decision;
    // Nobody can be let in: asking for credentials would only invite guessing.
    if (users_->Empty()) {
        decision.kind = Kind::Forbidden;
        return decision;
    }
    BasicCredentials credentials = ReadBasicCredentials(authorization);
    if (credentials.kind != BasicCredentials::Kind::Given) {
        decision.kind = Kind::Unauthorized;
        return decision;
    }
    // The user name holds no colon, since the reader splits at the first one, so two different
    // pairs cannot join to the same text.
    std::string joined = credentials.user;
    joined += ':';
    joined += credentials.password;
    const std::string digest = digest_.Of(joined);
    std::fill(joined.begin(), joined.end(), '\0');

    std::optional<std::string> user = passed_.Find(digest, now);
    if (!user) {
        // Credentials checked a moment ago pass even from a client that is held back: only
        // new guesses are stopped.
        if (std::optional<std::chrono::seconds> wait = failures_.Refused(address, now)) {
            decision.kind = Kind::TooMany;
            decision.retry_after = *wait;
            return decision;
        }
        // Nothing has been counted or remembered at this point, so the same request can be decided
        // again with `may_defer` false and go through the full check then.
        if (may_defer) {
            decision.kind = Kind::Deferred;
            return decision;
        }
        if (!users_->Verify(credentials.user, credentials.password)) {
            failures_.Fail(address, now);
            decision.kind = Kind::Unauthorized;
            return decision;
        }
        passed_.Keep(digest, credentials.user, now);
        user = credentials.user;
    }
    decision.user = std::move(*user);
    // Permissions are looked up on a cache hit too: the cache vouches for the password alone.
    decision.kind = holds_all(decision.user, lists) ? Kind::Allowed : Kind::Forbidden;
    return decision;
}

void AccessGuard::Refuse(Utils::Dictionary& response, const AccessDecision& decision,
                         std::string_view realm) {
    using Kind = AccessDecision::Kind;
    // 403 is what remains for a kind without a branch below, so an Open or Allowed decision passed
    // in would be refused as well.
    int code = 403;
    auto headers = std::make_shared<Utils::Dictionary>();
    if (decision.kind == Kind::Unauthorized) {
        code = 401;
        (*headers)["WWW-Authenticate"] =
            Utils::Value("Basic realm=\"" + QuotedContent(realm) + "\", charset=\"UTF-8\"");
    } else if (decision.kind == Kind::TooMany) {
        code = 429;
        (*headers)["Retry-After"] =
            Utils::Value(std::to_string(std::max<long long>(decision.retry_after.count(), 1)));
    }
    (*headers)["Cache-Control"] = Utils::Value(std::string("no-store"));
    // These members may already describe the route's answer. "user" goes too, and comes back only
    // when the decision names somebody.
    for (const char* key : {"mime", "file", "file_handle", "size", "modified", "document", "etag",
                            "deferred", "user"})
        response.erase(key);
    if (!decision.user.empty()) response["user"] = Utils::Value(decision.user);
    response["ok"] = Utils::Value(false);
    response["code"] = Utils::Value(code);
    response["response"] = Utils::Value(std::string());
    response["options"] = Utils::Value(std::move(headers));
}

void AccessGuard::MarkPrivate(Utils::Dictionary& response, const std::string& user) {
    response["user"] = Utils::Value(user);
    auto headers = std::make_shared<Utils::Dictionary>();
    if (auto it = response.find("options"); it != response.end()) {
        // The route's own set is shared by every request: this answer gets a copy.
        if (const Utils::DictionaryPtr* given = it->second.As<Utils::DictionaryPtr>();
            given && *given)
            *headers = **given;
    }
    // Header names ignore letter case, so a route's "cache-control" counts as its own and no
    // second one is added beside it.
    const bool has_own = std::any_of(headers->begin(), headers->end(), [](const auto& header) {
        return SameNameNoCase(header.first, "Cache-Control");
    });
    if (!has_own) (*headers)["Cache-Control"] = Utils::Value(std::string("private"));
    response["options"] = Utils::Value(std::move(headers));
}

}  // namespace Managers
