#pragma once
// A value owned by the window that controls show and edit, with change handlers.
//
// Every write stores the value, brings the attached controls up to date and then runs every
// handler at once, in the order they were added, before the writer goes on - also when the new
// value equals the old one. A write made inside a handler runs its own handlers in the same
// nested way.

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tk::ui {

template <typename T>
class BoundValue {
  public:
    using Handler = std::function<void()>;
    using View = std::function<void(const T&)>;

    explicit BoundValue(T initial = T{}) : value_(std::move(initial)) {}
    BoundValue(const BoundValue&) = delete;
    BoundValue& operator=(const BoundValue&) = delete;

    const T& get() const { return value_; }

    void set(T value) {
        value_ = std::move(value);
        // Index loops: a handler may add views or handlers while it runs.
        for (std::size_t i = 0; i < views_.size(); ++i) {
            views_[i](value_);
        }
        for (std::size_t i = 0; i < handlers_.size(); ++i) {
            handlers_[i]();
        }
    }

    // A change handler (a change notification).
    void add_handler(Handler handler) { handlers_.push_back(std::move(handler)); }

    // A control that shows the value; it is called with the value now and on every write,
    // before the handlers run.
    void add_view(View view) {
        view(value_);
        views_.push_back(std::move(view));
    }

  private:
    T value_;
    std::vector<View> views_;
    std::vector<Handler> handlers_;
};

using BoundText = BoundValue<std::string>;
using BoundFlag = BoundValue<bool>;

}  // namespace tk::ui
