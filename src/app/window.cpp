/*
 * Runs the main window: it lays out the sidebar, header, update banner and card grid, and brings
 * the results of worker threads into them. Threads are started by start_worker and deleted by
 * worker_ended, which then runs the follow-up step. A catalog load fills manifests_ and the grid,
 * and its end starts the update check. Card actions lead to run_action, and job_ended refreshes
 * the cards from local files and jobs_. Jobs and the launcher's own update exclude each other
 * through jobs_ and update_worker_.
 */
#include "app/window.h"

#include "app/card.h"
#include "app/grid.h"
#include "app/styles.h"
#include "modules/config.h"
#include "modules/installer.h"
#include "modules/version.h"
#include "platform/errors.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

namespace thornmere::app {

namespace {

// The label starts without a parent; adding it to the sidebar's layout gives it one, which then
// owns it.
QLabel *sidebar_label(const QString &text, const QString &style) {
    auto *label = new QLabel(text);
    label->setStyleSheet(style);
    return label;
}

} // namespace

// ---- Building the window

MainWindow::MainWindow(QWidget *parent) : QWidget(parent) {
    // Where this program lies and what it is called, collected once; run_update hands a copy to
    // the update job.
    place_.program_dir = QCoreApplication::applicationDirPath();
    place_.exe_name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    setWindowTitle(config::APP_NAME);
    setMinimumSize(920, 600);

    auto *root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto *sidebar = new QFrame;
    sidebar->setFixedWidth(200);
    sidebar->setStyleSheet(detail::sidebar_style());
    auto *side = new QVBoxLayout(sidebar);
    side->setContentsMargins(20, 24, 20, 18);
    side->addWidget(sidebar_label(QStringLiteral("THORNMERE"), detail::logo_style()));
    side->addWidget(sidebar_label(QStringLiteral("LAUNCHER"), detail::sublabel_style()));
    side->addSpacing(28);
    side->addWidget(sidebar_label(QStringLiteral("\u25b8  Library"), detail::navigation_style()));
    side->addStretch(1);
    btn_refresh = new QPushButton(QStringLiteral("Refresh"));
    connect(btn_refresh, &QPushButton::clicked, this, &MainWindow::load_catalog);
    side->addWidget(btn_refresh);
    side->addWidget(sidebar_label(QStringLiteral("v") + APP_VERSION, detail::version_style()));
    root->addWidget(sidebar);

    auto *content = new QVBoxLayout;
    content->setContentsMargins(28, 24, 28, 20);
    content->setSpacing(12);
    root->addLayout(content, 1);

    auto *header = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("Library"));
    title->setStyleSheet(detail::title_style());
    header->addWidget(title);
    header->addSpacing(12);
    head_note = new detail::NoteLabel;
    head_note->setTextFormat(Qt::PlainText);
    head_note->setStyleSheet(detail::head_note_style());
    header->addWidget(head_note);
    header->addStretch(1);
    content->addLayout(header);
    // The banner comes back hidden, so it takes no room until offer_update shows it.
    content->addWidget(make_update_banner());

    scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The grid calls back into the window for a card's state, so it needs to know nothing of jobs
    // or services.
    card_grid_ = new CardGrid(
        scroll, [this](GameCard *card) { refresh_card(card); }, this);
    connect(card_grid_, &CardGrid::completed, this, &MainWindow::grid_completed);
    grid_host = card_grid_->host();
    grid = card_grid_->layout();
    content->addWidget(scroll, 1);

