#pragma once

// What the widget tests read off a game card. Header-only: the support library does not link Widgets, the
// widget tests that include this do.
#include "app/card.h"

#include <QProgressBar>
#include <QPushButton>
#include <QString>

namespace thornmere::testing {

// The secondary button's text, or empty when it is hidden.
inline QString secondary_of(const app::GameCard *card) {
    return card->btn_secondary->isHidden() ? QString() : card->btn_secondary->text();
}

// No job runs for the card: its bar is gone and its primary button takes clicks again.
inline bool idle_card(const app::GameCard *card) { return card->bar->isHidden() && card->btn_primary->isEnabled(); }

} // namespace thornmere::testing
