// The launcher from end to end: the real window, offscreen, against the loopback demo community.
#include "app/card.h"
#include "app/window.h"

#include "cardprobe.h"
#include "democommunity.h"
#include "loopbackserver.h"
#include "modules/config.h"
#include "modules/installer.h"
#include "modules/library.h"
#include "platform/http.h"
#include "services/services.h"
#include "sync/downloader.h"
#include "testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <chrono>
#include <memory>

using namespace thornmere;
using namespace std::chrono_literals;
using app::GameCard;
using app::MainWindow;
using testing::DemoCommunity;
using testing::idle_card;
using testing::secondary_of;
using Json = nlohmann::ordered_json;

namespace {

// Milliseconds for the QTRY macros. They return as soon as their condition holds, so the limit
// costs time only when a test is about to fail.
constexpr int LONG = 30000; // generous: CI may have two cores and a debug build

// Hidden entries are listed too, because the pack's state file starts with a dot. Sorting by name
// lets a list taken before a job be compared with one taken after it.
QStringList mods_folder() {
    return QDir(installer::default_mods_dir()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// Keeps finished mods only: the state file drops out, and so does an unfinished download such as
// carryon_v1.7.5.zip.part, since the pattern is tied to the end of the name.
QStringList zips(const QStringList &files) { return files.filter(QRegularExpression(QStringLiteral("\\.zip$"))); }

} // namespace

class TestE2E : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::TestEnv> env;
    // Optional because the limits are set in init() and lifted in cleanup(). A test may put its
    // own longer limits on top, which end when the test function returns and so before these.
    std::optional<testing::ScopedTimeouts> timeouts;
    // The window sends its requests here, so cleanup() destroys the window first and the server
    // after it.
    std::unique_ptr<DemoCommunity> demo;
    std::unique_ptr<MainWindow> window;

    // Lies under the environment's root, so it can be used only between the first step of init()
    // and the env reset in cleanup().
    QString playlog() const { return env->root() + QStringLiteral("/playlog.txt"); }

    // One entry for each launch. A log that cannot be opened gives an empty list, so tests can
    // poll this before the game has written anything. Empty parts are skipped, so a closing
    // newline adds no entry.
    QStringList played() const {
        QFile file(playlog());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Returns null when no card has the slug. A reload replaces the cards, so a pointer obtained
    // before reload() must be looked up again afterwards.
    GameCard *card(const QString &slug) const {
        for (GameCard *c : window->cards())
            if (c->game.slug == slug)
                return c;
        return nullptr;
    }

    // The demo pack without its last mod, the one the demo Mod DB does not know.
    Json serve_pack_without_unknown_mod() {
        // Edits a local copy, which the server offers only after set_manifest(). The copy is
        // returned so a caller can change it further and publish it again. The list must not be
        // empty, or size() - 1 would wrap around.
        Json manifest = demo->manifest();
        manifest["mods"].erase(manifest["mods"].size() - 1);
        demo->set_manifest(manifest);
        return manifest;
    }

    // A body that never ends and never stalls long enough for a time-out: only a cancel stops it.
    static testing::Reply endless_trickle() {
        // 16 bytes every 100 ms is 160 bytes a second, so the 1,048,576 bytes would take about
        // 6,550 seconds.
        testing::Reply reply;
        reply.generated_size = 1 << 20; // within every answer's cap, and hours at this pace
        reply.trickle_ms = 100;
        reply.trickle_bytes = 16;
        return reply;
    }

    // The pack installed at 2.3.0 without the unknown mod, then 2.4.0 offered with a newer Carry On and
    // without Butchering, which the next completed sync would remove.
    void installed_pack_with_update_offered() {
        // The shortened manifest has to be in place before the window opens, because the catalog
        // load already fetches it.
        Json manifest = serve_pack_without_unknown_mod();
        start_window();
        GameCard *pack = card(QStringLiteral("ember-hollow"));
        pack->btn_primary->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle_card(pack), LONG);
        // 12 mods less the unknown one leaves 11, all written, so the version is recorded and a
        // later version can count as an update.
        QCOMPARE(pack->status->text(), QStringLiteral("Updated 11 mod(s)."));
        demo->publish_release(QStringLiteral("carryon"), QStringLiteral("1.7.6"), {QStringLiteral("1.19.8")});
        // The unknown mod is already gone from this copy, so the last entry is now Butchering and
        // 10 mods remain. Its file stays in the folder until a sync of 2.4.0 completes.
        manifest["mods"].erase(manifest["mods"].size() - 1);
        manifest["packVersion"] = "2.4.0";
        demo->set_manifest(manifest);
        reload();
        // The card is looked up anew because the reload has replaced the one clicked above.
        QCOMPARE(card(QStringLiteral("ember-hollow"))->status->text(),
                 QStringLiteral("Update available: v2.3.0 \u2192 v2.4.0"));
    }

    // An enabled button alone would also accept a window that shows no cards, so both conditions
    // are needed.
    bool loaded() const { return window->btn_refresh->isEnabled() && !window->cards().empty(); }

    // Call this after the manifest, the routes and the files on disk are as the test wants them at
    // start, since the window loads its catalog from them straight away.
    void start_window() {
        window = std::make_unique<MainWindow>();
        window->show();
        QTRY_VERIFY_WITH_TIMEOUT(loaded(), LONG);
        // The three entries are the ember-hollow pack and the games lanternfall and cinderbrook.
        QCOMPARE(window->head_note->text(), QStringLiteral("3 games"));
    }

    void reload() {
        window->btn_refresh->click();
        // Shows that the click started a load. Without this check the wait below could succeed at
        // once on the state from before the click.
        QVERIFY(!window->btn_refresh->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(window->btn_refresh->isEnabled(), LONG);
        // Carries out pending deleteLater() calls now, so what the reload discarded is really gone
        // before the test goes on.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Every progress text of the job just started, in order. The job may already have sent its first report.
    QStringList *record_progress(QList<std::pair<qint64, qint64>> *values = nullptr) {
        // The caller owns the returned list and must keep it, and values if given, alive for as
        // long as the worker can report. If the newest worker is not an ActionWorker the list
        // simply stays empty.
        auto *texts = new QStringList;
        // The newest worker is taken to be the job just started, so call this right after the
        // click. The list of workers must not be empty.
        auto *worker = qobject_cast<app::ActionWorker *>(window->workers().back());
        if (!worker)
            return texts;
        // With this test object as context, reports sent from the worker's thread are queued and
        // handled in the test's own thread. The lists therefore need no lock, and they grow only
        // while the event loop runs.
        connect(worker, &app::ActionWorker::progressed, this,
                [texts, values](qint64 done, qint64 total, const QString &text) {
                    texts->append(text);
                    if (values)
                        values->append({done, total});
                });
        return texts;
    }

private Q_SLOTS:
    void init() {
        env = std::make_unique<testing::TestEnv>();
        installer::detail::reset_game_probe_dirs();
        demo = std::make_unique<DemoCommunity>();
        // Points the launcher at the demo server. This has to happen before a window is made, as
        // the window loads its catalog at once.
        config::set_settings(demo->settings());
        testing::trust_test_ca();
        DemoCommunity::install_standin_game(env->appdata());
        qputenv(DemoCommunity::PLAYLOG_ENV, playlog().toLocal8Bit());
        // Well under the 30 seconds of LONG, so a request that hangs fails within a test's wait
        // instead of outlasting it.
        timeouts.emplace(config::Timeouts{.sync = 5s, .game_download = 5s});
        // A hundredth of each retry's wait; the card still names the wait as meant.
        http::detail::set_retry_time_scale(0.01);
    }

    // Qt Test also runs this after a failed test, so nothing may depend on the test having reached
    // its end. The window goes first, while the server, the folders and the settings its jobs use
    // still exist.
    void cleanup() {
        window.reset();
        demo.reset();
        env.reset();
        qunsetenv(DemoCommunity::PLAYLOG_ENV);
        installer::detail::reset_game_probe_dirs();
        config::set_settings(config::built_in_settings());
        timeouts.reset();
        http::detail::set_retry_time_scale(1.0);
    }

    // Follows one pack through its whole life: a first sync with one failure, a retry that
    // completes it, an update to a new version, and a launch. Each part starts from the files and
    // the state left by the part before.
    void modpack_install_update_and_play() {
        start_window();
        GameCard *pack = card(QStringLiteral("ember-hollow"));
        QVERIFY(pack);
        QCOMPARE(pack->status->text(), QStringLiteral("Not installed \u00b7 12 mods"));
        QCOMPARE(pack->btn_primary->text(), QStringLiteral("Install"));

        // The manifest answer waits a little, so the first report can be seen on the card.
        demo->set_delay_ms(400);
        pack->btn_primary->click();
        QVERIFY(!pack->bar->isHidden());
        QVERIFY(!pack->btn_primary->isEnabled());
        // A maximum of 0 turns a QProgressBar into a busy indicator, which is right while the
        // number of mods is not yet known.
        QCOMPARE(pack->bar->maximum(), 0);
        QList<std::pair<qint64, qint64>> values;
        // No event loop has run since the click, so reports sent in between are still to come or
        // wait in the queue for handlers connected when they were sent.
        std::unique_ptr<QStringList> texts(record_progress(&values));
        QTRY_COMPARE_WITH_TIMEOUT(pack->status->text(), QStringLiteral("Fetching pack manifest\u2026"), LONG);
        QCOMPARE(pack->bar->maximum(), 0);
        // The delay applies to each answer, so it is dropped once the first report has been seen,
        // to keep the sync short.
        demo->set_delay_ms(0);

        // The one mod the Mod DB does not know fails; the rest are written; the version stays unrecorded,
        // but the pack plays and offers the retry.
        QTRY_VERIFY_WITH_TIMEOUT(idle_card(pack), LONG);
        QCOMPARE(pack->status->text(), QStringLiteral("Updated 11 mod(s). 1 failed."));
        QCOMPARE(pack->btn_primary->text(), QStringLiteral("Update"));
        QCOMPARE(secondary_of(pack), QStringLiteral("Play"));
        QVERIFY(texts->contains(QStringLiteral("Resolving: Carry On")));
        QVERIFY(texts->contains(QStringLiteral("Downloading: Primitive Survival")));
        QVERIFY(texts->contains(QStringLiteral("Done: HUD Clock")));
        QVERIFY(texts->contains(QStringLiteral("Failed: Ember Hollow Tweaks")));
        // A report either counts mods, from 1 to 12 of 12, or carries no count and sends -1 of 0.
        // A count of 0 or 13, or a different total, would fail here.
        for (const auto &[done, total] : values)
            QVERIFY((done >= 1 && done <= 12 && total == 12) || (done == -1 && total == 0));
        QCOMPARE(zips(mods_folder()).size(), 11);
        QVERIFY(mods_folder().contains(QStringLiteral("carryon_v1.7.5.zip")));
        // The version is recorded only by a sync without failures. One mod is missing here, so
        // there is none, although 11 mods are on disk.
        QVERIFY(!installer::read_installed_pack_version());

        // Without the unknown mod the pack completes and counts as installed; nothing new is written.
        serve_pack_without_unknown_mod();
        // The 11 mods still listed are already in the folder, so this run downloads nothing and
        // only completes the record.
        pack->btn_primary->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle_card(pack), LONG);
        QCOMPARE(pack->status->text(), QStringLiteral("Already up to date."));
        QCOMPARE(pack->btn_primary->text(), QStringLiteral("Play"));
        QCOMPARE(secondary_of(pack), QString());
        // The refreshed state still counts the mods of the manifest prefetched at the last catalog load.
        window->refresh_card(pack);
        QCOMPARE(pack->status->text(), QStringLiteral("Up to date \u00b7 v2.3.0 \u00b7 12 mods"));

        // A new pack version with a newer Carry On: offered after a catalog reload, and applied.
        demo->publish_release(QStringLiteral("carryon"), QStringLiteral("1.7.6"), {QStringLiteral("1.19.8")});
        demo->set_pack_version(QStringLiteral("2.4.0"));
        reload();
        // The reload made new cards, so the old pointer must not be used any more.
        pack = card(QStringLiteral("ember-hollow"));
        QCOMPARE(pack->status->text(), QStringLiteral("Update available: v2.3.0 \u2192 v2.4.0"));
        QCOMPARE(pack->btn_primary->text(), QStringLiteral("Update"));
        QCOMPARE(secondary_of(pack), QStringLiteral("Play"));
        pack->btn_primary->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle_card(pack), LONG);
        // Ten of the 11 mods are unchanged, so only Carry On counts as updated.
        QCOMPARE(pack->status->text(), QStringLiteral("Updated 1 mod(s)."));
        QCOMPARE(pack->btn_primary->text(), QStringLiteral("Play"));
        QCOMPARE(secondary_of(pack), QString());
        // The two releases have different file names, one with a "v" and one without. The new file
        // therefore does not overwrite the old one, and the sync has to remove the old one itself,
        // or both would stay in the folder.
        QVERIFY(mods_folder().contains(QStringLiteral("carryon_1.7.6.zip")));
        QVERIFY(!mods_folder().contains(QStringLiteral("carryon_v1.7.5.zip")));
        QCOMPARE(installer::read_installed_pack_version(), std::optional<QString>(QStringLiteral("2.4.0")));

        pack->btn_primary->click();
        QCOMPARE(pack->status->text(), QStringLiteral("Launched. Have fun!"));
        // The game is a separate process and writes its line some time after the click, so the log
        // is polled. The line holds the program's name, a space and its folder.
        QTRY_COMPARE_WITH_TIMEOUT(
            played(), QStringList{QStringLiteral("Vintagestory ") + env->appdata() + QStringLiteral("/Vintagestory")},
            LONG);
    }

    void failed_mods_are_named_and_the_pack_plays() {
        start_window();
        GameCard *pack = card(QStringLiteral("ember-hollow"));
        pack->btn_primary->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle_card(pack), LONG);
        QCOMPARE(pack->status->text(), QStringLiteral("Updated 11 mod(s). 1 failed."));
        // The tooltip must give both the mod's name and its id, and must not list mods that
        // succeeded.
        const QString tip = pack->status->toolTip();
        QVERIFY2(tip.contains(QStringLiteral("Ember Hollow Tweaks: ")) &&
                     tip.contains(QStringLiteral("emberhollowtweaks")),
                 qPrintable(tip));
        QVERIFY(!tip.contains(QStringLiteral("Carry On")));
        QVERIFY(pack->btn_details && pack->btn_details->isVisible());
        pack->btn_details->click();
        // The box is found as a child of the window. It is still open after click() has returned,
        // so the test can read it and close it.
        auto *box = window->findChild<QMessageBox *>();
        QVERIFY(box && box->isVisible());
        QCOMPARE(box->windowModality(), Qt::WindowModal);
        QVERIFY2(box->text().contains(QStringLiteral("Ember Hollow Tweaks: ")), qPrintable(box->text()));
        box->close();

        // The pack plays, says what is missing, and an older launcher still reads it as not installed.
        window->refresh_card(pack);
        QCOMPARE(pack->status->text(), QStringLiteral("v2.3.0 \u00b7 last sync left 1 mod missing"));
        QCOMPARE(pack->btn_primary->text(), QStringLiteral("Update"));
        QCOMPARE(secondary_of(pack), QStringLiteral("Play"));
        QVERIFY(pack->status->toolTip().contains(QStringLiteral("Ember Hollow Tweaks: ")));
        QVERIFY(!installer::read_installed_pack_version());
        // The primary button offers the retry, so playing is on the secondary one.
        pack->btn_secondary->click();
        QCOMPARE(pack->status->text(), QStringLiteral("Launched. Have fun!"));
        QTRY_COMPARE_WITH_TIMEOUT(played().size(), 1, LONG);

        // The retry once the pack no longer lists the dead mod: complete, recorded as before, nothing named.
        serve_pack_without_unknown_mod();
        pack->btn_primary->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle_card(pack), LONG);
        QCOMPARE(pack->status->text(), QStringLiteral("Already up to date."));
        QVERIFY(pack->status->toolTip().isEmpty());
        QVERIFY(!pack->btn_details->isVisible());
        // The file is compared byte for byte: two-space indent, the platform's line ends, no
        // newline at the end, and nothing left about the mod that failed before.
        QCOMPARE(
            testing::read_all(QDir(installer::default_mods_dir()).filePath(QStringLiteral(".emberhollow-pack.json"))),
            testing::native_lines("{\n  \"packVersion\": \"2.3.0\"\n}"));
        QCOMPARE(pack->btn_primary->text(), QStringLiteral("Play"));
    }

    void download_install_and_play_data() {
        QTest::addColumn<QString>("slug");
        QTest::addColumn<QString>("title");
        // The slash in the second path also tells the test that the game comes as an archive.
        QTest::addColumn<QString>("exe"); // inside the game's folder
        QTest::newRow("single file") << "lanternfall"
                                     << "Lanternfall"
                                     << "Lanternfall.exe";
        QTest::newRow("zip archive") << "cinderbrook"
                                     << "Cinderbrook"
                                     << "Cinderbrook/Cinderbrook.exe";
    }
    void download_install_and_play() {
        QFETCH(QString, slug);
        QFETCH(QString, title);
        QFETCH(QString, exe);
        start_window();
        GameCard *game = card(slug);
        QVERIFY(game);
        QCOMPARE(game->status->text(), QStringLiteral("Not installed"));
        game->btn_primary->click();
        QVERIFY(!game->btn_primary->isEnabled());
        // The catalog load's worker has already gone, so the only one left is this job's.
        QCOMPARE(window->workers().size(), std::size_t(1));
        // A QPointer turns null when its object is deleted, which lets the test see the worker
        // disappear without touching freed memory.
        const QPointer<QThread> worker = window->workers().back();
        std::unique_ptr<QStringList> texts(record_progress());
        QTRY_VERIFY_WITH_TIMEOUT(idle_card(game), LONG);
        // The job's worker goes with its thread, as the catalog load's went before it.
        QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), LONG);
        QVERIFY(window->workers().empty());
        QCOMPARE(game->status->text(), QStringLiteral("Installed."));
        QCOMPARE(game->btn_primary->text(), QStringLiteral("Play"));
        QVERIFY(texts->contains(QStringLiteral("Downloading\u2026 0 MB")));
        // Unpacking must be reported for the archive and must not be for the single file:
        // "Cinderbrook/Cinderbrook.exe" has a slash, "Lanternfall.exe" has none.
        QCOMPARE(texts->contains(QStringLiteral("Unpacking\u2026")), exe.contains(QLatin1Char('/')));
        const QString folder = library::game_dir(slug);
        // Both sides are brought to the same separators, so only the path itself is compared. A
        // missing path becomes an empty string and fails the comparison.
        QCOMPARE(QDir::toNativeSeparators(library::get_installed(slug)->exe.value_or(QString())),
                 QDir::toNativeSeparators(QDir(folder).filePath(exe)));
        window->refresh_card(game);
        QCOMPARE(game->status->text(), QStringLiteral("Installed \u00b7 v") + game->game.version);

        game->btn_primary->click();
        QCOMPARE(game->status->text(), QStringLiteral("Launched. Have fun!"));
        // The folder logged is the one that holds the program, so for the archive it is the
        // Cinderbrook folder inside the game's own folder.
        QTRY_COMPARE_WITH_TIMEOUT(
            played(), QStringList{title + QLatin1Char(' ') + QFileInfo(QDir(folder).filePath(exe)).absolutePath()},
            LONG);
    }

    void failures_a_player_meets() {
        start_window();
        GameCard *pack = card(QStringLiteral("ember-hollow"));

        demo->set_manifest_down(true);
        pack->btn_primary->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle_card(pack), LONG);
        const QString failed = pack->status->text();
        // The card names the kind of error, the status and, below, the host and port, so a player
        // can tell which server failed.
        QVERIFY2(failed.startsWith(QStringLiteral("Failed: HttpStatusError: HTTP 503")), qPrintable(failed));
        QVERIFY2(failed.contains(QStringLiteral("127.0.0.1:%1").arg(demo->port())), qPrintable(failed));
        QCOMPARE(pack->btn_primary->text(), QStringLiteral("Install"));
        demo->set_manifest_down(false);

        demo->set_moddb_outage(DemoCommunity::ModDbOutage::Unavailable);
        pack->btn_primary->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle_card(pack), LONG);
        // Here the manifest arrives but each of the 12 mods fails. Nothing was updated, hence the
        // first half of the text. With no mod on disk the button stays at Install, whereas a
        // partial sync turns it to Update.
        QCOMPARE(pack->status->text(), QStringLiteral("Already up to date. 12 failed."));
        QCOMPARE(pack->btn_primary->text(), QStringLiteral("Install"));
        QVERIFY(zips(mods_folder()).isEmpty());
        demo->set_moddb_outage(DemoCommunity::ModDbOutage::None);

        // An update cut off halfway keeps the earlier install in place and playable.
        GameCard *game = card(QStringLiteral("lanternfall"));
        game->btn_primary->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle_card(game), LONG);
        QCOMPARE(game->status->text(), QStringLiteral("Installed."));
        const QString exe = *library::get_installed(QStringLiteral("lanternfall"))->exe;
        // Records the installed game as older than the 1.4.2 in the catalog, so an update is
        // offered without publishing one.
        library::set_installed(QStringLiteral("lanternfall"), QStringLiteral("1.4.1"), exe);
        window->refresh_card(game);
        QCOMPARE(game->status->text(), QStringLiteral("Update available: v1.4.1 \u2192 v1.4.2"));
        demo->set_cut_game_downloads(true);
        game->btn_primary->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle_card(game), LONG);
        QVERIFY2(game->status->text().startsWith(QStringLiteral("Failed: HttpTransportError: ")),
                 qPrintable(game->status->text()));
        QCOMPARE(game->btn_primary->text(), QStringLiteral("Update"));
        QCOMPARE(secondary_of(game), QStringLiteral("Play"));
        // The program still has its full size, so the broken download did not replace it or write
        // into it.
        QCOMPARE(QFileInfo(exe).size(), demo->game_file(QStringLiteral("lanternfall")).size());
        game->btn_secondary->click();
        QCOMPARE(game->status->text(), QStringLiteral("Launched. Have fun!"));
        QTRY_COMPARE_WITH_TIMEOUT(played().size(), 1, LONG);
    }

    void base_game_missing_then_rechecked() {
        // Removed before the window opens, so the very first state of the card already lacks the
        // base game.
        QVERIFY(QFile::remove(env->appdata() + QStringLiteral("/Vintagestory/Vintagestory.exe")));
        start_window();
        GameCard *pack = card(QStringLiteral("ember-hollow"));
        QCOMPARE(pack->status->text(), QStringLiteral("Needs Vintage Story (the base game)."));
        QCOMPARE(pack->btn_primary->text(), QStringLiteral("Get Vintage Story"));
        QCOMPARE(secondary_of(pack), QStringLiteral("Re-check"));
        DemoCommunity::install_standin_game(env->appdata());
        pack->btn_secondary->click();
        // Checked without waiting: the re-check looks at the disk during the click and needs no
        // catalog reload.
        QCOMPARE(pack->status->text(), QStringLiteral("Not installed \u00b7 12 mods"));
        QCOMPARE(pack->btn_primary->text(), QStringLiteral("Install"));
        QCOMPARE(secondary_of(pack), QString());
    }

    void catalog_reload_during_a_job() {
        start_window();
        demo->set_delay_ms(150); // every answer, so the sync outlasts the reload
        card(QStringLiteral("ember-hollow"))->btn_primary->click();
        // A maximum of 12 means the manifest has been read and the mods are being worked on, so
        // the reload happens in the middle of the job.
        QTRY_VERIFY_WITH_TIMEOUT(card(QStringLiteral("ember-hollow"))->bar->maximum() == 12, LONG);
        // Counts the running job. The reload adds a worker of its own, which must be gone again
        // when the numbers are compared.
        const std::size_t workers = window->workers().size();
        reload();
        GameCard *fresh = card(QStringLiteral("ember-hollow"));
        QVERIFY(window->job_running(QStringLiteral("ember-hollow")));
        // The new card shows the running job and offers no second one.
        QVERIFY(!fresh->bar->isHidden());
        QVERIFY(!fresh->btn_primary->isEnabled());
        QCOMPARE(fresh->bar->maximum(), 12);
        // Reports about a mod have the form "Resolving: Carry On", so the colon shows that the new
        // card already carries the job's latest report.
        QVERIFY2(fresh->status->text().contains(QStringLiteral(": ")), qPrintable(fresh->status->text()));
        // click() on a disabled button does nothing, so this must not start anything.
        fresh->btn_primary->click();
        QCOMPARE(window->workers().size(), workers); // no second job; the reload's worker has gone
        // Cards of other entries are as usual.
        QVERIFY(card(QStringLiteral("lanternfall"))->btn_primary->isEnabled());
        demo->set_delay_ms(0);
        QTRY_VERIFY_WITH_TIMEOUT(idle_card(fresh), LONG);
        // The result arrives on a card that did not exist when the job was started.
        QCOMPARE(fresh->status->text(), QStringLiteral("Updated 11 mod(s). 1 failed."));
        QVERIFY(!window->job_running(QStringLiteral("ember-hollow")));
    }

    void cancel_stops_a_job_at_any_stage_data() {
        QTest::addColumn<QString>("stage");
        QTest::newRow("fetching the manifest") << "manifest";
        QTest::newRow("resolving a mod") << "resolving";
        QTest::newRow("downloading a mod") << "mod file";
        QTest::newRow("downloading a game update") << "game";
    }
    // Sets up an installed older version, makes the server hang at one stage, waits until the job
    // is really at that stage, and cancels. Afterwards disk, records and card must be as they were
    // before the click.
    void cancel_stops_a_job_at_any_stage() {
        QFETCH(QString, stage);
        // Time-outs far beyond the test's limit: only the cancel can end the job in time.
        const testing::ScopedTimeouts long_steps({.sync = 120s, .game_download = 120s});
        const bool game = stage == QLatin1String("game");
        QString slug = QStringLiteral("ember-hollow");
        QString exe;
        QByteArray game_before;
        QStringList mods_before;
        QByteArray state_before;
        const QString state_file =
            QDir(installer::default_mods_dir()).filePath(QStringLiteral(".emberhollow-pack.json"));
        if (game) {
            slug = QStringLiteral("lanternfall");
            start_window();
            card(slug)->btn_primary->click();
            QTRY_VERIFY_WITH_TIMEOUT(idle_card(card(slug)), LONG);
            exe = *library::get_installed(slug)->exe;
            library::set_installed(slug, QStringLiteral("1.4.1"), exe);
            // Kept to prove byte for byte that the cancelled update left the installed program
            // alone.
            game_before = testing::read_all(exe);
            window->refresh_card(card(slug));
            // Replaced only after the real install above, which needed the normal answer.
            demo->server().route(QStringLiteral("/games/lanternfall/Lanternfall.exe"),
                                 [](const testing::SeenRequest &) {
                                     testing::Reply reply;
                                     // 64 MiB are announced and the answer stops after 2 MiB, so
                                     // the bar moves off zero and then stays where it is.
                                     reply.generated_size = 64 << 20;
                                     reply.stall_after = 2 << 20;
                                     return reply;
                                 });
        } else {
            installed_pack_with_update_offered();
            mods_before = mods_folder();
            state_before = testing::read_all(state_file);
            // The fault is placed only now, because the install and the reload before it need
            // normal answers.
            if (stage == QLatin1String("manifest"))
                demo->server().route(QStringLiteral("/emberhollow/modpack.json"),
                                     [](const testing::SeenRequest &) { return endless_trickle(); });
            else if (stage == QLatin1String("resolving"))
                demo->server().route(QStringLiteral("/api/mod/carryon"),
                                     [](const testing::SeenRequest &) { return endless_trickle(); });
            else
                demo->server().route_prefix(QStringLiteral("/files/carryon_1.7.6"), [](const testing::SeenRequest &) {
                    // 1 MiB of 8 arrives, enough to leave a part file that the cancel has to
                    // remove.
                    testing::Reply reply;
                    reply.generated_size = 8 << 20;
                    reply.stall_after = 1 << 20;
                    return reply;
                });
        }
        GameCard *busy = card(slug);
        const QString before = busy->status->text();
        // The reload has already asked for the manifest. Without clearing, asked_for() would be
        // true at once and the cancel could come before the job reached its stage.
        demo->server().clear_requests();
        busy->btn_primary->click();
        QVERIFY(busy->btn_cancel);
        QVERIFY(busy->btn_cancel->isVisible());
        QVERIFY(busy->btn_cancel->isEnabled());
        QVERIFY(!busy->btn_primary->isVisible());
        QVERIFY(!busy->btn_secondary->isVisible());
        // Compares the whole path, so requests for other mods do not count.
        const auto asked_for = [this](const QString &path) {
            for (const testing::SeenRequest &seen : demo->server().requests())
                if (seen.path == path)
                    return true;
            return false;
        };
        if (stage == QLatin1String("manifest"))
            QTRY_VERIFY_WITH_TIMEOUT(asked_for(QStringLiteral("/emberhollow/modpack.json")), LONG);
        else if (stage == QLatin1String("resolving"))
            QTRY_VERIFY_WITH_TIMEOUT(asked_for(QStringLiteral("/api/mod/carryon")), LONG);
        else if (stage == QLatin1String("mod file"))
            QTRY_VERIFY_WITH_TIMEOUT(!mods_folder().filter(QStringLiteral(".part")).isEmpty(), LONG);
        else
            QTRY_VERIFY_WITH_TIMEOUT(busy->bar->maximum() > 0 && busy->bar->value() > 0, LONG);

        busy->btn_cancel->click();
        // The click only asks the job to stop. Until the worker has ended the card says so, and
        // the disabled button prevents a second request.
        QCOMPARE(busy->status->text(), QStringLiteral("Cancelling\u2026"));
        QVERIFY(!busy->btn_cancel->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(idle_card(busy), LONG);
        QCOMPARE(busy->status->text(), QStringLiteral("Cancelled."));
        QVERIFY(!window->job_running(slug));
        QVERIFY(busy->btn_cancel->isHidden());
        QCOMPARE(busy->btn_primary->text(), QStringLiteral("Update"));
        QCOMPARE(secondary_of(busy), QStringLiteral("Play"));
        if (game) {
            QCOMPARE(testing::read_all(exe), game_before);
            QCOMPARE(library::get_installed(slug)->version, QStringLiteral("1.4.1"));
            // The program is the only file in the folder, so no partial download was left beside
            // it.
            QCOMPARE(QDir(library::game_dir(slug)).entryList(QDir::Files),
                     QStringList{QStringLiteral("Lanternfall.exe")});
        } else {
            // Older mods as they were, Butchering included; nothing recorded; no part file.
            QCOMPARE(mods_folder(), mods_before);
            QCOMPARE(testing::read_all(state_file), state_before);
        }
        window->refresh_card(busy);
        // Read afresh from the stored state, the card offers the same update as before the job.
        QCOMPARE(busy->status->text(), before);
        // And the job can run again once the fault is gone.
        if (!game) {
            // The manifest works again, while Carry On now gets a 404 for its entry and its new
            // file. Whatever stage was tested, the second run therefore ends by itself with
            // exactly one failure.
            demo->server().route(QStringLiteral("/emberhollow/modpack.json"), [this](const testing::SeenRequest &) {
                return testing::Reply::json(demo->manifest());
            });
            demo->server().route(QStringLiteral("/api/mod/carryon"),
                                 [](const testing::SeenRequest &) { return testing::Reply::text("gone", 404); });
            demo->server().route_prefix(QStringLiteral("/files/carryon_1.7.6"),
                                        [](const testing::SeenRequest &) { return testing::Reply::text("gone", 404); });
            busy->btn_primary->click();
            QTRY_VERIFY_WITH_TIMEOUT(idle_card(busy), LONG);
            // The leading space matters: "11 failed." also ends in "1 failed." but not in " 1
            // failed.".
            QVERIFY2(busy->status->text().endsWith(QStringLiteral(" 1 failed.")), qPrintable(busy->status->text()));
        }
    }

    void closing_cancels_running_jobs_data() {
        QTest::addColumn<bool>("stalled_download");
        QTest::newRow("pack sync") << false;
        QTest::newRow("stalled game download") << true;
    }
    // Closing the window during a job must stop the worker, wait for it and leave nothing half
    // done, even when the server has stopped sending.
    void closing_cancels_running_jobs() {
        QFETCH(bool, stalled_download);
        // A time-out far beyond the test's limit: only the cancel can end the job in time.
        const testing::ScopedTimeouts long_steps({.sync = 120s, .game_download = 120s});
        start_window();
        const QString slug = stalled_download ? QStringLiteral("lanternfall") : QStringLiteral("ember-hollow");
        if (stalled_download) {
            demo->server().route(QStringLiteral("/games/lanternfall/Lanternfall.exe"),
                                 [](const testing::SeenRequest &) {
                                     testing::Reply reply;
                                     reply.generated_size = 64 << 20;
                                     reply.stall_after = 2 << 20;
                                     return reply;
                                 });
        } else {
            // Carry On's file never finishes; the other mods complete.
            demo->server().route_prefix(QStringLiteral("/files/carryon"), [](const testing::SeenRequest &) {
                // The stalled file keeps the sync from finishing, so the job is certain to be
                // running when the window closes.
                testing::Reply reply;
                reply.generated_size = 8 << 20;
                reply.stall_after = 1 << 20;
                return reply;
            });
        }
        card(slug)->btn_primary->click();
        QTRY_VERIFY_WITH_TIMEOUT(card(slug)->bar->maximum() > 0, LONG);
        // Waits for the part file, so that its absence after closing shows it was removed and not
        // that it was never made.
        if (!stalled_download)
            QTRY_VERIFY_WITH_TIMEOUT(mods_folder().contains(QStringLiteral("carryon_v1.7.5.zip.part")), LONG);
        QPointer<QThread> worker = window->workers().back();
        QVERIFY(worker->isRunning());

        QElapsedTimer clock;
        clock.start();
        window->close();
        window.reset(); // would abort the process if a running thread were destroyed
        // Null means the worker has been deleted, not just told to stop.
        QVERIFY(worker.isNull());
        // Ten seconds is far below the 120-second time-outs, so a close that waited for one of
        // those would fail here.
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        if (!stalled_download) {
            QVERIFY(!installer::read_installed_pack_version());
            QCOMPARE(mods_folder().filter(QStringLiteral(".part")), QStringList());
        }
        // Holds for both rows: neither the unfinished game nor the pack has an entry in the
        // library.
        QVERIFY(!library::get_installed(slug));
    }
};

// Creates the QApplication that widgets need and runs the private slots as tests. The class is
// declared in this source file, so the moc output has to be included here.
QTEST_MAIN(TestE2E)
#include "tst_e2e.moc"
