// main() of the window tests: one QApplication on the offscreen platform for all tests.
#include <QApplication>
#include <QDir>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include "batch_image_generator/ui/theme.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The offscreen screen is 800x600 unless told otherwise; the window caps its sizes at the
    // screen, so the tests get a desktop screen (1920x1200) on which the window opens at its
    // full start size.
    QTemporaryFile screens(QDir::tempPath() + QStringLiteral("/tk-ui-test-screens-XXXXXX.json"));
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen" && screens.open()) {
        screens.write(R"({"screens": [{"name": "desktop", "x": 0, "y": 0, "width": 1920,
                          "height": 1200, "logicalDpi": 96}]})");
        screens.flush();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + screens.fileName().toLocal8Bit());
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
