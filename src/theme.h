/*
 * Gives the launcher's look its shared colours and font family names, and declares the calls that
 * build the style sheet, load the fonts and find image assets.
 */
#pragma once

#include <QPixmap>
#include <QString>

#include <optional>

namespace thornmere::theme {

// `inline` gives the whole program one copy of each string, however many files include this.
inline const QString BG = QStringLiteral("#0b0a0f");
inline const QString BG_RAISED = QStringLiteral("#15131b");
inline const QString BG_INPUT = QStringLiteral("#1c1a24");
inline const QString FG = QStringLiteral("#efece4");
inline const QString FG_MUTED = QStringLiteral("#8d8a92");
inline const QString ACCENT = QStringLiteral("#c9a24a");
inline const QString ACCENT_BRIGHT = QStringLiteral("#e6c97a");
inline const QString BORDER = QStringLiteral("#2a2733");
inline const QString HEADING_FONT = QStringLiteral("Syne");
inline const QString MONO_FONT = QStringLiteral("DM Mono");

QString stylesheet();
void load_fonts();
std::optional<QPixmap> asset_pixmap(const QString &name);

namespace detail {
QString asset_dir();
} // namespace detail

} // namespace thornmere::theme