    // Opens wide enough for a full row of three cards beside the vertical scroll bar that a longer library
    // brings, whatever the style makes of its width; the minimum stays usable with a horizontal bar.
    QScrollBar *vertical = scroll->verticalScrollBar();
    // The bar has not been shown yet, so its style may not be applied; sizeHint() below has to see
    // the styled width.
    vertical->ensurePolished();
    const QMargins around = grid->contentsMargins();
    // Gaps lie only between cards, so three columns count the spacing twice.
    const int cards_width = around.left() + CardGrid::COLUMNS * GameCard::WIDTH +
                            (CardGrid::COLUMNS - 1) * grid->spacing() + around.right();
    // A style may report a negative spacing; the clamp keeps that from narrowing the window.
    const int bar_width =
        vertical->sizeHint().width() +
        std::max(0, scroll->style()->pixelMetric(QStyle::PM_ScrollView_ScrollBarSpacing, nullptr, scroll));
    // Nothing has been laid out yet, so the sidebar's width() would mean little. setFixedWidth
    // also set the minimum, which is 200 here.
    resize(sidebar->minimumWidth() + content->contentsMargins().left() + cards_width + bar_width +
               content->contentsMargins().right(),
           720);

    // Comes last because the load uses the Refresh button, the header note and the grid made
    // above.
    load_catalog();
}

MainWindow::~MainWindow() {
    // All workers are asked to stop before the first wait, so they wind down side by side rather
    // than one after another.
    cancel_all();
    for (QThread *worker : workers_) {
        // A QThread must not be deleted while it runs. No events are handled during these waits,
        // so a queued `finished` cannot reach worker_ended and delete the same worker twice.
        worker->wait();
        delete worker;
    }
}

void MainWindow::closeEvent(QCloseEvent *event) {
    // Downloads and loads stop now rather than when the event loop is gone; the destructor waits for them.
    cancel_all();
    QWidget::closeEvent(event);
}

// Only asks and does not wait, and may run twice: on close and again in the destructor. Install,
// sync and update workers are reached through their cancel flags, the other two kinds through
// their own cancel().
void MainWindow::cancel_all() {
    jobs_.cancel_all();
    if (update_cancel_)
        update_cancel_->store(true);
    for (QThread *worker : workers_) {
        if (auto *load = qobject_cast<CatalogWorker *>(worker))
            load->cancel();
        if (auto *check = qobject_cast<UpdateCheckWorker *>(worker))
            check->cancel();
    }
}

// ---- Workers

void MainWindow::start_worker(QThread *worker, std::function<void()> then) {
    // Connected before the start so that a quick thread's end is not missed. With the window as
    // context, the handler runs on the window's thread and is dropped when the window goes.
    connect(worker, &QThread::finished, this, [this, worker, then = std::move(then)] { worker_ended(worker, then); });
    workers_.push_back(worker);
    worker->start();
}

void MainWindow::worker_ended(QThread *worker, const std::function<void()> &then) {
    // Its signals arrive in the order it sent them, so everything it had to say has been delivered; like a
    // job after its result, it goes. The thread is past its own work and ends at once.
    std::erase(workers_, worker);
    worker->wait();
    delete worker;
    // The worker is already deleted here, so the follow-up must not touch it. It is the place to
    // clear members that still point to it, such as update_check_.
    if (then)
        then();
}

// ---- The catalog

void MainWindow::load_catalog() {
    btn_refresh->setEnabled(false);
    head_note->set_note(QStringLiteral("Loading\u2026"));
    // Only the first load shows the cached library early: later ones keep the cards already shown.
    const bool first = first_load_ == FirstLoad::NotStarted;
    // first_load_ moves from NotStarted to Running to Ended and not back, so only one load is the
    // first.
    if (first)
        first_load_ = FirstLoad::Running;
    auto *worker = new CatalogWorker(nullptr, first);
    // catalog_shown_ guards against an early list replacing a full catalog: the cached signal
    // carries games but no manifests.
    connect(worker, &CatalogWorker::cached, this, [this](const Games &games) {
        // Nothing has failed yet: the header goes on saying that the load runs.
        if (!catalog_shown_)
            show_games(games, QStringLiteral("Loading\u2026"));
    });
    connect(worker, &CatalogWorker::loaded, this, &MainWindow::on_catalog);
    connect(worker, &CatalogWorker::failed, this, &MainWindow::on_catalog_failed);
    // Refresh comes back when the load's thread has ended, whatever the outcome; only then is the update file
    // asked for, so it never holds up the cards.
    start_worker(worker, [this] {
        btn_refresh->setEnabled(true);
        check_for_update();
    });
}

