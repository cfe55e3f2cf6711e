#include "Models/RequestModel.h"

#include <charconv>
#include <cstdint>

#include "Models/DebugModel.h"
#include "Models/RenderDeferral.h"
#include "Utils/Text.h"
#include "Utils/Utils.h"

namespace Models {

namespace {

// An optional sign and at least one digit, nothing else, within the 32-bit range.
bool ReadPort(std::string_view text, int& port) {
    // from_chars takes a "-" but not a "+"; "+-1" must still fail, so strip only one "+".
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return false;
    }
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    port = value;
    return true;
}

}  // namespace

RequestModel NewRequestModel(std::string_view method, std::string_view host,
                             std::string_view target) {
    RequestModel model;
    model.Method = Utils::AsciiLower(method);
    if (!DispatchRepeated) DebugPrint(model.Method, ":", host, target);

    // Only the first two colon-separated parts matter: the domain and the port.
    const size_t first_colon = host.find(':');
    model.Domain = std::string(host.substr(0, first_colon));
    if (first_colon != std::string_view::npos) {
        std::string_view rest = host.substr(first_colon + 1);
        std::string_view second = rest.substr(0, rest.find(':'));
        if (!ReadPort(second, model.Port)) model.Port = 80;
    }
    model.URL = std::string(target);
    return model;
}

Utils::Dictionary RequestModel::ToJSONItem(const std::string& text) const {
    return Utils::Dictionary{
        {text + "domain", Utils::Value(Domain)},
        {text + "method", Utils::Value(Method)},
        {text + "url", Utils::Value(URL)},
        {text + "port", Utils::Value(std::to_string(Port))},
    };
}

std::string RequestModel::ToJSON(const std::string& text) const {
    return Utils::JSONEncode(Utils::Value(ToJSONItem(text)));
}

}  // namespace Models
