#pragma once

#include "app/cardstate.h"
#include "app/jobs.h"
#include "app/labels.h"
#include "app/workers.h"
#include "modules/version.h"
#include "services/launcherupdate.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QCloseEvent;
class QFrame;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QThread;

namespace thornmere::app {

// The build's version (a test build may carry another), shown with a leading "v".
inline const QString APP_VERSION = config::app_version();

class CardGrid;
class GameCard;

// The launcher's one window: the sidebar with Refresh, the header note and the library grid. It talks to the
// services through the workers and the card-state rules, and keeps none of their state beyond the last
// catalog load's manifests.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    // Waits for workers still running: a QThread must never be destroyed while its thread runs.
    ~MainWindow() override;

    const ManifestsBySlug &manifests() const { return manifests_; }
    // The workers this window started whose threads have not ended yet, in start order. A worker whose thread
    // has ended is deleted at once, its last signal delivered.
    const std::vector<QThread *> &workers() const { return workers_; }
    // The cards the grid shows now, in grid order. A large catalog is placed over several turns of the event
    // loop: until grid_complete(), the first cards are there and the rest are still coming.
    std::vector<GameCard *> cards() const;
    bool grid_complete() const;
    // Whether an install or update of this entry is running.
    bool job_running(const QString &slug) const { return jobs_.running(slug); }

    // The catalog view's and the cards' operations; public so tests can drive them without a network.
    void on_catalog(const Games &games, const ManifestsBySlug &manifests, bool from_cache);
    void on_catalog_failed(const QString &msg);
    void refresh_card(GameCard *card);
    // Where the running launcher is, as an update replaces it: its own folder by default; tests point it at
    // a copy of their own.
    void set_launcher_place(services::LauncherPlace place) { place_ = std::move(place); }
    // The newer launcher on offer: the banner shows it. Absent when none is, or the player put it off.
    const std::optional<selfupdate::UpdateInfo> &offered_update() const { return offered_; }
    bool update_running() const { return update_worker_ != nullptr; }

    QPushButton *btn_refresh = nullptr;
    detail::NoteLabel *head_note = nullptr;
    QScrollArea *scroll = nullptr;
    QWidget *grid_host = nullptr;
    QGridLayout *grid = nullptr;
    // The offer of a newer launcher, hidden while there is none.
    QFrame *update_banner = nullptr;
    QLabel *update_nudge = nullptr;
    QLabel *update_status = nullptr;
    QProgressBar *update_progress = nullptr;
    QPushButton *btn_update = nullptr;
    QPushButton *btn_not_now = nullptr;
    QPushButton *btn_update_cancel = nullptr;

Q_SIGNALS:
    // Every card of the latest catalog is in the grid and has read its state.
    void grid_completed();
    // The new version has taken over (its setup runs, or it has started): this launcher is to quit now.
    void handed_over();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // What a refresh read about an entry, and how the service it read from starts the game.
    struct Reading {
        CardFacts facts;
        std::function<void()> start_game;
    };

    void load_catalog();
    void show_games(const Games &games, const QString &note);
    void refresh_card(GameCard *card, const std::optional<JobEnd> &ended);
    Reading read_entry(const catalog::GameInfo &game) const;
    Reading read_modpack(const catalog::GameInfo &game) const;
    Reading read_download(const catalog::GameInfo &game) const;
    std::function<void()> action_of(GameCard *card, CardAction action, const std::function<void()> &start_game);
    void play(GameCard *card, const std::function<void()> &start);
    void run_modpack_sync(GameCard *card);
    void run_download(GameCard *card);
    void run_action(GameCard *card, Job job, CancelFlag cancel);
    void job_progressed(const QString &slug, const ActionWorker *worker, qint64 done, qint64 total,
                        const QString &text);
    void job_ended(const QString &slug, const ActionWorker *worker, JobEnd ended);
    void cancel_job(const QString &slug);
    // The entry's job on every card of the entry.
    void show_job(const QString &slug);
    // Starts the worker; once its thread has ended, `then` runs and the worker is deleted.
    void start_worker(QThread *worker, std::function<void()> then = {});
    void worker_ended(QThread *worker, const std::function<void()> &then);
    // Every job and catalog load this window started: all end within about a second.
    void cancel_all();

    QFrame *make_update_banner();
    void check_for_update();
    void offer_update(const selfupdate::UpdateInfo &info);
    void put_off_update();
    void run_update();
    void update_progressed(qint64 done, qint64 total, const QString &text);
    void update_failed(const QString &text);
    // Update is offered only while no job runs.
    void show_update_state();

    // Where the window's first catalog load stands. Only that load shows the cached library early, and until
    // it has ended no manifest has been fetched, so one missing does not yet mean offline.
    enum class FirstLoad { NotStarted, Running, Ended };

    std::vector<QThread *> workers_; // owned here until their threads have ended
    ManifestsBySlug manifests_;
    JobRegistry jobs_;
    CardGrid *card_grid_ = nullptr;
    FirstLoad first_load_ = FirstLoad::NotStarted;
    bool catalog_shown_ = false; // a load has delivered; an early cached library no longer applies
    services::LauncherPlace place_;
    std::optional<selfupdate::UpdateInfo> offered_;
    QString put_off_version_; // "Not now" keeps quiet about this version until the next start
    UpdateCheckWorker *update_check_ = nullptr;
    ActionWorker *update_worker_ = nullptr;
    CancelFlag update_cancel_;
};

} // namespace thornmere::app
