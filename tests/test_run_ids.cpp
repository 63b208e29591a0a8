#include "batch_image_generator/generator/run/run_ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace tk {
namespace {

using namespace std::chrono_literals;

std::chrono::system_clock::time_point fixed_utc() {
    using namespace std::chrono;
    return sys_days{year{2026} / 3 / 1} + 12h + 34min + 56s;
}

TEST(RunIdentifiers, HaveTheirFixedForms) {
    EXPECT_EQ(make_run_id(fixed_utc() + 999ms, "abcdef0123456789abcdef0123456789"),
              "run-20260301-123456-abcdef01");
    EXPECT_EQ(make_run_id(fixed_utc(), "0123456789").size(), 28u);
    const std::string uuid = random_uuid4_hex();
    EXPECT_THAT(uuid, ::testing::MatchesRegex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
    EXPECT_NE(uuid, random_uuid4_hex());
}

}  // namespace
}  // namespace tk
