#include "batch_image_generator/generator/run/error_rules.h"

#include <gtest/gtest.h>

#include "batch_image_generator/generator/providers/comfyui/comfyui_errors.h"
#include "batch_image_generator/generator/providers/openai/openai_errors.h"
#include "batch_image_generator/generator/providers/provider.h"
#include "batch_image_generator/generator/records/manifest.h"

#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace tk {
namespace {

const std::string BILLING =
    "OpenAI billing hard limit reached. Your API account cannot generate more assets until you "
    "add credits or raise the allowed spend in the OpenAI billing dashboard.";
const std::string QUOTA =
    "OpenAI API quota exceeded. Check your billing, credits, and usage limits in the OpenAI "
    "dashboard, then retry.";
const std::string COMFYUI =
    "Could not reach your local ComfyUI server. Start ComfyUI, confirm the API is available, "
    "and verify the server URL in the app.";

using ErrorFactory = std::function<std::unique_ptr<std::exception>()>;

template <typename E, typename... Args>
ErrorFactory make(Args... args) {
    return [=] { return std::make_unique<E>(args...); };
}

struct FormatCase {
    const char* name;
    ErrorFactory error;
    std::string expected;
};

TEST(FormatError, NormalizesMessagesAndRewritesKnownConditions) {
    const FormatCase cases[] = {
        {"plain message kept in its own case", make<ProviderError>("Video job Failed."),
         "Video job Failed."},
        {"surrounding white space trimmed", make<ProviderError>("  \t boom \n "), "boom"},
        {"empty message gives the kind name", make<ProviderError>(""), "ProviderError"},
        {"blank message gives the kind name", make<ComfyUITimeoutError>(" \n "),
         "ComfyUITimeoutError"},
        {"status error without text gives its kind name", make<OpenAIRateLimitError>("", 429),
         "OpenAIRateLimitError"},
        {"foreign error without text gives its type name", make<std::runtime_error>(""),
         "runtime_error"},
        {"three lines become one with a blank per line feed",
         make<ProviderError>("first\nsecond\n\nthird"), "first second  third"},
        {"carriage returns are left alone", make<ProviderError>("a\r\nb"), "a\r b"},
        {"billing code",
         make<OpenAIStatusError>("Error code: 400 - {'code': 'billing_hard_limit_reached'}", 400),
         BILLING},
        {"billing wording in capitals",
         make<ProviderError>("Your BILLING HARD LIMIT HAS BEEN REACHED"), BILLING},
        {"quota code", make<OpenAIRateLimitError>("Error code: 429 - insufficient_quota", 429),
         QUOTA},
        {"quota wording", make<ProviderError>("You exceeded your current quota, please check"),
         QUOTA},
        {"billing wins over quota",
         make<ProviderError>("insufficient_quota and billing_hard_limit_reached"), BILLING},
        {"comfyui connection failure",
         make<ComfyUIError>("Could not reach ComfyUI at http://127.0.0.1:8188: refused"), COMFYUI},
        {"trigger split by a line feed still matches after joining",
         make<ProviderError>("exceeded your\ncurrent quota"), QUOTA},
        {"near miss is not rewritten", make<ProviderError>("billing hard limit soon"),
         "billing hard limit soon"},
    };
    for (const auto& c : cases) {
        const auto error = c.error();
        EXPECT_EQ(format_error(*error), c.expected) << c.name;
    }
}

TEST(AccountBlocking, RecognisesBillingAndQuotaMessages) {
    struct Case {
        std::string message;
        bool expected;
    };
    const Case cases[] = {
        {BILLING, true},
        {QUOTA, true},
        {"Error: QUOTA: " + QUOTA + " (again)", true},
        {"raw: billing_hard_limit_reached", true},
        {"raw: Insufficient_Quota", true},
        {"You Exceeded Your Current Quota", true},
        {"check your plan and billing details", true},
        {"the billing hard limit", true},
        {COMFYUI, false},
        {"", false},
        {"quota", false},
        {"Rate limit reached for requests", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_account_blocking_error_message(c.message), c.expected) << c.message;
    }
}

TEST(AccountBlocking, RewrittenAccountMessagesBlockTheAccount) {
    EXPECT_TRUE(is_account_blocking_error_message(
        format_error(ProviderError("You exceeded your current quota"))));
    EXPECT_TRUE(is_account_blocking_error_message(
        format_error(ProviderError("billing_hard_limit_reached"))));
    EXPECT_FALSE(is_account_blocking_error_message(
        format_error(ComfyUIError("Could not reach ComfyUI at http://127.0.0.1:8188"))));
}

TEST(TransientError, ClassifiesByKindAndStatusCode) {
    struct Case {
        const char* name;
        ErrorFactory error;
        bool expected;
    };
    const Case cases[] = {
        {"connection failure", make<OpenAIConnectionError>("Connection error."), true},
        {"time-out counts as connection failure", make<OpenAITimeoutError>("Request timed out."),
         true},
        {"rate limit kind", make<OpenAIRateLimitError>("slow down", 429), true},
        {"internal server kind", make<OpenAIInternalServerError>("oops", 500), true},
        {"status 408", make<OpenAIStatusError>("timeout", 408), true},
        {"status 409", make<OpenAIStatusError>("conflict", 409), true},
        {"status 429", make<OpenAIStatusError>("too many", 429), true},
        {"status 500", make<OpenAIStatusError>("server", 500), true},
        {"status 502", make<OpenAIStatusError>("bad gateway", 502), true},
        {"status 503", make<OpenAIStatusError>("unavailable", 503), true},
        {"status 400", make<OpenAIStatusError>("bad request", 400), false},
        {"status 401", make<OpenAIStatusError>("unauthorized", 401), false},
        {"status 403", make<OpenAIStatusError>("forbidden", 403), false},
        {"status 404", make<OpenAIStatusError>("not found", 404), false},
        {"status 499", make<OpenAIStatusError>("client closed", 499), false},
        {"integer status on a plain error", make<Error>("x", Error::StatusCode{503}), true},
        {"status given as the text 500", make<Error>("x", Error::StatusCode{std::string("500")}),
         false},
        {"no status code", make<Error>("x"), false},
        {"planning failure", make<InvalidContentError>("Blank prompt rows are skipped."), false},
        {"media write failure", make<FileWriteError>("Could not write x.png: disk full"), false},
        {"provider failure", make<ProviderError>("Video job failed."), false},
        {"comfyui failure", make<ComfyUIError>("Could not reach ComfyUI at x"), false},
        {"comfyui time-out", make<ComfyUITimeoutError>("timed out"), false},
        {"comfyui server error", make<ComfyUIServerError>("ComfyUI request failed (500)", 500),
         false},
        {"foreign error", make<std::runtime_error>("boom"), false},
    };
    for (const auto& c : cases) {
        const auto error = c.error();
        EXPECT_EQ(is_transient_error(*error), c.expected) << c.name;
    }
}

// The write failures that every later item would meet end the batch; the others fail one item.
TEST(RecurringWriteFailure, ByTheSystemsReason) {
    struct Case {
        const char* name;
        ErrorFactory error;
        bool expected;
    };
    const Case cases[] = {
        {"disk full", make<FileWriteError>("Could not write x.png: full", ENOSPC), true},
        {"quota exceeded", make<FileWriteError>("Could not write x.png: quota", EDQUOT), true},
        {"read-only file system", make<FileWriteError>("Could not write x.png: ro", EROFS), true},
        {"permission denied", make<FileWriteError>("Could not write x.png: denied", EACCES), true},
        {"operation not permitted", make<FileWriteError>("Could not write x.png: no", EPERM), true},
        {"name too long", make<FileWriteError>("Could not write x.png: long", ENAMETOOLONG), false},
        {"input/output error", make<FileWriteError>("Could not write x.png: io", EIO), false},
        {"no reason known", make<FileWriteError>("Could not write x.png"), false},
        {"the records' log", make<CsvLogWriteError>("Could not append", ENOSPC), true},
        {"not a write failure", make<ProviderError>("No space left on device"), false},
    };
    for (const auto& c : cases) {
        const auto error = c.error();
        EXPECT_EQ(is_recurring_write_failure(*error), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tk
