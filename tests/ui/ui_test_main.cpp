// main() of the window tests: one QApplication on the offscreen platform for all tests.
#include <QApplication>

#include <gtest/gtest.h>

#include "batch_image_generator/ui/theme.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // A window opened with a key reads the account's models: the tests that want that set the
    // key and the loopback server's address themselves; no other test may reach the network.
    qunsetenv("OPENAI_API_KEY");
    qunsetenv("OPENAI_BASE_URL");
    QApplication app(argc, argv);
    tk::ui::apply_application_theme(app);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
