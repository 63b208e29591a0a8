#pragma once
// The JSON type used everywhere: object members keep their document order.

#include <nlohmann/json.hpp>

namespace tk {
using Json = nlohmann::ordered_json;
}  // namespace tk
