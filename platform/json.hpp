#pragma once
// The one JSON type of the program: ordered, so records keep their field order on the wire.
#include <nlohmann/json.hpp>

namespace svt {
using Json = nlohmann::ordered_json;
}
