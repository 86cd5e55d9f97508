#include "app/grid.h"

#include "app/card.h"
#include "app/styles.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace thornmere::app {

namespace {

// Every change to the grid lays all of it out again: built cards join it in chunks rather than every turn,
// and a chunk stays small enough to show within a turn.
constexpr std::size_t CHUNK = 48;
// How long a turn of building or joining cards may keep the event loop from the window's input and paints.
constexpr qint64 TURN_NS = 4'000'000;

} // namespace

CardGrid::CardGrid(QScrollArea *scroll, std::function<void(GameCard *)> refresh, QObject *parent)
    : QObject(parent), scroll_(scroll), refresh_(std::move(refresh)) {
    host_ = new QWidget;
    host_->setStyleSheet(detail::card_style());
    // Cards sit from the top-left corner on: when the grid grows, what is drawn stays, and only the new room is
    // painted instead of every card in view.
    host_->setAttribute(Qt::WA_StaticContents);
    // The next turn of placing cards comes from a timer rather than a posted event: posted events run back to
    // back before the window reads input or paints, so two turns and a paint between them would hold it.
    next_turn_ = new QTimer(this);
    next_turn_->setSingleShot(true);
    next_turn_->setInterval(0);
    connect(next_turn_, &QTimer::timeout, this, [this] {
        if (!complete_)
            place_cards(generation_);
    });
    grid_ = new QGridLayout(host_);
    grid_->setSpacing(16);
    grid_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    scroll_->setWidget(host_);
}

void CardGrid::show_games(const Games &games) {
    // Whatever an earlier catalog still had to place gives way to this one.
    ++generation_;
    complete_ = false;
    plan_.clear();
    if (keeps_its_cards(games))
        plan_kept_grid();
    else
        plan_new_grid(games);
    next_ = 0;
    placed_ = 0;
    place_cards(generation_);
}

// The same entries in the same order, as most Refreshes bring: the grid stays as it is, untouched by any
// relayout, and only the cards' states are read again.
bool CardGrid::keeps_its_cards(const Games &games) const {
    const std::vector<GameCard *> shown = cards();
    return !games.empty() && shown.size() == games.size() && grid_->count() == int(games.size()) &&
           std::equal(games.begin(), games.end(), shown.begin(),
                      [](const catalog::GameInfo &game, const GameCard *card) { return card->game == game; });
}

void CardGrid::plan_kept_grid() {
    for (GameCard *card : cards())
        plan_.push_back({card, nullptr, true});
}

