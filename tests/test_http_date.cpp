#include "batch_image_generator/support/http_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tk {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

system_clock::time_point at(year_month_day date, seconds time_of_day) {
    return system_clock::time_point(sys_days(date)) + time_of_day;
}

TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
    const auto friday = at(2026y / December / 18, 12h + 0min + 5s);
    struct Case {
        std::string text;
        std::optional<system_clock::time_point> instant;
    };
    const std::vector<Case> cases = {
        {"Fri, 18 Dec 2026 12:00:05 GMT", friday},
        {"  Fri, 18 Dec 2026 12:00:05 GMT\t", friday},
        {"Friday, 18-Dec-26 12:00:05 GMT", friday},
        {"Fri Dec 18 12:00:05 2026", friday},
        {"Tue Dec  8 12:00:05 2026", at(2026y / December / 8, 12h + 5s)},
        {"Sunday, 06-Nov-94 08:49:37 GMT", at(1994y / November / 6, 8h + 49min + 37s)},
        {"Sun, 06 Nov 1994 08:49:37 GMT", at(1994y / November / 6, 8h + 49min + 37s)},
        {"Thu, 29 Feb 2024 23:59:59 GMT", at(2024y / February / 29, 23h + 59min + 59s)},
        {"Thu, 01 Jan 1970 00:00:00 GMT", system_clock::time_point()},
        // Not HTTP dates.
        {"", std::nullopt},
        {"120", std::nullopt},
        {"soon", std::nullopt},
        {"Fri, 18 Dec 2026 12:00:05 UTC", std::nullopt},
        {"Fri, 18 Dec 2026 12:00:05", std::nullopt},
        {"Fri, 18 Dec 2026 12:00:05 GMT+1", std::nullopt},
        {"fri, 18 dec 2026 12:00:05 GMT", std::nullopt},
        {"Fri, 8 Dec 2026 12:00:05 GMT", std::nullopt},
        {"Fri, 31 Feb 2026 12:00:05 GMT", std::nullopt},
        {"Fri, 18 Dec 2026 24:00:00 GMT", std::nullopt},
        {"Fri, 18 Dec 2026 12:60:00 GMT", std::nullopt},
        {"Fri, 18 Dec 2026 12:00:60 GMT", std::nullopt},
        {"Fri, 18 Dez 2026 12:00:05 GMT", std::nullopt},
        {"Fry, 18 Dec 2026 12:00:05 GMT", std::nullopt},
        {"Fri, 18-Dec-26 12:00:05 GMT", std::nullopt},
        {"Friday, 18 Dec 2026 12:00:05 GMT", std::nullopt},
        {"Fri Dec 18 12:00:05 26", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_http_date(c.text), c.instant) << c.text;
    }
}

// The pause runs from the given moment to the date: whole seconds ahead, a part of a second,
// nothing once the date has passed; a value that is no date gives none.
TEST(HttpDate, RetryAfterDatePauseRunsFromNow) {
    const auto date = at(2026y / December / 18, 12h + 0min + 5s);
    struct Case {
        system_clock::time_point now;
        std::string value;
        std::optional<milliseconds> pause;
    };
    const std::vector<Case> cases = {
        {date - 5s, "Fri, 18 Dec 2026 12:00:05 GMT", 5000ms},
        {date - 1h, "Fri, 18 Dec 2026 12:00:05 GMT", 3600000ms},
        {date - 1500ms, "Friday, 18-Dec-26 12:00:05 GMT", 1500ms},
        {date - 1us, "Fri Dec 18 12:00:05 2026", 1ms},  // rounded up to whole milliseconds
        {date, "Fri, 18 Dec 2026 12:00:05 GMT", 0ms},
        {date + 10s, "Fri, 18 Dec 2026 12:00:05 GMT", 0ms},
        {date - 5s, "5", std::nullopt},
        {date - 5s, "in a moment", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(retry_after_date_pause(c.value, c.now), c.pause) << c.value;
    }
}

}  // namespace
}  // namespace tk
