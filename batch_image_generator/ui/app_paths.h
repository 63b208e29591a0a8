#pragma once
// Where the application finds its files, and the system's way to open a file or folder.

#include <filesystem>

namespace tk::ui {

// The branding folder: the first of <app root>/branding, <app root>/_internal/branding and
// <parent of app root>/Resources/branding that exists; <app root>/branding when none does.
std::filesystem::path _resolve_branding_dir(const std::filesystem::path& app_root);

// The application folder and the paths below it.
struct AppPaths {
    std::filesystem::path app_root;      // APP_ROOT
    std::filesystem::path branding_dir;  // BRANDING_DIR

    // Paths for an application folder, the branding folder resolved once.
    static AppPaths for_app_root(const std::filesystem::path& app_root);
    // Paths for the folder of the running executable, links resolved. Needs a QCoreApplication.
    static AppPaths of_executable();

    std::filesystem::path prompt_template_path() const;  // PROMPT_TEMPLATE_PATH
    std::filesystem::path brand_logo_path() const;       // BRAND_LOGO_PATH
    std::filesystem::path brand_icon_path() const;       // BRAND_ICON_PATH
};

// Opens a file or folder in the system's default application without waiting for it. Throws
// tk::Error with "Could not find a system opener for this platform. Open the file or folder
// manually." when no opener program exists (Linux and other Unix desktops without xdg-open),
// and tk::Error with the system's message when the opener cannot be started.
void open_path_in_system_app(const std::filesystem::path& path);

}  // namespace tk::ui