void MainWindow::on_catalog(const Games &games, const ManifestsBySlug &manifests, bool from_cache) {
    // The manifests and both flags are set before show_games, because refreshing a card reads them
    // through read_modpack.
    manifests_ = manifests;
    catalog_shown_ = true;
    first_load_ = FirstLoad::Ended;
    // One game from the cache reads "1 game  ·  offline — showing cached library"; none at all
    // reads "0 games".
    show_games(games, QString::number(games.size()) +
                          (games.size() == 1 ? QStringLiteral(" game") : QStringLiteral(" games")) +
                          (from_cache ? QStringLiteral("  \u00b7  offline \u2014 showing cached library") : QString()));
}

void MainWindow::on_catalog_failed(const QString &msg) {
    head_note->set_note(QStringLiteral("Couldn't reach ") + config::SITE_HOST() + QStringLiteral(" \u2014 ") + msg);
    // Marks the first load as over and learns in the same step whether it already was. The mark
    // has to come before the refresh, which would otherwise still find the load running. When a
    // later load fails, the cards stay untouched.
    if (std::exchange(first_load_, FirstLoad::Ended) != FirstLoad::Ended) {
        // Cards of the cached library shown early waited for this load's manifests: there are none.
        for (GameCard *card : cards())
            if (card->game.kind == catalog::GameKind::Modpack && awaits_first_load(card->status->text()))
                refresh_card(card);
    }
}

void MainWindow::show_games(const Games &games, const QString &note) {
    head_note->set_note(note);
    card_grid_->show_games(games);
}

std::vector<GameCard *> MainWindow::cards() const { return card_grid_->cards(); }

bool MainWindow::grid_complete() const { return card_grid_->complete(); }

// ---- A card's state

void MainWindow::refresh_card(GameCard *card) { refresh_card(card, std::nullopt); }

// Puts together what the local files say, the state of a running job and, when job_ended calls,
// how the job ended. card_view turns these facts into what the card shows.
void MainWindow::refresh_card(GameCard *card, const std::optional<JobEnd> &ended) {
    Reading reading = read_entry(card->game);
    reading.facts.job = jobs_.state(card->game.slug);
    reading.facts.ended = ended;
    // The cancel callback keeps the slug instead of the card, because a job belongs to the entry
    // and several cards may show it.
    const QString slug = card->game.slug;
    card->apply(
        card_view(reading.facts), [&](CardAction action) { return action_of(card, action, reading.start_game); },
        [this, slug] { cancel_job(slug); });
}

MainWindow::Reading MainWindow::read_entry(const catalog::GameInfo &game) const {
    // A refresh only reads local files, but a damaged one must cost the player this card's state, never the
    // window.
    try {
        return game.kind == catalog::GameKind::Modpack ? read_modpack(game) : read_download(game);
    } catch (const std::exception &e) {
        // The second member is the start function; it stays empty for an entry that could not be
        // read.
        return {CardFacts{.unreadable = error_text(e)}, {}};
    } catch (...) {
        return {CardFacts{.unreadable = QStringLiteral("Error: unknown error")}, {}};
    }
}

