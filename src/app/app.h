#pragma once

#include "modules/catalog.h"
#include "platform/http.h"
#include "modules/manifest.h"
#include "services/services.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <cstdint>
#include <utility>
#include <vector>

class QApplication;
class QCloseEvent;
class QFontMetrics;
class QGridLayout;
class QHBoxLayout;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSpacerItem;
class QTimer;

namespace thornmere::app {

inline const QString APP_VERSION = QStringLiteral("0.1.0");

using Games = std::vector<catalog::GameInfo>;
using ManifestsBySlug = std::map<QString, manifest::Manifest>;
// A button's action: a function without arguments.
using Action = std::function<void()>;
// Mods that a sync could not bring in: (name, the reason a player reads).
using ModFailures = std::vector<std::pair<QString, QString>>;

// What a job that returned shows on its card: the summary line, and the mods behind a " k failed." in it.
struct JobOutcome {
    JobOutcome(QString summary_ = {}, ModFailures failed_ = {})
        : summary(std::move(summary_)), failed(std::move(failed_)) {}
    QString summary;
    ModFailures failed;
    bool operator==(const JobOutcome &) const = default;
};

// Runs on a worker thread: reports through the callback and returns what the card shows on success.
using Job = std::function<JobOutcome(const services::ProgressFn &progress)>;

// Creates the application, applies the theme, shows the window and runs the event loop; its result.
int run();

namespace detail {
// The per-step time-out of the pack manifests a catalog load fetches (6 s); tests shorten it.
std::chrono::milliseconds manifest_step_timeout();
void set_manifest_step_timeout(std::chrono::milliseconds timeout);

// Fonts, the style sheet and the window icon, in that order; a missing or unreadable icon is ignored.
void apply_theme(QApplication &application);

// The longest start of `text` that ends at a word and fits `width` with "…" after it; the text itself when it
// fits, and a cut inside the first word only when not even that fits.
QString elide_at_word(const QString &text, const QFontMetrics &metrics, int width);

// The header note: text() stays whole, and a text too long for the room it gets is drawn cut at a word,
// with the whole text as its tooltip. It never makes the window wider.
class NoteLabel : public QLabel {
public:
    using QLabel::QLabel;
    void set_note(const QString &text);
    QString shown() const; // what is drawn
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void update_tooltip();
};

// A card's status line: text() is what the launcher wrote. It is drawn with a number kept with its unit, and
// two versions with their arrow, on one line wherever that unit or pair fits on a line at all.
class StatusLabel : public QLabel {
public:
    using QLabel::QLabel;
    int heightForWidth(int width) const override;
    // From the label's top, the middle of its first drawn line: what sits beside it lines up with it.
    int first_line_middle() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QString shown(int width) const;
    int text_flags(const QString &drawn) const;
    mutable QString shown_of_;
    mutable int shown_width_ = -1;
    mutable QString shown_;
};
} // namespace detail

// Loads the catalog and the manifest of every configured modpack off the UI thread, all side by side. A
// cancelled load ends within about a second and reports nothing.
class CatalogWorker : public QThread {
    Q_OBJECT

public:
    // With early_cache, the cached library (when there is one) is handed over first, before the network is
    // asked, so a start on a network that drops packets shows cards at once.
    explicit CatalogWorker(QObject *parent = nullptr, bool early_cache = false);
    void cancel() { cancel_->store(true); }

Q_SIGNALS:
    void cached(const thornmere::app::Games &games);
    void loaded(const thornmere::app::Games &games, const thornmere::app::ManifestsBySlug &manifests,
                bool from_cache);
    void failed(const QString &text);

protected:
    void run() override;

private:
    CancelFlag cancel_ = make_cancel_flag();
    bool early_cache_ = false;
};

// Runs one job on its own thread; ends in exactly one of finished_ok and failed.
class ActionWorker : public QThread {
    Q_OBJECT

public:
    explicit ActionWorker(Job fn, QObject *parent = nullptr);

Q_SIGNALS:
    void progressed(qint64 done, qint64 total, const QString &text);
    void finished_ok(const QString &summary, const thornmere::app::ModFailures &failed);
    void failed(const QString &text);

protected:
    void run() override;

private:
    Job fn_;
};

class GameCard : public QFrame {
    Q_OBJECT

public:
    explicit GameCard(catalog::GameInfo game, QWidget *parent = nullptr);

