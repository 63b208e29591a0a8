#include "batch_image_generator/generator/records/utc_time.h"

#include <cstdio>

namespace tk {
namespace {

struct UtcFields {
    int year;
    unsigned month, day;
    long hours, minutes, seconds;
};

UtcFields utc_fields(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto whole = floor<seconds>(time);
    const auto day = floor<days>(whole);
    const year_month_day date{day};
    const hh_mm_ss clock_time{whole - day};
    return {static_cast<int>(date.year()),
            static_cast<unsigned>(date.month()),
            static_cast<unsigned>(date.day()),
            static_cast<long>(clock_time.hours().count()),
            static_cast<long>(clock_time.minutes().count()),
            static_cast<long>(clock_time.seconds().count())};
}

}  // namespace

UtcClock system_utc_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

std::string format_utc_iso(std::chrono::system_clock::time_point time) {
    const UtcFields f = utc_fields(time);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld+00:00", f.year, f.month, f.day,
                  f.hours, f.minutes, f.seconds);
    return buf;
}

std::string utc_now_iso() {
    return format_utc_iso(std::chrono::system_clock::now());
}

std::string utc_date_digits(std::chrono::system_clock::time_point time) {
    const UtcFields f = utc_fields(time);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u", f.year, f.month, f.day);
    return buf;
}

std::string utc_time_digits(std::chrono::system_clock::time_point time) {
    const UtcFields f = utc_fields(time);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02ld%02ld%02ld", f.hours, f.minutes, f.seconds);
    return buf;
}

std::string format_utc_compact(std::chrono::system_clock::time_point time) {
    return utc_date_digits(time) + "T" + utc_time_digits(time) + "Z";
}

}  // namespace tk
