#pragma once

// The launcher's start. The window is in window.h, its cards in card.h and the rules of what a card shows
// in cardstate.h.
#include <QStringList>

class QApplication;

namespace thornmere::app {

// Creates the application, applies the theme, shows the window and runs the event loop; its result.
// `arguments` are the process's own after the program name; the only one read is selfupdate::JUST_UPDATED.
int run(const QStringList &arguments = {});

namespace detail {
// Fonts, the style sheet and the window icon, in that order; a missing or unreadable icon is ignored.
void apply_theme(QApplication &application);
} // namespace detail

} // namespace thornmere::app