    // The height its content takes at the card's one width.
    QSize sizeHint() const override;
    void set_actions(const QString &primary, Action on_primary, const std::optional<QString> &secondary = std::nullopt,
                     Action on_secondary = {});
    // Hides both buttons: for an entry this launcher has nothing to offer.
    void clear_actions();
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

    void fit_buttons();
    void show_buttons();
    void align_details();
};

class MainWindow : public QWidget {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    // Waits for workers still running: a QThread must never be destroyed while its thread runs.
    ~MainWindow() override;

    const ManifestsBySlug &manifests() const { return manifests_; }
    const std::vector<QThread *> &workers() const { return workers_; }
    // The cards the grid shows now, in grid order. A large catalog is placed over several turns of the event
    // loop: until grid_complete(), the first cards are there and the rest are still coming.
    std::vector<GameCard *> cards() const;
    bool grid_complete() const { return grid_complete_; }
    // Whether an install or update of this entry is running.
    bool job_running(const QString &slug) const { return jobs_.count(slug) > 0; }

    // The catalog view's and the cards' operations; public so tests can drive them without a network.
    void on_catalog(const Games &games, const ManifestsBySlug &manifests, bool from_cache);
    void on_catalog_failed(const QString &msg);
    void refresh_card(GameCard *card);

    QPushButton *btn_refresh = nullptr;
    detail::NoteLabel *head_note = nullptr;
    QScrollArea *scroll = nullptr;
    QWidget *grid_host = nullptr;
    QGridLayout *grid = nullptr;

Q_SIGNALS:
    // Every card of the latest catalog is in the grid and has read its state.
    void grid_completed();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // A job that runs for an entry. Keyed by slug, so a card built by a later catalog load shows it and no
    // second job for the same entry can start.
    struct RunningJob {
        ActionWorker *worker = nullptr;
        CancelFlag cancel;
        bool cancel_requested = false;
        bool reported = false;
        qint64 done = -1;
        qint64 total = 0;
        QString text;
    };

    void load_catalog();
    void show_games(const Games &games, const QString &note);
    void place_cards(std::uint64_t generation);
    void refresh_modpack_card(GameCard *card);
    void refresh_download_card(GameCard *card);
    void play(GameCard *card, const std::function<void()> &start);
    void run_modpack_sync(GameCard *card);
    void run_download(GameCard *card);
    void run_action(GameCard *card, Job job, CancelFlag cancel);
    void job_progressed(const QString &slug, ActionWorker *worker, qint64 done, qint64 total, const QString &text);
    void job_ended(const QString &slug, ActionWorker *worker, const QString &status_text,
                   const ModFailures &failed = {});
    void cancel_job(const QString &slug);
    void show_job(GameCard *card, const RunningJob &job);
    std::vector<GameCard *> cards_of(const QString &slug) const;
    // Every job and catalog load this window started: all end within about a second.
    void cancel_all();

    // Every worker this window started, in start order; owned here until the window goes.
    std::vector<QThread *> workers_;
    ManifestsBySlug manifests_;
    std::map<QString, RunningJob> jobs_;
    std::multimap<QString, GameCard *> cards_by_slug_; // the grid's cards, for progress to find its card
    bool catalog_shown_ = false; // a load has delivered; an early cached library no longer applies
    // The first load is still under way: no manifest has been fetched yet, so none missing means offline.
    bool first_load_running_ = true;

    // The grid still to be placed: a card kept from the previous grid (or none yet) and its entry.
    struct PlannedCard {
        GameCard *card = nullptr;
        const catalog::GameInfo *game = nullptr; // into grid_games_; unused once placed
        bool placed = false;
    };
    std::vector<PlannedCard> grid_plan_;
    Games grid_games_;
    std::size_t grid_next_ = 0;   // plan entries built and refreshed
    std::size_t grid_placed_ = 0; // of those, in the grid
    std::set<GameCard *> unplaced_; // kept cards waiting for their turn
    // Cards taken off the grid that may still show at their old places: hidden (and deleted, when no entry
    // wants them) a few each turn, those in view at once.
    struct StaleCard {
        QPointer<GameCard> card;
        bool doomed = false;
    };
    std::vector<StaleCard> stale_;
    void hide_stale(qint64 budget_ns);
    QTimer *next_turn_ = nullptr;
    std::uint64_t grid_generation_ = 0;
    bool grid_complete_ = false;
};

} // namespace thornmere::app
