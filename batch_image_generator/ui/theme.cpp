#include "batch_image_generator/ui/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

#include <algorithm>
#include <utility>
#include <vector>

namespace tk::ui {
namespace {

// `fraction` of `color` over `base`: the dimmed look of disabled controls.
QString blend(const char* color, const char* base, double fraction) {
    const QColor a = palette_color(color);
    const QColor b = palette_color(base);
    const auto mix = [fraction](int x, int y) {
        return static_cast<int>(x * fraction + y * (1.0 - fraction) + 0.5);
    };
    return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue())).name();
}

// Replaces every @name of the template by its colour.
QString fill_colours(QString sheet) {
    const Palette& p = PALETTE;
    std::vector<std::pair<QString, QString>> names = {
        {"@secondary_hover", p.secondary_hover},
        {"@accent_hover", p.accent_hover},
        {"@accent_soft", p.accent_soft},
        {"@card_deep", p.card_deep},
        {"@card_alt", p.card_alt},
        {"@secondary", p.secondary},
        {"@app_bg", p.app_bg},
        {"@log_bg", p.log_bg},
        {"@border", p.border},
        {"@accent", p.accent},
        {"@muted", p.muted},
        {"@card", p.card},
        {"@ink", p.ink},
        {"@primary_text", PRIMARY_BUTTON_TEXT},
        {"@secondary_text", SECONDARY_BUTTON_TEXT},
        {"@primary_disabled_text", blend(PRIMARY_BUTTON_TEXT, p.accent, 0.55)},
        {"@primary_disabled", blend(p.accent, p.app_bg, 0.35)},
        {"@secondary_disabled_text", blend(SECONDARY_BUTTON_TEXT, p.secondary, 0.5)},
        {"@secondary_disabled", blend(p.secondary, p.app_bg, 0.5)},
        {"@ink_disabled", blend(p.ink, p.log_bg, 0.45)},
    };
    // Longest names first so that @accent does not eat @accent_hover.
    std::stable_sort(names.begin(), names.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [name, colour] : names) {
        sheet.replace(name, colour);
    }
    return sheet;
}

const char* const STYLE_TEMPLATE = R"(
QWidget#main_window { background: @app_bg; }
QWidget { color: @ink; }
QLabel { background: transparent; color: @ink; }

QFrame[card="plain"] { background: @card; border: 1px solid @border; border-radius: 22px; }
QFrame[card="header"] { background: @card_deep; border: 1px solid @border; border-radius: 22px; }
QFrame[card="notes"] { background: @card_alt; border: 1px solid @border; border-radius: 22px; }
QFrame[card="table"] { background: @log_bg; border: 1px solid @border; border-radius: 16px; }
QWidget[transparent="true"] { background: transparent; border: none; }

QLabel[role="card_title"] { font-size: 19px; font-weight: bold; }
QLabel[role="caption"] { color: @muted; font-size: 13px; }
QLabel[role="brand"] { color: @accent; font-size: 13px; font-weight: bold; }
QLabel[role="headline"] { font-size: 28px; font-weight: bold; }
QLabel[role="tagline"] { color: @muted; font-size: 14px; }
QLabel[role="switch_caption"] { color: @secondary; font-size: 12px; font-weight: bold; }
QLabel[role="notes_title"] { color: @secondary; font-size: 13px; font-weight: bold; }
QLabel[role="notes_body"] { font-size: 13px; }
QLabel[role="source"] { color: @muted; font-size: 12px; }
QLabel[role="source"][failed="true"] { color: @warning; }
QLabel[role="counter_caption"] { color: @muted; }

QPushButton[kind] { border-radius: 14px; font-size: 13px; font-weight: bold; padding: 6px 12px; }
QPushButton[kind="primary"] { background: @accent; color: @primary_text; border: none; }
QPushButton[kind="primary"]:hover { background: @accent_hover; }
QPushButton[kind="primary"]:disabled { background: @primary_disabled; color: @primary_disabled_text; }
QPushButton[kind="secondary"] { background: @secondary; color: @secondary_text; border: none; }
QPushButton[kind="secondary"]:hover { background: @secondary_hover; }
QPushButton[kind="secondary"]:disabled { background: @secondary_disabled; color: @secondary_disabled_text; }
QPushButton[kind="soft"] { background: @accent_soft; color: @ink; border: 1px solid @border; }
QPushButton[kind="soft"]:hover { background: @card_deep; }
QPushButton[kind="soft"]:disabled { color: @muted; }
QPushButton[kind="primary"]:focus { border: 2px solid @ink; padding: 4px 10px; }
QPushButton[kind="secondary"]:focus { border: 2px solid @accent_hover; padding: 4px 10px; }
QPushButton[kind="soft"]:focus { border: 2px solid @accent_hover; padding: 5px 11px; }

