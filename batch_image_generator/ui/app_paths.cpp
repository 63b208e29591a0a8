#include "batch_image_generator/ui/app_paths.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QUrl>

#include <system_error>

#include "batch_image_generator/generator/planning/naming.h"
#include "batch_image_generator/support/errors.h"

namespace tk::ui {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] constexpr const char* NO_OPENER_MESSAGE =
    "Could not find a system opener for this platform. Open the file or folder manually.";

QString qt_path(const fs::path& path) {
    return QString::fromStdString(path_to_utf8(path));
}

// Starts `program` with `path` as its only argument and does not wait for it.
[[maybe_unused]] void start_detached(const QString& program, const fs::path& path) {
    QProcess process;
    process.setProgram(program);
    process.setArguments({qt_path(path)});
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached()) {
        throw Error(process.errorString().toStdString());
    }
}

}  // namespace

fs::path _resolve_branding_dir(const fs::path& app_root) {
    const fs::path candidates[] = {app_root / "branding", app_root / "_internal" / "branding",
                                   app_root.parent_path() / "Resources" / "branding"};
    for (const fs::path& candidate : candidates) {
        std::error_code error;
        if (fs::exists(candidate, error)) {
            return candidate;
        }
    }
    return app_root / "branding";
}

AppPaths AppPaths::for_app_root(const fs::path& app_root) {
    return {app_root, _resolve_branding_dir(app_root)};
}

AppPaths AppPaths::of_executable() {
    fs::path root = path_from_utf8(QCoreApplication::applicationDirPath().toStdString());
    std::error_code error;
    fs::path resolved = fs::canonical(root, error);
    return for_app_root(error ? root : resolved);
}

fs::path AppPaths::prompt_template_path() const {
    return app_root / "prompts_to_generate.txt";
}
fs::path AppPaths::brand_logo_path() const {
    return branding_dir / "tessaline-korvanta-logo.png";
}
fs::path AppPaths::brand_icon_path() const {
    return branding_dir / "tessaline-korvanta-icon.png";
}

void open_path_in_system_app(const fs::path& path) {
    std::error_code error;
    fs::path target = fs::weakly_canonical(fs::absolute(path, error), error);
    if (error) {
        target = fs::absolute(path);
    }
#if defined(Q_OS_WIN)
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(qt_path(target)))) {
        throw Error("Windows could not open " + path_to_utf8(target) +
                    " with its default application.");
    }
#elif defined(Q_OS_MACOS)
    start_detached(QStringLiteral("open"), target);
#else
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        throw Error(NO_OPENER_MESSAGE);
    }
    start_detached(opener, target);
#endif
}

}  // namespace tk::ui
