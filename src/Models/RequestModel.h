#pragma once
// The request record: the only view of an HTTP request that dispatch gets. Built by the
// HTTP handler from the method, the host value and the raw target; nothing here knows of
// sockets or of the HTTP library, so the rules are testable on plain texts.

#include <string>
#include <string_view>

#include "Interfaces/Interfaces.h"
#include "Utils/Value.h"

namespace Models {

class RequestModel : public Interfaces::RequestModelInterface {
  public:
    // The host value up to its first colon, letter case as received.
    std::string Domain;
    // The method in ASCII lower case ("get", "post").
    std::string Method;
    // The request target as it arrived on the request line: path and query, not decoded.
    std::string URL;
    // The port named in the host value, else 80.
    int Port = 80;
    // The Authorization header's value (empty when absent): kept out of the trace and of
    // ToJSONItem.
    std::string Authorization;
    // The client's address as the connection shows it; empty when unknown.
    std::string Peer;
    // Whether the request names content codings it takes (an Accept-Encoding value).
    bool Codings = true;

    // The record as a dictionary of texts under the keys "domain", "method", "url" and
    // "port", each key prefixed with `text` ("request_" gives "request_domain"...), ready to
    // be poured into a template's variables.
    Utils::Dictionary ToJSONItem(const std::string& text) const override;
    // The compact JSON text of ToJSONItem(text).
    std::string ToJSON(const std::string& text) const override;

    const std::string& GetDomain() const override { return Domain; }
    const std::string& GetMethod() const override { return Method; }
    const std::string& GetURL() const override { return URL; }
    int GetPort() const override { return Port; }
    const std::string& GetAuthorization() const override { return Authorization; }
    const std::string& GetPeer() const override { return Peer; }
    bool TakesCodings() const override { return Codings; }
};

// Builds the record and writes one trace line, "<method>:<host><target>". The host value is
// split at every colon: the first part is the domain, the second, when it reads as a signed
// 32-bit decimal integer (optional sign, digits only), the port; 80 otherwise.
RequestModel NewRequestModel(std::string_view method, std::string_view host,
                             std::string_view target);

}  // namespace Models
