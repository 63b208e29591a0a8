/*
 * Pins down how bound values notify their listeners and how option menus relate to them. The first
 * tests use bare values and record calls in a trace, so both the order and the number of calls are
 * checked. The fixture tests go through the window's settings and menus, and the last drives a
 * menu without a window.
 */
#include "batch_image_generator/ui/bound_value.h"

#include <QAction>
#include <QMenu>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ui/ui_test_support.h"

namespace tk::ui {
namespace {

TEST(BoundValue, EveryWriteRunsTheHandlersAlsoWhenTheValueIsUnchanged) {
    BoundText value{"a"};
    int runs = 0;
    // Three writes give three runs, although only the last one changes the value from "a" to "b".
    value.add_handler([&] { ++runs; });
    value.set("a");
    value.set("a");
    value.set("b");
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(value.get(), "b");
}

TEST(BoundValue, HandlersRunAtOnceInOrderAndSeeTheNewValue) {
    BoundText value{"old"};
    std::vector<std::string> seen;
    value.add_handler([&] { seen.push_back("first:" + value.get()); });
    value.add_handler([&] { seen.push_back("second:" + value.get()); });
    value.set("new");
    // Coming last in the list shows that set() returns only after both handlers have run.
    seen.push_back("after");
    EXPECT_EQ(seen, (std::vector<std::string>{"first:new", "second:new", "after"}));
}

TEST(BoundValue, WritesInsideAHandlerRunTheirHandlersNested) {
    BoundText outer{""};
    BoundText inner{""};
    std::vector<std::string> trace;
    inner.add_handler([&] { trace.push_back("inner:" + inner.get()); });
    outer.add_handler([&] {
        trace.push_back("outer begins");
        // Both writes notify before "outer ends", so a handler's own writes are neither postponed
        // nor merged, even when the second repeats "x".
        inner.set("x");
        inner.set("x");
        trace.push_back("outer ends");
    });
    outer.set("go");
    EXPECT_EQ(trace,
              (std::vector<std::string>{"outer begins", "inner:x", "inner:x", "outer ends"}));
}

TEST(BoundValue, ControlsAreUpdatedBeforeTheHandlersRun) {
    BoundFlag flag{false};
    std::vector<std::string> trace;
    flag.add_view([&](const bool& v) { trace.push_back(v ? "view:true" : "view:false"); });
    flag.add_handler([&] { trace.push_back("handler"); });
    flag.set(true);
    // The leading "view:false" comes from add_view itself, which calls the view with the current
    // value; add_handler makes no such call.
    EXPECT_EQ(trace, (std::vector<std::string>{"view:false", "view:true", "handler"}));
}

// The option menu keeps choices and value apart.
class OptionMenuTest : public testing::WindowTest {};

TEST_F(OptionMenuTest, ShowsAValueThatIsNotAmongItsChoices) {
    OptionMenu* model = menu("model_menu");
    ASSERT_NE(model, nullptr);
    app->settings().model_var.set("my-own-model");
    EXPECT_EQ(model->value(), "my-own-model");
    // The unlisted value is shown without being added to the choices.
    EXPECT_EQ(model->choices(), IMAGE_MODELS);
}

TEST_F(OptionMenuTest, NewChoicesLeaveTheValueAlone) {
    OptionMenu* quality = menu("quality_menu");
    ASSERT_NE(quality, nullptr);
    quality->set_choices({"x", "y"});
    // "medium" is in neither new choice, yet both the menu and the setting keep it.
    EXPECT_EQ(quality->value(), "medium");
    EXPECT_EQ(app->settings().quality_var.get(), "medium");
}

TEST_F(OptionMenuTest, PickingAChoiceWritesTheBoundValue) {
    pick("size_menu", "1536x1024");
    EXPECT_EQ(app->settings().size_var.get(), "1536x1024");
    // The menu must show the pick as well as store it.
    EXPECT_EQ(menu("size_menu")->value(), "1536x1024");
}

// On its own, a menu reports a pick from its current list, as the same bytes, and leaves its
// value to whoever owns it.
TEST(OptionMenuAlone, APickFromTheRebuiltListIsReportedOnceAndLeavesTheValue) {
    OptionMenu menu;
    menu.set_value("b");
    menu.set_choices({"a", "b"});
    menu.set_choices({"c", "caf\u00e9.safetensors"});
    QSignalSpy picked(&menu, &OptionMenu::picked);
    const QList<QAction*> actions = menu.menu()->actions();
    // Two actions, not four, show that the second list replaced the first; the check also guards
    // at(1).
    ASSERT_EQ(actions.size(), 2);
    actions.at(1)->trigger();
    ASSERT_EQ(picked.size(), 1);
    // The é must come back as its two UTF-8 bytes, c3 a9, after passing through QString.
    EXPECT_EQ(picked.at(0).at(0).toString().toStdString(), "caf\xc3\xa9.safetensors");
    // The pick is only reported: "b" stays, though the current list no longer has it.
    EXPECT_EQ(menu.value(), "b");
}

}  // namespace
}  // namespace tk::ui