QPushButton[segment] { background: @card; color: @ink; border: none; font-size: 13px; font-weight: bold; padding: 5px 8px; border-radius: 0px; }
QPushButton[segment][edge="first"] { border-top-left-radius: 8px; border-bottom-left-radius: 8px; }
QPushButton[segment][edge="last"] { border-top-right-radius: 8px; border-bottom-right-radius: 8px; }
QPushButton[segment]:hover { background: @accent_soft; }
QPushButton[segment="provider"]:checked { background: @secondary; }
QPushButton[segment="provider"]:checked:hover { background: @secondary_hover; }
QPushButton[segment="mode"]:checked { background: @accent; }
QPushButton[segment="mode"]:checked:hover { background: @accent_hover; }
QPushButton[segment]:focus { border: 2px solid @accent_hover; padding: 3px 6px; }
QPushButton[segment="mode"]:checked:focus { border-color: @ink; }
QWidget[segmented="true"] { background: @card; border-radius: 9px; }

QLineEdit { background: @log_bg; color: @ink; border: 1px solid @border; border-radius: 6px; padding: 5px 8px; selection-background-color: @secondary; }
QLineEdit:disabled { color: @ink_disabled; }
QLineEdit:focus { border: 2px solid @accent_hover; padding: 4px 7px; }
QAbstractSpinBox { background: @log_bg; color: @ink; border: 1px solid @border; border-radius: 6px; padding: 4px 6px; selection-background-color: @secondary; }
QAbstractSpinBox:disabled { color: @ink_disabled; }
QAbstractSpinBox:focus { border: 2px solid @accent_hover; padding: 3px 5px; }
QAbstractSpinBox::up-button, QAbstractSpinBox::down-button { background: @card_alt; border: none; width: 16px; }
QAbstractSpinBox::up-button { border-top-right-radius: 5px; }
QAbstractSpinBox::down-button { border-bottom-right-radius: 5px; }
QAbstractSpinBox::up-button:hover, QAbstractSpinBox::down-button:hover { background: @card_deep; }
QAbstractSpinBox::up-arrow { image: url(:/tk/arrow_up.svg); width: 8px; height: 8px; }
QAbstractSpinBox::down-arrow { image: url(:/tk/arrow_down.svg); width: 8px; height: 8px; }
QPlainTextEdit { background: @log_bg; color: @ink; border: 1px solid @border; border-radius: 8px; padding: 4px; selection-background-color: @secondary; }
QPlainTextEdit:focus { border: 2px solid @accent_hover; padding: 3px; }

QCheckBox { color: @ink; spacing: 8px; background: transparent; }
QCheckBox::indicator { width: 20px; height: 20px; border: 1px solid @border; border-radius: 5px; background: transparent; }
QCheckBox::indicator:hover { border-color: @accent_hover; }
QCheckBox::indicator:focus { border: 2px solid @accent_hover; width: 18px; height: 18px; }
QCheckBox::indicator:checked:focus { border-color: @ink; }
QCheckBox::indicator:checked { background: @accent; border-color: @accent; image: url(:/tk/check.svg); }
QCheckBox::indicator:checked:hover { background: @accent_hover; border-color: @accent_hover; }
QCheckBox:disabled { color: @muted; }
QCheckBox::indicator:disabled { border-color: @card_deep; background: @card_alt; }

QMenu { background: @card; color: @ink; border: 1px solid @border; padding: 4px; }
QMenu::item { padding: 6px 22px 6px 12px; border-radius: 6px; }
QMenu::item:selected { background: @accent_soft; }

QProgressBar { background: @accent_soft; border: none; border-radius: 4px; }
QProgressBar::chunk { background: @accent; border-radius: 4px; }

