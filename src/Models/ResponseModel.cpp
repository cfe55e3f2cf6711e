#include "Models/ResponseModel.h"

namespace Models {

// Makes a new dictionary on each call, so filling one response never changes another.
Utils::DictionaryPtr NewDefaultResponse() {
    auto response = std::make_shared<Utils::Dictionary>();
    response->emplace("ok", Utils::Value(false));
    response->emplace("code", Utils::Value(502));
    return response;
}

}  // namespace Models
