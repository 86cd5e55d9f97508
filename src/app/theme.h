#pragma once

#include <QIcon>
#include <QPixmap>
#include <QString>

#include <optional>

namespace thornmere::theme {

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

// The application style sheet; the same text on every call.
QString stylesheet();
// Registers "Syne-Bold.ttf" and "DMMono-Regular.ttf" from the asset folder; missing or unreadable files are skipped.
void load_fonts();
// The image `name` from the asset folder, absent when it is missing or not an image. Needs the Qt application.
std::optional<QPixmap> asset_pixmap(const QString &name);
// The launcher's icon, "thornmere.ico" from the asset folder; absent when it is missing or not an icon.
std::optional<QIcon> window_icon();

namespace detail {
// "assets" beside the executable when the program runs packed, else "assets" at the source root. Not created.
QString asset_dir();
// Tests point the asset folder elsewhere; absent restores the normal lookup.
void set_asset_dir_override(std::optional<QString> dir);
} // namespace detail

} // namespace thornmere::theme
