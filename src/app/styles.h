#pragma once

// The window's own style texts, on top of the application's style sheet (theme). They name design tokens as
// {TOKEN}; every other brace is style-sheet syntax.
#include <QString>

namespace thornmere::app::detail {

// `text` with each {TOKEN} replaced by the token's value.
QString styled(QString text);

// The look every card shares, set once on the grid that holds them: a style text of its own on each card and
// label was parsed again for every card and made each of them a style of its own.
QString card_style();
// The cover's gradient from the entry's accent; an accent that is no colour gives the theme's.
QString cover_style(const QString &accent);
// The Details link beside a status line that names failed mods.
QString details_link_style();

QString sidebar_style();
QString logo_style();
QString sublabel_style();
QString navigation_style();
QString version_style();
QString title_style();
QString head_note_style();
QString empty_library_style();
// The progress and outcome line of the launcher's own update, on the banner's colour.
QString update_status_style();

} // namespace thornmere::app::detail
