#pragma once
// A plain server that only sends its clients to HTTPS: every request is answered 308 with the
// same host and target on the HTTPS port. The host comes from the request, so it is checked
// first: only a host name, an IPv4 address or a bracketed IPv6 address (with an optional
// port, which is dropped) makes a Location; anything else answers 400 rather than let a
// request choose where the client is sent.

#include <optional>
#include <string>
#include <string_view>

#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponseWriter.h"
#include "Utils/Value.h"

namespace Drivers {

// The HTTPS port the setting `value` names: a whole number from 1 to 65535. 0 when `value` is
// null; -1 when it is anything else.
int HTTPSRedirectPort(const Utils::Value& value);

// "https://HOST[:PORT]TARGET" for the request's host value `host` (its port left out) and its
// target `target`; ":PORT" only when `port` is not 443. Nothing when `host` is not a valid
// host or `target` does not begin with "/".
std::optional<std::string> HTTPSLocation(std::string_view host, std::string_view target, int port);

// Writes the 308 to HTTPS (or 400, as HTTPSLocation decides) for `request` to `writer`.
void AnswerHTTPSRedirect(HTTP::HTTPResponseWriter& writer, const HTTP::HTTPRequest& request,
                         int port);

}  // namespace Drivers