MainWindow::Reading MainWindow::read_modpack(const catalog::GameInfo &game) const {
    Reading reading;
    CardFacts &facts = reading.facts;
    facts.modpack = true;
    std::optional<services::ModpackService> made;
    // Only the constructor's LookupError means that the pack is not configured. Whatever the calls
    // further down throw goes on to read_entry and marks the card unreadable.
    try {
        made.emplace(game);
    } catch (const LookupError &) {
        facts.pack_configured = false;
        return reading;
    }
    // Shared, because start_game below keeps the service alive until the player clicks, long after
    // this function has returned.
    auto service = std::make_shared<const services::ModpackService>(std::move(*made));
    facts.pack = service->pack_state();
    facts.game_found = service->game_exe().has_value();
    // Without a manifest for this slug both manifest facts stay at their defaults.
    if (const auto found = manifests_.find(game.slug); found != manifests_.end()) {
        facts.manifest_version = found->second.pack_version;
        facts.manifest_mods = found->second.mods.size();
    }
    facts.first_load_running = first_load_ != FirstLoad::Ended;
    reading.start_game = [service] { service->play(); };
    return reading;
}

MainWindow::Reading MainWindow::read_download(const catalog::GameInfo &game) const {
    Reading reading;
    CardFacts &facts = reading.facts;
    auto service = std::make_shared<const services::DownloadGameService>(game);
    // No record means not installed: the recorded version and the update flag keep their defaults,
    // while the catalog's version is set either way.
    if (const auto record = service->installed()) {
        facts.recorded_version = record->version;
        facts.update_available = service->update_available(*record);
    }
    facts.catalog_version = game.version;
    reading.start_game = [service] { service->play(); };
    return reading;
}

// Turns an action into the function its button runs. Apart from GetGame's, these hold the card
// itself and so must not outlive it.
std::function<void()> MainWindow::action_of(GameCard *card, CardAction action,
                                            const std::function<void()> &start_game) {
    switch (action) {
    case CardAction::StartJob:
        if (card->game.kind == catalog::GameKind::Modpack)
            return [this, card] { run_modpack_sync(card); };
        return [this, card] { run_download(card); };
    case CardAction::Play:
        return [this, card, start_game] { play(card, start_game); };
    case CardAction::GetGame:
        return [] { QDesktopServices::openUrl(QUrl(installer::OFFICIAL_DOWNLOAD_URL)); };
    case CardAction::Recheck:
        return [this, card] { refresh_card(card); };
    }
    return {};
}

void MainWindow::play(GameCard *card, const std::function<void()> &start) {
    try {
        // The status below is set only when start() returns; an exception leaves it as it was and
        // opens the box instead.
        start();
        card->set_status(QStringLiteral("Launched. Have fun!"));
    } catch (const std::exception &e) {
        // Modal to the window without a nested event loop: jobs and catalog loads go on arriving meanwhile.
        auto *box = new QMessageBox(QMessageBox::Warning, config::APP_NAME, error_message(e), QMessageBox::Ok, this);
        // An error text may contain something that looks like markup; this shows it as written.
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->open();
    }
}

// ---- Jobs

void MainWindow::run_modpack_sync(GameCard *card) {
    // Declared outside the try block so that the job can share it, while a failing constructor is
    // still caught here.
    std::shared_ptr<const services::ModpackService> service;
    try {
        service = std::make_shared<const services::ModpackService>(card->game);
    } catch (const std::exception &e) {
        // Nothing may escape a click handler; the refresh never offers Install for such an entry anyway.
        card->set_status(QStringLiteral("Failed: ") + error_text(e));
        return;
    }
    // One flag with two holders: the job watches it, and jobs_ keeps it for cancel_job.
    const CancelFlag cancel = make_cancel_flag();
    run_action(
        card,
        [service, cancel](const services::ProgressFn &progress) {
            // Sent before the request so that the card says what is going on during the fetch.
            progress(-1, 0, QStringLiteral("Fetching pack manifest\u2026"));
            // The job fetches the manifest itself instead of reading manifests_, which belongs to
            // the window's thread and may be older.
            const manifest::Manifest manifest = service->live_manifest(cancel, progress);
            return sync_summary(service->sync(manifest, progress, cancel));
        },
        cancel);
}

