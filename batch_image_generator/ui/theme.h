#pragma once
// The window's colours and the one style sheet built from them.

#include <QColor>
#include <QString>

class QApplication;

namespace tk::ui {

// The named colours of the whole window.
struct Palette {
    const char* app_bg = "#040913";
    const char* card = "#0a1424";
    const char* card_alt = "#0d1a2d";
    const char* card_deep = "#101f35";
    const char* border = "#22405e";
    const char* ink = "#edf7ff";
    const char* muted = "#88a4c1";
    const char* accent = "#0fd4ff";
    const char* accent_hover = "#38e0ff";
    const char* accent_soft = "#10283e";
    const char* secondary = "#315d8a";
    const char* secondary_hover = "#3d75a7";
    const char* success = "#17c69b";
    const char* warning = "#ff7f50";
    const char* log_bg = "#07111f";
};

inline constexpr Palette PALETTE{};

// Label colours of the primary and secondary button kinds.
inline constexpr const char* PRIMARY_BUTTON_TEXT = "#fff7f2";
inline constexpr const char* SECONDARY_BUTTON_TEXT = "#f5f1ea";

inline QColor palette_color(const char* hex) {
    return QColor(QString::fromLatin1(hex));
}

// The style sheet of the main window: cards, buttons, menus, entries, text boxes, the preview
// table, scroll bars, the check box and the progress bar, all from PALETTE.
QString build_style_sheet();

// Puts the application into its dark appearance with a blue highlight (Fusion style and a dark
// palette) before any window exists; the style sheet then sets the named colours.
void apply_application_theme(QApplication& app);

}  // namespace tk::ui
