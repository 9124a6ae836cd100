#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace mavrel {

/// Every value that crosses the bridge. Byte buffers travel inside it as binary values.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

}  // namespace mavrel