void MainWindow::run_download(GameCard *card) {
    const auto service = std::make_shared<const services::DownloadGameService>(card->game);
    const CancelFlag cancel = make_cancel_flag();
    // As with a sync, the job captures the service and the flag but neither card nor window, so it
    // touches no widget from its thread.
    run_action(
        card,
        [service, cancel](const services::ProgressFn &progress) {
            service->install(progress, cancel);
            return JobOutcome(QStringLiteral("Installed."));
        },
        cancel);
}

void MainWindow::run_action(GameCard *card, Job job, CancelFlag cancel) {
    // Copied for the handlers below, which look up the entry's cards when a signal arrives instead
    // of holding on to this one.
    const QString slug = card->game.slug;
    // The services support one job per entry at a time; a second card of the same entry is busy too. While the
    // launcher replaces itself, nothing else starts.
    if (jobs_.running(slug))
        return;
    if (update_worker_) {
        card->set_status(QStringLiteral("The launcher is updating itself; this can start once it is done."));
        return;
    }
    auto *worker = new ActionWorker(std::move(job));
    // Registered before the thread starts, so its first progress report already finds its job.
    jobs_.add(slug, worker, std::move(cancel));
    show_job(slug);
    // The worker pointer goes along as an identity: jobs_ can tell this job's signals from those
    // of another job with the same slug.
    connect(worker, &ActionWorker::progressed, this,
            [this, slug, worker](qint64 done, qint64 total, const QString &text) {
                job_progressed(slug, worker, done, total, text);
            });
    connect(worker, &ActionWorker::finished_ok, this,
            [this, slug, worker](const QString &summary, const ModFailures &failed) {
                job_ended(slug, worker, JobEnd{false, summary, failed});
            });
    connect(worker, &ActionWorker::failed, this, [this, slug, worker](const QString &text) {
        job_ended(slug, worker, JobEnd{true, text});
    });
    // Started only after all handlers are connected, so no report is lost. The update state
    // follows because a running job disables Update.
    start_worker(worker);
    show_update_state();
}

void MainWindow::job_progressed(const QString &slug, const ActionWorker *worker, qint64 done, qint64 total,
                                const QString &text) {
    // A report that jobs_ turns down must not reach the cards.
    if (!jobs_.record_progress(slug, worker, done, total, text))
        return;
    for (GameCard *card : card_grid_->cards_of(slug))
        card->on_progress(done, total, text);
}

void MainWindow::job_ended(const QString &slug, const ActionWorker *worker, JobEnd ended) {
    // The job leaves jobs_ first: only then does refresh_card see the entry as idle and
    // show_update_state see whether another job is still running. The cards get what remove()
    // returns, not the raw argument.
    const std::optional<JobEnd> end = jobs_.remove(slug, worker, std::move(ended));
    if (!end)
        return;
    show_update_state();
    for (GameCard *card : card_grid_->cards_of(slug))
        refresh_card(card, end);
}

void MainWindow::cancel_job(const QString &slug) {
    // Redraws only when the request was taken, so the cards show the changed state at once and not
    // at the next report.
    if (jobs_.request_cancel(slug))
        show_job(slug);
}

void MainWindow::show_job(const QString &slug) {
    const std::optional<JobState> state = jobs_.state(slug);
    // The job is already over; its cards have been refreshed and must not go back to showing it.
    if (!state)
        return;
    const JobView job = job_view(*state);
    for (GameCard *card : card_grid_->cards_of(slug))
        card->show_job(job, [this, slug] { cancel_job(slug); });
}

// ---- The launcher's own update

