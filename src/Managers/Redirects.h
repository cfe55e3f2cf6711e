#pragma once
// The redirects of one application, tried before its routes: each rule is a text
// "FROM TO [CODE]". FROM is a URL written as routes write theirs ({name} matches one or more
// characters other than "/", everything else is literal, letter case ignored) and is matched
// against the whole path of the request target, its query string left out. TO is where the
// client is sent: a path beginning with "/", or an absolute http(s) address; it may use the
// placeholders of FROM. CODE is 301 (when left out), 302, 307 or 308.
//
// A Location is never open to another host through request input: a placeholder's value is
// percent-encoded where it could change what the address means (separators, "\", "?", "#",
// spaces, controls, bytes past ASCII), and a TO whose host could be taken from the request
// (a placeholder before the path of an absolute address, or a TO that is not a path) is
// refused when the rules are read.

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/Value.h"

namespace Managers {

class Redirects {
  public:
    // A redirect to send: the status and the Location header.
    struct Answer {
        int code = 301;
        std::string location;
    };

    // Reads the setting `setting`: one rule text or a list of them; null gives no rules. A
    // text that is not a sound rule is left out and one sentence per mistake is appended
    // to `problems`.
    static Redirects Parse(const Utils::Value& setting, Utils::TextList& problems);

    // The first rule, in the order given, whose FROM matches the path of `target` (the raw
    // request target, query string included). The request's query string is carried over
    // when TO has none of its own. Nothing when no rule matches. Thread-safe.
    std::optional<Answer> Find(std::string_view target) const;

    bool Empty() const { return rules_.empty(); }

  private:
    struct Rule {
        std::shared_ptr<const RE2> from;
        Utils::TextList names;  // the placeholders of FROM, in group order
        std::string to;
        int code = 301;
    };
    std::vector<Rule> rules_;
};

// `value` percent-encoded wherever a byte could take it out of one path segment or out of
// the header it is written in: everything but letters, digits and -._~!$&'()*+,;=:@% .
std::string EncodePathSegment(std::string_view value);

// `path` (a request path, possibly with a query) as a Location on this host: a leading run
// of "/" and "\" becomes one "/", so that it cannot read as another host's address.
std::string LocalLocation(std::string_view path);

}  // namespace Managers
