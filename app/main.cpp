// Entry point of the desktop program.
#include <cstdio>

#ifdef TK_HAVE_UI
#include "batch_image_generator/ui/main_window.h"
#endif

// Hands the arguments to the window code and returns its result when TK_HAVE_UI is defined;
// otherwise prints one message and returns 0.
int main(int argc, char** argv) {
#ifdef TK_HAVE_UI
    return tk::ui::run_application(argc, argv);
#else
    (void)argc;
    (void)argv;
    std::puts(
        "Tessaline Korvanta: the engine is built; the desktop window is not part of this build "
        "yet.");
    return 0;
#endif
}
