#pragma once

#include "app/cardstate.h"
#include "modules/catalog.h"

#include <QFrame>
#include <QString>

#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QSpacerItem;

namespace thornmere::app {

// A button's action: a function without arguments.
using Action = std::function<void()>;

// One catalog entry in the grid: its cover, meta line, status line, progress bar and buttons.
class GameCard : public QFrame {
    Q_OBJECT

public:
    // Every card has this one width; its height follows its content.
    static constexpr int WIDTH = 264;

    explicit GameCard(catalog::GameInfo game, QWidget *parent = nullptr);

    // The height its content takes at the card's one width.
    QSize sizeHint() const override;
    // Shows what the card-state rules made of the entry: `action_of` gives what a click on each button does,
    // and `on_cancel` what Cancel does while the entry's job runs.
    void apply(const CardView &view, const std::function<Action(CardAction)> &action_of, Action on_cancel);
    void set_actions(const QString &primary, Action on_primary, const std::optional<QString> &secondary = std::nullopt,
                     Action on_secondary = {});
    // Hides both buttons: for an entry this launcher has nothing to offer.
    void clear_actions();
    // The entry's job, over what the card showed: busy, with `on_cancel` behind Cancel.
    void show_job(const JobView &job, Action on_cancel);
    void set_busy(bool busy);
    // While busy, the card offers only Cancel; leaving the busy state brings the action buttons back.
    void offer_cancel(Action on_cancel);
    void on_progress(qint64 done, qint64 total, const QString &text);
    // Sets the status line; any list of failed mods shown with the earlier text goes.
    void set_status(const QString &text);
    // The status line names failed mods: their names and reasons as its tooltip and behind "Details".
    void show_failures(const ModFailures &failed);

    const catalog::GameInfo game;
    QLabel *status = nullptr;
    QProgressBar *bar = nullptr;
    QPushButton *btn_primary = nullptr;
    QPushButton *btn_secondary = nullptr;
    QPushButton *btn_cancel = nullptr;
    QPushButton *btn_details = nullptr; // shown while the status line names failed mods

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool wired_primary_ = false;
    bool wired_secondary_ = false;
    bool primary_wanted_ = true;
    bool secondary_wanted_ = false;
    bool cancel_offered_ = false;
    QHBoxLayout *status_row_ = nullptr;
    QSpacerItem *details_offset_ = nullptr; // above Details, so that it stands on the status's first line
    QHBoxLayout *button_row_ = nullptr;
    ModFailures failures_;
    int button_room_ = 0;

    void set_progress(qint64 done, qint64 total);
    void fit_buttons();
    void show_buttons();
    void align_details();
};

} // namespace thornmere::app
