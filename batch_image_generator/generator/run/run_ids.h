#pragma once
// The ids of runs.

#include <chrono>
#include <string>
#include <string_view>

namespace tk {

// 32 lower-case hex digits of a random version 4 UUID.
std::string random_uuid4_hex();

// "run-YYYYMMDD-HHMMSS-" (UTC) followed by the first 8 hex digits of `uuid_hex`.
std::string make_run_id(std::chrono::system_clock::time_point utc, std::string_view uuid_hex);

}  // namespace tk
