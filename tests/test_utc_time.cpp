#include "batch_image_generator/generator/records/utc_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace std::chrono;

namespace tk {
namespace {

TEST(TimeStamps, AreUtcWithWholeSecondsAndAZeroOffset) {
    const auto t = sys_days{2026y / 1 / 2} + 3h + 4min + 5s + 999ms;
    EXPECT_EQ(format_utc_iso(t), "2026-01-02T03:04:05+00:00");
    EXPECT_EQ(format_utc_iso(sys_days{1999y / 12 / 31} + 23h + 59min + 59s),
              "1999-12-31T23:59:59+00:00");
    const std::string now = utc_now_iso();
    ASSERT_EQ(now.size(), 25u);
    EXPECT_TRUE(now.ends_with("+00:00"));
    EXPECT_EQ(now[10], 'T');
}

TEST(TimeStamps, EveryFormShowsTheSameWholeSecond) {
    struct Case {
        system_clock::time_point time;
        std::string iso;
        std::string compact;
    };
    const Case cases[] = {
        {sys_days{2026y / 1 / 2} + 3h + 4min + 5s + 999ms, "2026-01-02T03:04:05+00:00",
         "20260102T030405Z"},
        {sys_days{2024y / 2 / 29}, "2024-02-29T00:00:00+00:00", "20240229T000000Z"},
        {sys_days{2026y / 12 / 31} + 23h + 59min + 59s, "2026-12-31T23:59:59+00:00",
         "20261231T235959Z"},
        // Fractions are dropped toward the earlier second, also before 1970.
        {sys_days{1970y / 1 / 1} - 500ms, "1969-12-31T23:59:59+00:00", "19691231T235959Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_utc_iso(c.time), c.iso);
        EXPECT_EQ(format_utc_compact(c.time), c.compact);
        EXPECT_EQ(utc_date_digits(c.time), c.compact.substr(0, 8));
        EXPECT_EQ(utc_time_digits(c.time), c.compact.substr(9, 6));
    }
}

}  // namespace
}  // namespace tk
