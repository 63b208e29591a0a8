#include "batch_image_generator/support/http_date.h"

#include <array>
#include <string>

#include "batch_image_generator/support/text.h"

namespace tk {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> DAYS = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> LONG_DAYS = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a date from left to right; any mismatch leaves it failed.
class Cursor {
  public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool ok() const { return ok_; }
    bool at_end() const { return ok_ && pos_ == text_.size(); }

    // Exactly `literal`.
    Cursor& expect(std::string_view literal) {
        if (ok_ && text_.substr(pos_).starts_with(literal)) {
            pos_ += literal.size();
        } else {
            ok_ = false;
        }
        return *this;
    }
    // Exactly `count` decimal digits, as a number; with `padded`, the first may be a blank.
    int digits(std::size_t count, bool padded = false) {
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = ok_ && pos_ < text_.size() ? text_[pos_] : '\0';
            if (c >= '0' && c <= '9') {
                value = value * 10 + (c - '0');
            } else if (!(padded && i == 0 && c == ' ')) {
                ok_ = false;
                return 0;
            }
            ++pos_;
        }
        return value;
    }
    // One of `names`, as its position; whichever is listed first wins.
    template <std::size_t N>
    int name(const std::array<std::string_view, N>& names) {
        for (std::size_t i = 0; ok_ && i < N; ++i) {
            if (text_.substr(pos_).starts_with(names[i])) {
                pos_ += names[i].size();
                return static_cast<int>(i);
            }
        }
        ok_ = false;
        return 0;
    }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// "HH:MM:SS" as seconds of the day, or -1.
int time_of_day(Cursor& cursor) {
    const int hour = cursor.digits(2);
    cursor.expect(":");
    const int minute = cursor.digits(2);
    cursor.expect(":");
    const int second = cursor.digits(2);
    if (!cursor.ok() || hour > 23 || minute > 59 || second > 59) {
        return -1;
    }
    return hour * 3600 + minute * 60 + second;
}

std::optional<system_clock::time_point> instant(int y, int month_index, int d, int seconds) {
    const year_month_day date{year{y}, month{static_cast<unsigned>(month_index + 1)},
                              day{static_cast<unsigned>(d)}};
    if (!date.ok() || seconds < 0) {
        return std::nullopt;
    }
    return system_clock::time_point(sys_days(date)) + std::chrono::seconds(seconds);
}

}  // namespace

std::optional<system_clock::time_point> parse_http_date(std::string_view text) {
    text = trim_view(text);
    {  // Fri, 18 Dec 2026 12:00:05 GMT
        Cursor c(text);
        c.name(DAYS);
        c.expect(", ");
        const int d = c.digits(2);
        c.expect(" ");
        const int m = c.name(MONTHS);
        c.expect(" ");
        const int y = c.digits(4);
        c.expect(" ");
        const int seconds = time_of_day(c);
        c.expect(" GMT");
        if (c.at_end()) {
            return instant(y, m, d, seconds);
        }
    }
    {  // Friday, 18-Dec-26 12:00:05 GMT
        Cursor c(text);
        c.name(LONG_DAYS);
        c.expect(", ");
        const int d = c.digits(2);
        c.expect("-");
        const int m = c.name(MONTHS);
        c.expect("-");
        const int yy = c.digits(2);
        c.expect(" ");
        const int seconds = time_of_day(c);
        c.expect(" GMT");
        if (c.at_end()) {
            return instant(yy < 70 ? 2000 + yy : 1900 + yy, m, d, seconds);
        }
    }
    {  // Fri Dec 18 12:00:05 2026
        Cursor c(text);
        c.name(DAYS);
        c.expect(" ");
        const int m = c.name(MONTHS);
        c.expect(" ");
        const int d = c.digits(2, true);
        c.expect(" ");
        const int seconds = time_of_day(c);
        c.expect(" ");
        const int y = c.digits(4);
        if (c.at_end()) {
            return instant(y, m, d, seconds);
        }
    }
    return std::nullopt;
}

std::optional<milliseconds> retry_after_date_pause(std::string_view value,
                                                   system_clock::time_point now) {
    const std::optional<system_clock::time_point> date = parse_http_date(value);
    if (!date) {
        return std::nullopt;
    }
    if (*date <= now) {
        return milliseconds(0);
    }
    return ceil<milliseconds>(*date - now);
}

}  // namespace tk
