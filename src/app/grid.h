#pragma once

#include "app/workers.h"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

class QGridLayout;
class QScrollArea;
class QTimer;
class QWidget;

namespace thornmere::app {

class GameCard;

// The library grid: one card per catalog entry, three to a row, placed over several turns of the event loop
// when the catalog is large, so that the window keeps answering.
class CardGrid : public QObject {
    Q_OBJECT

public:
    static constexpr int COLUMNS = 3;

    // The grid becomes the content of `scroll`. `refresh` reads a card's state; every card placed, new or
    // kept from the grid before, is refreshed on its turn.
    CardGrid(QScrollArea *scroll, std::function<void(GameCard *)> refresh, QObject *parent = nullptr);

    QWidget *host() const { return host_; }
    QGridLayout *layout() const { return grid_; }
    // Replaces the entries shown with `games`. A card whose entry is unchanged stays, refreshed in place.
    void show_games(const Games &games);
    // The cards the grid shows now, in grid order. Until complete(), the first cards are there and the rest
    // are still coming.
    std::vector<GameCard *> cards() const;
    std::vector<GameCard *> cards_of(const QString &slug) const;
    bool complete() const { return complete_; }

Q_SIGNALS:
    // Every card of the latest catalog is in the grid and has read its state.
    void completed();

private:
    // The grid still to be placed: a card kept from the previous grid (or none yet) and its entry.
    struct PlannedCard {
        GameCard *card = nullptr;
        const catalog::GameInfo *game = nullptr; // into games_; unused once placed
        bool placed = false;
    };
    // Cards taken off the grid that may still show at their old places: hidden (and deleted, when no entry
    // wants them) a few each turn, those in view at once.
    struct StaleCard {
        QPointer<GameCard> card;
        bool doomed = false;
    };

    bool keeps_its_cards(const Games &games) const;
    void plan_kept_grid();
    void plan_new_grid(const Games &games);
    void place_cards(std::uint64_t generation);
    bool join_due(std::size_t at_least) const;
    void build_cards(bool first_turn, std::size_t at_least);
    void join_cards(bool first_turn);
    void hide_stale(qint64 budget_ns);

    QScrollArea *scroll_ = nullptr;
    QWidget *host_ = nullptr;
    QGridLayout *grid_ = nullptr;
    std::function<void(GameCard *)> refresh_;
    std::vector<PlannedCard> plan_;
    Games games_;
    std::size_t next_ = 0;                       // plan entries built and refreshed
    std::size_t placed_ = 0;                     // of those, in the grid
    std::set<GameCard *> unplaced_;              // kept cards waiting for their turn
    std::multimap<QString, GameCard *> by_slug_; // the grid's cards, for progress to find its card
    std::vector<StaleCard> stale_;
    QTimer *next_turn_ = nullptr;
    std::uint64_t generation_ = 0;
    bool complete_ = false;
};

} // namespace thornmere::app
