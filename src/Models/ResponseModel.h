#pragma once
// The response dictionary that dispatch fills and the HTTP layer writes: ok, code, mime,
// response (text or bytes) and options (extra headers).

#include "Utils/Value.h"

namespace Models {

// A fresh default response: ok false, code 502, nothing else. What a request gets when no
// application claims it.
Utils::DictionaryPtr NewDefaultResponse();

}  // namespace Models
