#pragma once
// UTC time stamps of run records and of names made from a moment: the long form kept in the
// records, and the compact digits used in file names and run ids. Every form has whole seconds
// (fractions dropped).

#include <chrono>
#include <functional>
#include <string>

namespace tk {

// The UTC clock behind every time stamp; injectable so tests are deterministic.
using UtcClock = std::function<std::chrono::system_clock::time_point()>;
UtcClock system_utc_clock();

// "YYYY-MM-DDTHH:MM:SS+00:00".
std::string format_utc_iso(std::chrono::system_clock::time_point time);
// The current UTC time stamp.
std::string utc_now_iso();

// "YYYYMMDD", the date alone.
std::string utc_date_digits(std::chrono::system_clock::time_point time);
// "HHMMSS", the time of day alone.
std::string utc_time_digits(std::chrono::system_clock::time_point time);
// "YYYYMMDDTHHMMSSZ", for file names.
std::string format_utc_compact(std::chrono::system_clock::time_point time);

}  // namespace tk
