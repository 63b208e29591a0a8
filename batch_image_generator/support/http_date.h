#pragma once
// HTTP dates (RFC 9110, section 5.6.7) and the Retry-After header that may carry one.

#include <chrono>
#include <optional>
#include <string_view>

namespace tk {

// The instant an HTTP date names, in any of the three forms a recipient must read:
// "Fri, 18 Dec 2026 12:00:05 GMT" (IMF-fixdate), "Friday, 18-Dec-26 12:00:05 GMT" (RFC 850; a
// two-digit year below 70 is 20xx, else 19xx) and "Fri Dec 18 12:00:05 2026" (asctime, the day
// padded with a blank). Blanks around it are ignored. The day name is not compared with the
// date. Anything else (an unknown day or month name, 31 February, a second of 60, a zone other
// than GMT) reads as nothing.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

// The pause a Retry-After value written as an HTTP date asks for at `now`: the time left until
// that date, rounded up to whole milliseconds, or zero once it has passed. Nothing when the
// value is no HTTP date (the other form, a number of seconds, is read by the caller).
std::optional<std::chrono::milliseconds> retry_after_date_pause(
    std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace tk