// A card whose entry is unchanged stays, refreshed in place: building and styling cards is what costs.
void CardGrid::plan_new_grid(const Games &games) {
    std::vector<GameCard *> taken;
    // From the back: taking the first item moves every other one.
    for (int i = grid_->count() - 1; i >= 0; --i) {
        QLayoutItem *item = grid_->takeAt(i);
        if (auto *card = qobject_cast<GameCard *>(item->widget()))
            taken.push_back(card);
        else if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    std::multimap<QString, GameCard *> reusable;
    for (auto card = taken.rbegin(); card != taken.rend(); ++card)
        reusable.emplace((*card)->game.slug, *card);
    // Cards of an earlier catalog that were built but never placed.
    for (GameCard *card : unplaced_)
        reusable.emplace(card->game.slug, card);
    unplaced_.clear();
    by_slug_.clear();
    games_ = games;
    plan_.reserve(games_.size());
    for (const catalog::GameInfo &game : games_) {
        GameCard *card = nullptr;
        for (auto [it, end] = reusable.equal_range(game.slug); it != end; ++it) {
            if (it->second->game == game) {
                card = it->second;
                reusable.erase(it);
                break;
            }
        }
        if (card) {
            // Kept off the screen until its turn comes, so it never shows at its old place.
            unplaced_.insert(card);
            stale_.push_back({card, false});
        }
        plan_.push_back({card, &game, false});
    }
    for (const auto &[slug, card] : reusable)
        stale_.push_back({card, true});
    hide_stale(0);
    if (games_.empty()) {
        auto *empty = new QLabel(QStringLiteral("No installable games yet \u2014 check back soon."));
        empty->setStyleSheet(detail::empty_library_style());
        grid_->addWidget(empty, 0, 0);
    }
}

void CardGrid::place_cards(std::uint64_t generation) {
    if (generation != generation_)
        return;
    // The cards a player sees first come in this turn; the rest follow in later turns of the event loop,
    // each short enough that the window keeps answering. The first turn shows a screenful and no more: the
    // window paints all of it next, and only hides what a new catalog took away from the view.
    const bool first_turn = next_ == 0;
    if (!first_turn)
        hide_stale(1'000'000);
    const std::size_t first_rows = std::size_t(std::max(4, scroll_->viewport()->height() / 150 + 1));
    const std::size_t at_least = first_turn ? COLUMNS * first_rows : 1;
    // A turn builds cards or lets a chunk of them join the grid, never both (two turns can run back to back
    // before the window answers again), except the first, which shows the first screenful at once.
    const bool builds = first_turn || !join_due(at_least);
    if (builds)
        build_cards(first_turn, at_least);
    if ((first_turn || !builds) && join_due(at_least))
        join_cards(first_turn);
    if (next_ < plan_.size() || placed_ < next_ || !stale_.empty()) {
        next_turn_->start();
        return;
    }
    plan_.clear();
    games_.clear();
    complete_ = true;
    Q_EMIT completed();
}

bool CardGrid::join_due(std::size_t at_least) const {
    return next_ > placed_ &&
           (next_ == plan_.size() || next_ - placed_ >= std::min(std::max(at_least, placed_), CHUNK));
}

// Builds the planned cards still missing and reads every planned card's state: at least `at_least` of them,
// and more while the turn lasts (the first turn stops at `at_least`).
void CardGrid::build_cards(bool first_turn, std::size_t at_least) {
    QElapsedTimer turn;
    turn.start();
    std::size_t done = 0;
    while (next_ < plan_.size()) {
        PlannedCard &planned = plan_[next_++];
        if (!planned.placed && !planned.card) {
            planned.card = new GameCard(*planned.game, host_);
            unplaced_.insert(planned.card);
        }
        refresh_(planned.card);
        // Working out its style is most of what a card costs: done here, in this short turn, rather than
        // for a whole chunk at once when the chunk joins the grid.
        planned.card->ensurePolished();
        // A card that stayed in the grid has nothing to join.
        if (planned.placed && placed_ + 1 == next_)
            ++placed_;
        ++done;
        if (done >= at_least && (first_turn || turn.nsecsElapsed() >= TURN_NS))
            break;
    }
}

// Lets the built cards join the grid at their places: a chunk of them, all of them in the first turn.
void CardGrid::join_cards(bool first_turn) {
    bool joined = false;
    // Showing a card lays out its parent's whole grid again unless the grid is switched off meanwhile.
    grid_->setEnabled(false);
    QElapsedTimer joining;
    joining.start();
    const std::size_t last = std::min(next_, placed_ + (first_turn ? next_ : CHUNK));
    while (placed_ < last && (first_turn || joining.nsecsElapsed() < TURN_NS)) {
        const int i = static_cast<int>(placed_);
        PlannedCard &planned = plan_[placed_++];
        if (planned.placed)
            continue;
        GameCard *card = planned.card;
        unplaced_.erase(card);
        // Top-aligned: beside a taller card (busy, or a long failure) a card keeps its own height instead
        // of spreading its lines over the row.
        grid_->addWidget(card, i / COLUMNS, i % COLUMNS, Qt::AlignTop);
        card->show();
        // Laid out now, so that the time it takes counts against this turn instead of piling up, for every
        // card shown, in the next one.
        card->layout()->activate();
        by_slug_.emplace(card->game.slug, card);
        planned.placed = true;
        joined = true;
    }
    grid_->setEnabled(true);
    if (joined) {
        // The scroll area gives the grid its new height first: laid out in the old height, every card
        // already in the grid would be squeezed and then moved back when the scroll area caught up.
        QEvent request(QEvent::LayoutRequest);
        QCoreApplication::sendEvent(scroll_, &request);
        grid_->activate();
    }
}

void CardGrid::hide_stale(qint64 budget_ns) {
    // Hiding a card costs about as much as laying it out: all of them in one turn would hold the window.
    const QRect view = host_->visibleRegion().boundingRect();
    QElapsedTimer spent;
    spent.start();
    std::size_t left = 0;
    for (StaleCard &stale : stale_) {
        GameCard *card = stale.card;
        if (!card)
            continue;
        if (card->isVisible() && !card->geometry().intersects(view) && spent.nsecsElapsed() >= budget_ns) {
            stale_[left++] = stale;
            continue;
        }
        if (stale.doomed) {
            card->hide();
            card->deleteLater();
        } else if (unplaced_.count(card)) {
            card->hide();
        }
    }
    stale_.resize(left);
}

std::vector<GameCard *> CardGrid::cards() const {
    std::vector<GameCard *> found;
    for (int i = 0; i < grid_->count(); ++i)
        if (auto *card = qobject_cast<GameCard *>(grid_->itemAt(i)->widget()))
            found.push_back(card);
    return found;
}

std::vector<GameCard *> CardGrid::cards_of(const QString &slug) const {
    std::vector<GameCard *> found;
    for (auto [it, end] = by_slug_.equal_range(slug); it != end; ++it)
        found.push_back(it->second);
    return found;
}

} // namespace thornmere::app
