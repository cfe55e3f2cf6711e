#pragma once
// One route of an application: a line such as "get:/blog/{slug} /Blog * cors" parsed into
// its method, its anchored case-insensitive URL expression, its target and its header sets.

#include <re2/re2.h>

#include <memory>
#include <string>

#include "Utils/Patterns.h"
#include "Utils/Value.h"

namespace Models {

// What dispatch does with a matching route.
enum RouteType : int {
    ROUTE_OTHER = 0,  // "name:thing" target: answered 500
    ROUTE_PATH = 1,   // serves files below Path
    ROUTE_VIEW = 2,   // a view name: answered 503
};

struct RoutesModel {
    // Lower-case method prefix; empty without one. Only IsSame compares it.
    std::string Method;
    // The compiled URL expression; null when the text is not a route. Shared, never changed,
    // so copies of a route match concurrently on one expression.
    std::shared_ptr<const RE2> URL;
    // The text URL was compiled from; two routes with equal texts are the same route.
    std::string URLPattern;
    std::string View;
    std::string Path;
    bool Ok = false;
    // Position in the routes manager's list; set by the manager.
    int I = 0;
    // Names of the capture groups in order: the placeholders, then "path" for a path route.
    Utils::TextList Variables;
    // The permissions field split at commas (empty items kept, and naming nothing); empty
    // when the field is absent or "*". Not empty: only users holding one of them get in.
    Utils::TextList Permissions;
    int Type = ROUTE_OTHER;
    // Headers of the named sets; null when the route names no set (empty still counts as
    // present for dispatch).
    Utils::DictionaryPtr Options;
    // The route as written, and the set names of its options field as written (a name the
    // table lacks is kept here, so that a check can name it).
    std::string Text;
    Utils::TextList OptionSets;

    // The URL text when it has no placeholder and is plain ASCII: URL then says no more than
    // a comparison of it, letters in either case (and for a path route, a rest without a
    // line feed), which costs far less than asking the expression. Empty otherwise.
    std::string Literal;

    // Placeholder name -> captured text, from a successful match of URL. A name given twice
    // keeps the later capture.
    Utils::Dictionary GetVariables(const Utils::PatternMatch& matches) const;
    // Whether `url` matches URL, with the captures as GetVariables gives them in `captured`.
    bool Matches(std::string_view url, Utils::Dictionary& captured) const;
    // Equal methods and equal expression texts: the later route replaces the earlier one.
    bool IsSame(const RoutesModel& route) const;
};

// Parses `pattern`; a text that is not a route gives a record with Ok false. `options` is the
// table of named header sets (set name -> dictionary of headers), possibly null.
RoutesModel NewRoutesModel(std::string_view pattern, const Utils::DictionaryPtr& options);

}  // namespace Models