QTableView#preview_tree { background: @log_bg; color: @ink; border: none; gridline-color: @log_bg; selection-background-color: @accent_soft; selection-color: @ink; outline: 0; font-family: "Segoe UI"; font-size: 10pt; }
QTableView#preview_tree:focus { border: 1px solid @accent_hover; }
QTableView#preview_tree::item { border: none; padding-left: 6px; }
QTableView#preview_tree::item:selected { background: @accent_soft; color: @ink; }
QHeaderView { background: @card_alt; border: none; }
QHeaderView::section { background: @card_alt; color: @ink; border: none; padding: 5px 6px; font-family: "Segoe UI Semibold"; font-size: 10pt; font-weight: 600; }
QHeaderView::section:hover { background: @card_deep; }
QTableCornerButton::section { background: @card_alt; border: none; }

QTabWidget::pane { border: none; background: transparent; }
QTabBar { background: transparent; }
QTabBar::tab { background: @card; color: @muted; border: 1px solid @border; border-radius: 8px; padding: 4px 16px; margin: 0px 6px 6px 0px; font-weight: bold; }
QTabBar::tab:selected { background: @accent_soft; color: @ink; }
QTabBar::tab:hover:!selected { background: @card_deep; }
QTabBar::tab:selected:focus { border: 2px solid @accent_hover; padding: 3px 15px; }
QListView#results_view { background: @log_bg; color: @ink; border: none; outline: 0; }

QScrollArea#right_column, QScrollArea#run_strip_area { background: transparent; border: none; }
QWidget#run_strip { background: transparent; }
QSplitter { background: transparent; }
QSplitter::handle { background: transparent; margin: 2px 40px; border-radius: 2px; }
QSplitter::handle:hover, QSplitter::handle:pressed { background: @card_deep; }
QWidget#right_column_content { background: transparent; }
QScrollBar:vertical { background: transparent; width: 12px; margin: 2px; }
QScrollBar:horizontal { background: transparent; height: 12px; margin: 2px; }
QScrollBar::handle:vertical { background: @card_deep; border-radius: 4px; min-height: 28px; }
QScrollBar::handle:horizontal { background: @card_deep; border-radius: 4px; min-width: 28px; }
QScrollBar::handle:hover { background: @accent; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }

QMessageBox { background: @card; }
QToolTip { background: @card_deep; color: @ink; border: 1px solid @border; }
)";

}  // namespace

QString build_style_sheet() {
    return fill_colours(QString::fromLatin1(STYLE_TEMPLATE));
}

void apply_application_theme(QApplication& app) {
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        app.setStyle(fusion);
    }
    const Palette& p = PALETTE;
    QPalette dark;
    dark.setColor(QPalette::Window, palette_color(p.card));
    dark.setColor(QPalette::WindowText, palette_color(p.ink));
    dark.setColor(QPalette::Base, palette_color(p.log_bg));
    dark.setColor(QPalette::AlternateBase, palette_color(p.card_alt));
    dark.setColor(QPalette::Text, palette_color(p.ink));
    dark.setColor(QPalette::PlaceholderText, palette_color(p.muted));
    dark.setColor(QPalette::Button, palette_color(p.secondary));
    dark.setColor(QPalette::ButtonText, palette_color(p.ink));
    dark.setColor(QPalette::BrightText, palette_color(p.accent_hover));
    dark.setColor(QPalette::Highlight, palette_color(p.secondary));
    dark.setColor(QPalette::HighlightedText, palette_color(p.ink));
    dark.setColor(QPalette::ToolTipBase, palette_color(p.card_deep));
    dark.setColor(QPalette::ToolTipText, palette_color(p.ink));
    dark.setColor(QPalette::Link, palette_color(p.accent));
    dark.setColor(QPalette::Light, palette_color(p.card_deep));
    dark.setColor(QPalette::Mid, palette_color(p.border));
    dark.setColor(QPalette::Dark, palette_color(p.app_bg));
    dark.setColor(QPalette::Disabled, QPalette::Text, palette_color(p.muted));
    dark.setColor(QPalette::Disabled, QPalette::WindowText, palette_color(p.muted));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, palette_color(p.muted));
    app.setPalette(dark);
}

}  // namespace tk::ui