QFrame *MainWindow::make_update_banner() {
    update_banner = new QFrame;
    // This name and "UpdateNudge" are the selectors the application sheet uses; renaming one drops
    // its look.
    update_banner->setObjectName(QStringLiteral("Banner"));
    auto *layout = new QVBoxLayout(update_banner);
    layout->setContentsMargins(12, 10, 12, 10);
    auto *row = new QHBoxLayout;
    update_nudge = new QLabel;
    update_nudge->setObjectName(QStringLiteral("UpdateNudge"));
    update_nudge->setTextFormat(Qt::PlainText);
    update_nudge->setWordWrap(true);
    row->addWidget(update_nudge, 1);
    btn_update = new QPushButton(QStringLiteral("Update"));
    btn_not_now = new QPushButton(QStringLiteral("Not now"));
    btn_update_cancel = new QPushButton(QStringLiteral("Cancel"));
    // The text can grow to several lines; aligned to the top, the buttons stay beside its first.
    for (QPushButton *button : {btn_update, btn_not_now, btn_update_cancel})
        row->addWidget(button, 0, Qt::AlignTop);
    layout->addLayout(row);
    update_progress = new QProgressBar;
    update_status = new QLabel;
    update_status->setTextFormat(Qt::PlainText);
    update_status->setWordWrap(true);
    update_status->setStyleSheet(detail::update_status_style());
    layout->addWidget(update_progress);
    layout->addWidget(update_status);
    connect(btn_update, &QPushButton::clicked, this, &MainWindow::run_update);
    connect(btn_not_now, &QPushButton::clicked, this, &MainWindow::put_off_update);
    connect(btn_update_cancel, &QPushButton::clicked, this, [this] {
        // Only raises the flag; the buttons change back once the worker has ended. Disabling
        // Cancel shows that the click was taken, and run_update enables it again.
        if (update_cancel_) {
            update_cancel_->store(true);
            btn_update_cancel->setEnabled(false);
            update_status->setText(QStringLiteral("Cancelling\u2026"));
        }
    });
    update_banner->hide();
    return update_banner;
}

void MainWindow::check_for_update() {
    // One check at a time, none during an update, and none when no update address is configured.
    // Each catalog load ends here, so calls do repeat.
    if (update_check_ || update_worker_ || config::settings().update_url.isEmpty())
        return;
    update_check_ = new UpdateCheckWorker(APP_VERSION);
    connect(update_check_, &UpdateCheckWorker::found, this, &MainWindow::offer_update);
    connect(update_check_, &UpdateCheckWorker::failed, this, [](const QString &text) {
        // An offline start, or a community without a newer launcher: nothing for the player to do.
        qInfo("The launcher's update file was not read: %s", qPrintable(text));
    });
    // Clearing the pointer lets the next Refresh check again.
    start_worker(update_check_, [this] { update_check_ = nullptr; });
}

void MainWindow::offer_update(const selfupdate::UpdateInfo &info) {
    // Each Refresh repeats the check, so without the version test a banner put off would come
    // straight back. Another version is still offered.
    if (update_worker_ || info.version == put_off_version_)
        return;
    offered_ = info;
    // A few lines of what changed; the banner must never push the library off the window.
    QStringList lines = info.changes.split(QLatin1Char('\n'));
    // Nine lines become the first six, with " …" added to the sixth.
    if (lines.size() > 6) {
        lines = lines.mid(0, 6);
        lines.back() += QStringLiteral(" \u2026");
    }
    QString text = QStringLiteral("Launcher %1 is available").arg(info.version);
    if (!info.changes.isEmpty())
        text += QLatin1Char('\n') + lines.join(QLatin1Char('\n'));
    update_nudge->setText(text);
    // Removes the message of an earlier failed attempt, so that show_update_state hides the line.
    update_status->clear();
    update_banner->show();
    show_update_state();
    // For scripts that drive a whole update without a mouse: Update is clicked that many ms after the offer.
    bool scripted = false;
    // `scripted` turns false when the variable is unset or not a number. Zero counts as a delay
    // and a negative number is ignored.
    const int click_after = qEnvironmentVariableIntValue("THORNMERE_CLICK_UPDATE_AFTER_MS", &scripted);
    if (scripted && click_after >= 0)
        QTimer::singleShot(click_after, this, &MainWindow::run_update);
}

void MainWindow::put_off_update() {
    if (update_worker_ || !offered_)
        return;
    // The version is noted before offered_ is emptied; with no offer left, run_update does
    // nothing.
    put_off_version_ = offered_->version;
    offered_.reset();
    update_banner->hide();
}

// Derives the banner's buttons and lines from update_worker_, jobs_ and offered_, so it has to be
// called after any of them changes.
void MainWindow::show_update_state() {
    const bool running = update_worker_ != nullptr;
    const bool jobs = jobs_.any_running();
    btn_update->setVisible(!running);
    btn_not_now->setVisible(!running);
    btn_update_cancel->setVisible(running);
    update_progress->setVisible(running);
    // The line outlasts the update while it has text, which keeps a failure readable.
    update_status->setVisible(running || !update_status->text().isEmpty());
    btn_update->setEnabled(!jobs && offered_.has_value());
    btn_update->setToolTip(jobs ? QStringLiteral("Updating waits until the running installs and syncs end.")
                                : QString());
}

void MainWindow::run_update() {
    // The timer in offer_update calls this without the button, so the button's disabled state is
    // not enough and the conditions are tested again.
    if (update_worker_ || !offered_ || jobs_.any_running())
        return;
    // The job gets copies of its own, so its thread reads no members of the window.
    const selfupdate::UpdateInfo info = *offered_;
    const services::LauncherPlace place = place_;
    update_cancel_ = make_cancel_flag();
    const CancelFlag cancel = update_cancel_;
    update_worker_ = new ActionWorker([info, place, cancel](const services::ProgressFn &progress) {
        services::update_launcher(info, place, progress, cancel);
        return JobOutcome(QStringLiteral("Launcher %1 has taken over.").arg(info.version));
    });
    connect(update_worker_, &ActionWorker::progressed, this, &MainWindow::update_progressed);
    connect(update_worker_, &ActionWorker::finished_ok, this, [this](const QString &summary) {
        update_status->setText(summary);
        Q_EMIT handed_over();
    });
    connect(update_worker_, &ActionWorker::failed, this, &MainWindow::update_failed);
    // A range of 0 to 0 makes Qt show a busy bar until a size is known.
    update_progress->setRange(0, 0);
    update_status->setText(QStringLiteral("Starting the download\u2026"));
    btn_update_cancel->setEnabled(true);
    // update_failed still needs the flag to tell a cancel from a failure. Its signal arrives
    // before `finished`, so the flag can be dropped here.
    start_worker(update_worker_, [this] {
        update_worker_ = nullptr;
        update_cancel_.reset();
        show_update_state();
    });
    show_update_state();
}

void MainWindow::update_progressed(qint64 done, qint64 total, const QString &text) {
    // Reports still under way after a cancel must not overwrite "Cancelling…".
    if (update_cancel_ && update_cancel_->load())
        return;
    if (done >= 0 && total > 0) {
        // The bar counts in an int: KiB for a package past its range.
        const qint64 unit = total > std::numeric_limits<int>::max() ? 1024 : 1;
        // A total of 3000000000 is past an int's 2147483647, so it is counted in units of 1024:
        // the range ends at 2929687, and 1500000000 done gives 1464843.
        update_progress->setRange(0, int(total / unit));
        update_progress->setValue(int(done / unit));
    } else {
        update_progress->setRange(0, 0);
    }
    update_status->setText(text);
}

void MainWindow::update_failed(const QString &text) {
    // Once a cancel was asked for, whatever error ends the job is reported as the cancel.
    const bool cancelled = update_cancel_ && update_cancel_->load();
    update_status->setText(cancelled ? QStringLiteral("Update cancelled; this launcher stays as it is.")
                                     : QStringLiteral("Update failed: ") + text);
    update_status->show();
}

} // namespace thornmere::app
