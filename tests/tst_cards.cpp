// What a card shows. The card-state rules are tabled as the function they are; the widget tests below read
// prepared local files, with no network reached: the catalog fetch is refused at once and each case hands the
// window its catalog and manifests directly.
#include "app/app.h"
#include "app/card.h"
#include "app/cardstate.h"
#include "app/window.h"

#include "cardprobe.h"
#include "democommunity.h"
#include "loopbackserver.h"
#include "modules/config.h"
#include "modules/installer.h"
#include "modules/library.h"
#include "platform/errors.h"
#include "platform/jsonfile.h"
#include "testenv.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QStringList>
#include <QTest>

#include <memory>

using namespace thornmere;
using app::CardAction;
using app::CardButton;
using app::CardFacts;
using app::CardView;
using app::GameCard;
using app::MainWindow;
using testing::secondary_of;
using Json = nlohmann::ordered_json;

// Checks what a card shows, first as a pure function and then on real widgets. Small helpers build
// CardFacts as input and CardView as expected output, and card_view() runs the one through
// app::card_view and compares it with the other. The widget cases write pack-state, library and
// game files into the environment that init() makes, hand the window a catalog, then read or press
// the card. The files have to be in place before the catalog is handed over or Re-check is
// pressed. Registering both types lets QTest data columns carry them.
Q_DECLARE_METATYPE(thornmere::app::CardFacts)
Q_DECLARE_METATYPE(thornmere::app::CardView)

namespace {

// An empty object becomes "{}", which is not an empty byte array. The tables rely on this to tell
// a record without any fields from no record at all.
QByteArray text(const Json &value) { return QByteArray::fromStdString(value.dump()); }

// ---- Facts and views for the tables

const CardButton INSTALL{QStringLiteral("Install"), CardAction::StartJob};
// Shares its action with INSTALL and differs in the label alone, so a comparison has to look at
// both parts of a button.
const CardButton UPDATE{QStringLiteral("Update"), CardAction::StartJob};
const CardButton PLAY{QStringLiteral("Play"), CardAction::Play};
const CardButton GET_GAME{QStringLiteral("Get Vintage Story"), CardAction::GetGame};
const CardButton RECHECK{QStringLiteral("Re-check"), CardAction::Recheck};
// A single failure, so that the status takes the singular "1 mod missing". The rows expect the
// same list back in the view, unchanged.
const app::ModFailures ONE_MISSING{
    {QStringLiteral("Ember Hollow Tweaks"), QStringLiteral("Mod DB returned status 404")}};

// A modpack entry with the base game installed and the first catalog load over. No manifest: its fetch failed.
CardFacts pack(std::optional<QString> installed, std::optional<QString> manifest = std::nullopt, std::size_t mods = 0) {
    // What is not set here keeps its CardFacts default, so a row changes only the fact it is
    // about. pack_configured is such a field: one row below turns it off by hand.
    CardFacts facts;
    facts.modpack = true;
    facts.game_found = true;
    // nullopt stands for a pack that was never recorded as installed, which is not the same as a
    // recorded but empty version.
    facts.pack.pack_version = std::move(installed);
    facts.manifest_version = std::move(manifest);
    facts.manifest_mods = mods;
    return facts;
}

// The pack after a sync that completed with mods missing.
CardFacts pack_left_missing(std::optional<QString> installed, const QString &synced, const app::ModFailures &missing,
                            std::optional<QString> manifest) {
    // The pack has two versions here: the recorded one in installed and the one of the incomplete
    // sync in synced. With "2.2.0" recorded and "2.3.0" synced, the card is expected to speak of
    // v2.3.0.
    CardFacts facts = pack(std::move(installed), std::move(manifest), 12);
    facts.pack.synced_version = synced;
    facts.pack.missing = missing;
    return facts;
}

// Takes the facts by value, as the other modifiers do, so calls can be nested and facts shared
// between rows stay as they were.
CardFacts without_game(CardFacts facts) {
    facts.game_found = false;
    return facts;
}

// Without a manifest this turns "the fetch failed" into "the fetch is not over yet". With a
// manifest it is expected to change nothing.
CardFacts during_first_load(CardFacts facts) {
    facts.first_load_running = true;
    return facts;
}

// nullopt is no library record, while an empty string is a record without a version. The update
// flag is passed in and not derived from the two versions, so a row can pair versions and flag
// freely.
CardFacts download(std::optional<QString> recorded, const QString &catalog, bool update_available = false) {
    CardFacts facts;
    facts.recorded_version = std::move(recorded);
    facts.catalog_version = catalog;
    facts.update_available = update_available;
    return facts;
}

// The parameter is a plain JobState, so "{}" in a row means a job that has reported nothing yet,
// not the absence of a job.
CardFacts with_job(CardFacts facts, app::JobState job) {
    facts.job = std::move(job);
    return facts;
}

// Rows fill JobEnd by position: whether the job raised, its text, the mods that failed, and
// whether a cancel had been asked for.
CardFacts ended(CardFacts facts, app::JobEnd end) {
    facts.ended = std::move(end);
    return facts;
}

// The failures come last here, though CardView holds them right after the status, because few rows
// need them and the others can leave them out.
CardView view(const QString &status, std::optional<CardButton> primary = std::nullopt,
              std::optional<CardButton> secondary = std::nullopt, app::ModFailures failed = {}) {
    // The order follows CardView's fields, not this function's parameters.
    return {status, std::move(failed), std::move(primary), std::move(secondary)};
}

// Adds the job part to a view whose status and buttons are already given. The default JobView goes
// with a job that has nothing to report.
CardView busy(CardView shown, app::JobView job = {}) {
    shown.job = std::move(job);
    return shown;
}

// A view in one line, so that a failed comparison says where it differs.
QString described(const CardView &shown) {
    // The action is printed as its number beside the label, so two buttons with equal labels but
    // different actions still give different lines.
    const auto button = [](const std::optional<CardButton> &b) {
        return b ? QStringLiteral("[%1 %2]").arg(b->text).arg(int(b->action)) : QStringLiteral("[]");
    };
    QStringList failed;
    for (const auto &[name, reason] : shown.failed)
        failed << name + QStringLiteral(": ") + reason;
    // A job without a status of its own prints "(status stays)", which keeps it apart from a job
    // whose status is an empty text.
    QString job = QStringLiteral("idle");
    if (shown.job)
        job = QStringLiteral("busy: cancel %1, \"%2\" %3/%4")
                  .arg(shown.job->cancel_enabled ? QStringLiteral("on") : QStringLiteral("off"),
                       shown.job->status.value_or(QStringLiteral("(status stays)")))
                  .arg(shown.job->done)
                  .arg(shown.job->total);
    // All texts go into one arg() call, which fills the places in a single pass. With chained
    // calls a status such as "v%2" would have its own "%2" replaced by the button text.
    return QStringLiteral("\"%1\" %2 %3 failed {%4} %5")
        .arg(shown.status, button(shown.secondary), button(shown.primary), failed.join(QStringLiteral("; ")), job);
}

// ---- Widgets

catalog::GameInfo pack_entry(const QString &slug = QStringLiteral("ember-hollow")) {
    // The version set here is not what the tests expect on the card: with a manifest of 2.4.0 the
    // card offers v2.4.0. The slug is what ties the entry to its manifest, and a slug with no
    // configured manifest gives a pack that cannot be installed.
    catalog::GameInfo game;
    game.slug = slug;
    game.title = QStringLiteral("Ember Hollow");
    game.kind = catalog::GameKind::Modpack;
    game.version = QStringLiteral("2.3.0");
    return game;
}

// The slug has to match the key of the library record that a case writes, otherwise the card would
// find no record. The address points at the local machine, and no case here presses Install or
// Update on this entry.
catalog::GameInfo download_entry(const QString &version) {
    catalog::GameInfo game;
    game.slug = QStringLiteral("lanternfall");
    game.title = QStringLiteral("Lanternfall");
    game.version = version;
    game.download_url = QStringLiteral("https://127.0.0.1:9/games/Lanternfall.exe");
    return game;
}

// Version and number of mods are the parts the card shows, so only these two vary between cases.
manifest::Manifest pack_manifest(const QString &version, int mods) {
    manifest::Manifest m;
    m.pack_name = QStringLiteral("Ember Hollow");
    m.pack_version = version;
    m.game_version = QStringLiteral("1.19.8");
    // With mods = 3 this gives Mod 0 to Mod 2 with the ids mod0 to mod2, so names and ids stay
    // distinct.
    for (int i = 0; i < mods; ++i)
        m.mods.push_back({QStringLiteral("Mod %1").arg(i), QStringLiteral("mod%1").arg(i), std::nullopt, std::nullopt});
    return m;
}

void write_program(const QString &path, const QByteArray &bytes, bool executable) {
    // The file is written first because permissions can only be set on an existing file. The
    // execute right is added to those it has. A QVERIFY that fails here marks the test as failed
    // but returns from this helper only, so the caller goes on.
    testing::write_all(path, bytes);
    if (executable)
        QVERIFY(QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner));
}

// Every shown button gets the width its label needs: none is squeezed by the card's fixed width.
bool buttons_fit(GameCard *card) {
    // Sizes are final only once the window is shown and its layout has run. Pending layout
    // requests are therefore delivered before anything is measured.
    card->window()->show();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    // A button has to pass two checks: it is at least as wide as its size hint, and it lies wholly
    // inside the card. Hidden buttons are skipped, as they take no room.
    for (QPushButton *button : {card->btn_secondary, card->btn_primary}) {
        if (!button->isHidden() && button->width() < button->sizeHint().width()) {
            // The caller sees only false, so the label and both widths are logged here.
            qWarning("%s: %d px wide, needs %d", qPrintable(button->text()), button->width(),
                     button->sizeHint().width());
            return false;
        }
        // A button can have its full width and still be pushed over the card's edge. Its corner is
        // mapped to card coordinates, since its own position is relative to its direct parent.
        if (!button->isHidden() && !card->rect().contains(QRect(button->mapTo(card, QPoint(0, 0)), button->size())))
            return false;
    }
    return true;
}

} // namespace

// QTest runs the private slots as tests and pairs each with its "_data" slot. open_url is a public
// slot for that reason: it can be called by name but is not run as a test.
class TestCards : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::TestEnv> env;
    // Declared after env, so that it is destroyed first if cleanup() has not already done so.
    std::unique_ptr<MainWindow> window;

    // Gives the window a catalog of one entry and returns its card, or null unless exactly one
    // card came out. Without a manifest the map stays empty, which stands for a failed fetch.
    GameCard *show_one(const catalog::GameInfo &game, const std::optional<manifest::Manifest> &manifest) {
        app::ManifestsBySlug manifests;
        if (manifest)
            manifests.insert_or_assign(game.slug, *manifest);
        // The last argument says whether the catalog comes from the cache. Passing true brings up
        // the offline note in the window's head, as the test with three entries shows.
        window->on_catalog({game}, manifests, false);
        const auto cards = window->cards();
        return cards.size() == 1 ? cards.front() : nullptr;
    }

    // Lies under the environment's root, so it can be asked for only between init() and cleanup().
    QString game_exe_path() const { return env->root() + QStringLiteral("/Lanternfall/Lanternfall.exe"); }

    // Built from the installer's own mods directory, so a state file written here lies in the
    // directory the installer names.
    QString pack_state_path() const {
        return installer::default_mods_dir() + QStringLiteral("/.emberhollow-pack.json");
    }

public Q_SLOTS:
    // Stands in for the default browser.
    void open_url(const QUrl &url) { opened.append(url); }

public:
    // Filled by open_url and emptied by init(), so each case sees only the addresses it opened
    // itself.
    QList<QUrl> opened;

private Q_SLOTS:
    // The launcher's own look, since whether the buttons fit depends on its paddings and fonts.
    void initTestCase() { app::detail::apply_theme(*qApp); }

    // The order matters: environment, probe directories and settings have to stand before the
    // window is made, because the window starts its first load by itself and would otherwise run
    // it with the wrong values.
    void init() {
        env = std::make_unique<testing::TestEnv>();
        installer::detail::reset_game_probe_dirs();
        const QString nowhere = QStringLiteral("127.0.0.1:%1").arg(testing::LoopbackServer::unused_port());
        config::set_settings({QStringLiteral("https://") + nowhere, QStringLiteral("k"), nowhere, {}});
        window = std::make_unique<MainWindow>();
        // The refresh button comes back once the window's own first load is over. Without this
        // wait, that load could finish in the middle of a case and replace the cards the case had
        // put up.
        QTRY_VERIFY_WITH_TIMEOUT(window->btn_refresh->isEnabled(), 10000);
        opened.clear();
    }

    // The window goes first, while the files and settings it works with still exist. The settings
    // are put back last, so nothing of this case's address is left for the next one.
    void cleanup() {
        window.reset();
        env.reset();
        installer::detail::reset_game_probe_dirs();
        config::set_settings(config::built_in_settings());
    }

    // Each row pairs the facts with the whole expected view. A button or failure list not named in
    // view() is expected to be absent, so rows also check what the card must not show.
    void card_view_data() {
        QTest::addColumn<CardFacts>("facts");
        QTest::addColumn<CardView>("expected");
        const QString needs_game = QStringLiteral("Needs Vintage Story (the base game).");

        // A modpack entry: the first row that holds decides.
        QTest::newRow("no game wins over a recorded version")
            << without_game(pack("2.3.0", "2.4.0", 3)) << view(needs_game, GET_GAME, RECHECK);
        // Even with nothing installed the missing game decides, and Install is not offered.
        QTest::newRow("no game, nothing installed")
            << without_game(pack(std::nullopt)) << view(needs_game, GET_GAME, RECHECK);
        // The mod count is not adapted to the number here, unlike the line on missing mods, which
        // does change between "1 mod" and "2 mods".
        QTest::newRow("not installed, one mod: no singular")
            << pack(std::nullopt, "1.0.0", 1) << view(u"Not installed \u00b7 1 mods"_qs, INSTALL);
        QTest::newRow("not installed, no manifest") << pack(std::nullopt) << view("Not installed", INSTALL);
        // Parts are compared as numbers: 10 is greater than 2, so 1.10.0 is the newer one.
        // Compared as text, "1.10.0" would sort before "1.2.0" and the update would go unnoticed.
        QTest::newRow("1.2.0 to 1.10.0 by version order")
            << pack("1.2.0", "1.10.0", 4) << view(u"Update available: v1.2.0 \u2192 v1.10.0"_qs, UPDATE, PLAY);
        // The status names the installed version, not the manifest's, and no way back to the older
        // one is offered.
        QTest::newRow("installed newer than the manifest")
            << pack("1.3.0", "1.2.0", 2) << view(u"Up to date \u00b7 v1.3.0 \u00b7 2 mods"_qs, PLAY);
        // The missing third part counts as 0, so there is no update. The status keeps the recorded
        // spelling, "v1.2".
        QTest::newRow("1.2 equals 1.2.0 by version order")
            << pack("1.2", "1.2.0", 1) << view(u"Up to date \u00b7 v1.2 \u00b7 1 mods"_qs, PLAY);
        QTest::newRow("a word orders below every version")
            << pack("nightly", "0.0.1", 1) << view(u"Update available: vnightly \u2192 v0.0.1"_qs, UPDATE, PLAY);
        // With no version to compare against, the card neither claims to be up to date nor offers
        // an update, but the installed pack can still be played.
        QTest::newRow("recorded, manifest fetch failed")
            << pack("2.3.0") << view(u"v2.3.0 \u00b7 offline, couldn't check updates"_qs, PLAY);
        // The same facts as in the row above but for the running load, so the missing manifest
        // reads as "not yet" and not as "failed".
        QTest::newRow("recorded, the first load still fetching")
            << during_first_load(pack("2.3.0")) << view(u"v2.3.0 \u00b7 checking for updates\u2026"_qs, PLAY);
        QTest::newRow("a manifest fetched during the first load decides")
            << during_first_load(pack("2.3.0", "2.4.0", 1))
            << view(u"Update available: v2.3.0 \u2192 v2.4.0"_qs, UPDATE, PLAY);
        // Game present, version recorded, newer manifest at hand: everything that would give
        // Update and Play, and still no button is expected.
        CardFacts unconfigured = pack("2.3.0", "2.4.0", 1);
        unconfigured.pack_configured = false;
        QTest::newRow("no manifest configured for the pack")
            << unconfigured << view("This pack can't be installed by this launcher.");

        // The last sync of the pack left mods missing.
        const app::ModFailures two{{QStringLiteral("A <b>bold</b> mod"), QStringLiteral("gone")},
                                   {QStringLiteral("B"), QStringLiteral("HTTP 410")}};
        // Nothing is recorded as installed, yet Play is offered, because the incomplete sync
        // counts as an installed 2.3.0. Update is offered although the manifest has the same
        // version, so that the missing mods can be tried again.
        QTest::newRow("first install left one mod missing")
            << pack_left_missing(std::nullopt, "2.3.0", ONE_MISSING, "2.3.0")
            << view(u"v2.3.0 \u00b7 last sync left 1 mod missing"_qs, UPDATE, PLAY, ONE_MISSING);
        // The status takes the synced version 2.3.0 and not the recorded 2.2.0, and the word turns
        // plural.
        QTest::newRow("two missing, earlier version recorded")
            << pack_left_missing("2.2.0", "2.3.0", two, "2.3.0")
            << view(u"v2.3.0 \u00b7 last sync left 2 mods missing"_qs, UPDATE, PLAY, two);
        // If the status were built by chained arg() calls, the count would also land inside the
        // version: "v%2" would become "v1". The version has to come through untouched.
        QTest::newRow("mods missing, a version that looks like a placeholder")
            << pack_left_missing(std::nullopt, "%2", ONE_MISSING, std::nullopt)
            << view(u"v%2 \u00b7 last sync left 1 mod missing"_qs, UPDATE, PLAY, ONE_MISSING);
        // The missing mods take precedence over the missing manifest, so the line does not mention
        // being offline.
        QTest::newRow("mods missing, offline")
            << pack_left_missing(std::nullopt, "2.3.0", ONE_MISSING, std::nullopt)
            << view(u"v2.3.0 \u00b7 last sync left 1 mod missing"_qs, UPDATE, PLAY, ONE_MISSING);
        // The newer version takes over the status line, counted from the synced 2.3.0, while the
        // failures stay in the view.
        QTest::newRow("mods missing, a newer pack version")
            << pack_left_missing(std::nullopt, "2.3.0", ONE_MISSING, "2.4.0")
            << view(u"Update available: v2.3.0 \u2192 v2.4.0"_qs, UPDATE, PLAY, ONE_MISSING);
        // The failures are dropped from the view here, not just from the status text.
        QTest::newRow("mods missing, no game still wins")
            << without_game(pack_left_missing(std::nullopt, "2.3.0", ONE_MISSING, "2.3.0"))
            << view(needs_game, GET_GAME, RECHECK);

        // A download entry: whether the service offers an update is its own rule.
        QTest::newRow("no record") << download(std::nullopt, "1.1") << view("Not installed", INSTALL);
        // Here the flag is set, and the status shows both versions as they stand.
        QTest::newRow("catalog offers another version")
            << download("1.0", "1.1", true) << view(u"Update available: v1.0 \u2192 v1.1"_qs, UPDATE, PLAY);
        QTest::newRow("same version") << download("1.1", "1.1") << view(u"Installed \u00b7 v1.1"_qs, PLAY);
        QTest::newRow("empty catalog version") << download("1.0", "") << view(u"Installed \u00b7 v1.0"_qs, PLAY);
        // With no version to show, the separating dot goes as well. The next row has the same
        // empty record, but its update line keeps the "v".
        QTest::newRow("both versions empty") << download("", "") << view("Installed", PLAY);
        QTest::newRow("recorded version empty, keeps its bare v")
            << download("", "1.0.0", true) << view(u"Update available: v \u2192 v1.0.0"_qs, UPDATE, PLAY);

        // The local state could not be read.
        CardFacts unreadable = pack("2.3.0");
        // Re-check is the primary button in this state, whereas with the game missing it is the
        // secondary one beside Get Vintage Story.
        unreadable.unreadable = QStringLiteral("JsonError: the pack-state file is damaged");
        QTest::newRow("state unreadable")
            << unreadable << view("Couldn't check this game: JsonError: the pack-state file is damaged", RECHECK);

        // While a job runs: Cancel alone, the buttons of the state kept for afterwards.
        const CardFacts missing = pack_left_missing(std::nullopt, "2.3.0", ONE_MISSING, "2.3.0");
        // The view of the same facts without a job. The next row expects exactly this with a job
        // added.
        const CardView missing_view = view(u"v2.3.0 \u00b7 last sync left 1 mod missing"_qs, UPDATE, PLAY, ONE_MISSING);
        // Until the first report, the status and the list of missing mods stay as they were before
        // the job.
        QTest::newRow("job started, nothing reported yet") << with_job(missing, {}) << busy(missing_view);
        // JobState is filled by position: cancel asked for, something reported, done, total, text.
        // Once a report is there, its text takes the status line and the old failures leave the
        // view.
        QTest::newRow("job reported") << with_job(missing, {false, true, 5, 12, "Downloading: Carry On"})
                                      << busy(view("Downloading: Carry On", UPDATE, PLAY),
                                              {true, "Downloading: Carry On", 5, 12});
        const QString big = QStringLiteral("Downloading\u2026 5120 MB");
        // 5 << 30 is 5368709120, beyond the 2147483647 a 32-bit int can hold, so the counts have
        // to stay 64 bits wide all the way. The text fits the number: 5 GiB is 5 * 1024 = 5120 MB.
        QTest::newRow("job of a download, 5 of 6 GiB")
            << with_job(download("1.0", "1.1", true), {false, true, qint64(5) << 30, qint64(6) << 30, big})
            << busy(view(big, UPDATE, PLAY), {true, big, qint64(5) << 30, qint64(6) << 30});
        const QString cancelling = QStringLiteral("Cancelling\u2026");
        // After a cancel the last report no longer counts: the text and the 5 of 12 are gone, and
        // Cancel is switched off so it cannot be pressed twice.
        QTest::newRow("cancel asked for") << with_job(missing, {true, true, 5, 12, "Downloading: Carry On"})
                                          << busy(view(cancelling, UPDATE, PLAY), {false, cancelling});
        // The same outcome with nothing reported, so the cancel does not depend on an earlier
        // report.
        QTest::newRow("cancel asked for before any report")
            << with_job(download(std::nullopt, "1.1"), {true, false, -1, 0, ""})
            << busy(view(cancelling, INSTALL), {false, cancelling});

        // A job has just ended: the buttons of the new state, the job's outcome on the status line.
        const app::ModFailures two_failed{{QStringLiteral("Carry On"), QStringLiteral("HTTP 404")},
                                          {QStringLiteral("Prospector Info"), QStringLiteral("No release")}};
        // The job's own text replaces "last sync left 2 mods missing", which these facts would
        // give without it. The buttons and the failures are still shown.
        QTest::newRow("sync returned with mods failed")
            << ended(pack_left_missing(std::nullopt, "2.3.0", two_failed, "2.3.0"),
                     {false, "Updated 3 mod(s). 2 failed.", two_failed})
            << view("Updated 3 mod(s). 2 failed.", UPDATE, PLAY, two_failed);
        QTest::newRow("sync returned complete")
            << ended(pack("2.3.0", "2.3.0", 12), {false, "Already up to date."}) << view("Already up to date.", PLAY);
        // An error's text gets "Failed: " in front, and the buttons are those of the unchanged
        // state, so Install can be pressed again.
        QTest::newRow("download raised") << ended(download(std::nullopt, "1.1"),
                                                  {true, "HttpStatusError: HTTP 503 from 127.0.0.1:9"})
                                         << view("Failed: HttpStatusError: HTTP 503 from 127.0.0.1:9", INSTALL);
        // An error that follows the player's own cancel is no failure: its text is dropped for a
        // plain "Cancelled."
        QTest::newRow("raised after the player cancelled")
            << ended(download("1.0", "1.1", true), {true, "Cancelled: the download was cancelled", {}, true})
            << view("Cancelled.", UPDATE, PLAY);
        // The job got to its end before the cancel took hold, so the result counts and the cancel
        // is not mentioned.
        QTest::newRow("returned although a cancel was asked for")
            << ended(download("1.1", "1.1"), {false, "Installed.", {}, true}) << view("Installed.", PLAY);
        // Only the status line goes to the job. The button still comes from the unreadable state.
        QTest::newRow("ended while the state is unreadable")
            << ended(unreadable, {false, "Installed."}) << view("Installed.", RECHECK);
    }
    void card_view() {
        QFETCH(CardFacts, facts);
        QFETCH(CardView, expected);
        const CardView shown = app::card_view(facts);
        // Compared as text first, since a failure here ends the test with two readable lines. The
        // comparison of the views themselves then covers anything the text might leave out.
        QCOMPARE(described(shown), described(expected));
        QVERIFY(shown == expected);
    }

    void sync_summary_data() {
        QTest::addColumn<int>("installed");
        QTest::addColumn<int>("failed");
        QTest::addColumn<QString>("summary");
        QTest::newRow("three written, two failed") << 3 << 2 << "Updated 3 mod(s). 2 failed.";
        QTest::newRow("one written: (s) stays") << 1 << 0 << "Updated 1 mod(s).";
        QTest::newRow("nothing to do") << 0 << 0 << "Already up to date.";
        // The first sentence goes by the mods written alone, so it reads "Already up to date."
        // even though one failed. The failures are a sentence of their own, left out when there
        // are none.
        QTest::newRow("nothing written, one failed") << 0 << 1 << "Already up to date. 1 failed.";
    }
    void sync_summary() {
        QFETCH(int, installed);
        QFETCH(int, failed);
        QFETCH(QString, summary);
        // Only the number of entries matters for the text, so the names are made up from the
        // counter.
        downloader::DownloadResult result;
        for (int i = 0; i < installed; ++i)
            result.installed.push_back(QStringLiteral("mod%1").arg(i));
        for (int i = 0; i < failed; ++i)
            result.failed.emplace_back(QStringLiteral("Mod %1").arg(i), QStringLiteral("HTTP 404"));
        // Compares the failure list along with the text: the failures have to be handed on as they
        // came, not just counted.
        QCOMPARE(app::sync_summary(result), app::JobOutcome(summary, result.failed));
    }

    // What a card reads from the local files, as odd as another launcher or a player may leave them, and how
    // the result sits on the card.
    void card_reads_the_local_files_data() {
        QTest::addColumn<bool>("modpack");          // the entry: the pack, or a download game
        QTest::addColumn<bool>("game");             // the base game is installed
        QTest::addColumn<QByteArray>("pack_state"); // the pack-state file; empty: none
        QTest::addColumn<QString>("pack");          // the manifest's version; empty: its fetch failed
        QTest::addColumn<QByteArray>("record");     // the download's library record as JSON text; empty: none
        QTest::addColumn<QString>("catalog");       // the download's catalog version
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("primary");
        QTest::addColumn<QString>("secondary");
        QTest::newRow("pack: no game") << true << false << QByteArray(R"({"packVersion": "2.3.0"})") << "2.4.0"
                                       << QByteArray() << ""
                                       << "Needs Vintage Story (the base game)."
                                       << "Get Vintage Story"
                                       << "Re-check";
        QTest::newRow("pack: not installed") << true << true << QByteArray() << "1.0.0" << QByteArray() << ""
                                             << "Not installed \u00b7 3 mods"
                                             << "Install"
                                             << "";
        QTest::newRow("pack: recorded, update offered")
            << true << true << QByteArray(R"({"packVersion": "2.3.0"})") << "2.4.0" << QByteArray() << ""
            << "Update available: v2.3.0 \u2192 v2.4.0"
            << "Update"
            << "Play";
        // The list of missing mods is a text here and not a list, so the sync record is
        // disregarded and packVersion 2.2.0 decides. Taken at its word, it would have made the
        // card speak of the last sync of v2.3.0.
        QTest::newRow("pack: damaged sync record, as an older launcher reads it")
            << true << true
            << QByteArray(R"({"packVersion": "2.2.0", "lastSyncVersion": "2.3.0", "lastSyncMissing": "x"})") << "2.3.0"
            << QByteArray() << ""
            << "Update available: v2.2.0 \u2192 v2.3.0"
            << "Update"
            << "Play";
        QTest::newRow("pack: up to date")
            << true << true << QByteArray(R"({"packVersion": "2.3.0"})") << "2.3.0" << QByteArray() << ""
            << "Up to date \u00b7 v2.3.0 \u00b7 3 mods"
            << "Play"
            << "";
        QTest::newRow("download: no record") << false << true << QByteArray() << "" << QByteArray() << "1.1"
                                             << "Not installed"
                                             << "Install"
                                             << "";
        QTest::newRow("download: catalog offers another version")
            << false << true << QByteArray() << "" << text(Json{{"version", "1.0"}}) << "1.1"
            << "Update available: v1.0 \u2192 v1.1"
            << "Update"
            << "Play";
        // For a download, a version that differs is an update, even a lower one. A pack goes by
        // version order instead, where 1.3.0 over a manifest of 1.2.0 is up to date.
        QTest::newRow("download: lower catalog version counts too")
            << false << true << QByteArray() << "" << text(Json{{"version", "1.10"}}) << "1.2"
            << "Update available: v1.10 \u2192 v1.2"
            << "Update"
            << "Play";
        // The record has no fields but the path the test adds, and that program exists, so the
        // game counts as installed with an empty version.
        QTest::newRow("download: recorded version missing")
            << false << true << QByteArray() << "" << text(Json::object()) << "1.1"
            << "Update available: v \u2192 v1.1"
            << "Update"
            << "Play";
        // The number 3 is not taken for the text "3". If it were, it would equal the catalog's
        // version and no update would be offered.
        QTest::newRow("download: recorded version not a text")
            << false << true << QByteArray() << "" << text(Json{{"version", 3}}) << "3"
            << "Update available: v \u2192 v3"
            << "Update"
            << "Play";
        // The unusable version counts as empty, and with an empty catalog version there is nothing
        // to offer.
        QTest::newRow("download: recorded version not a text, no catalog version")
            << false << true << QByteArray() << "" << text(Json{{"version", Json::array({1, 2})}}) << ""
            << "Installed"
            << "Play"
            << "";
        // "gone" is a mark that the test swaps for a path where no file lies. The versions are
        // equal, so only the missing program can turn the card to "Not installed".
        QTest::newRow("download: executable gone")
            << false << true << QByteArray() << "" << text(Json{{"version", "1.1"}, {"exe", "gone"}}) << "1.1"
            << "Not installed"
            << "Install"
            << "";
    }
    void card_reads_the_local_files() {
        QFETCH(bool, modpack);
        QFETCH(bool, game);
        QFETCH(QByteArray, pack_state);
        QFETCH(QString, pack);
        QFETCH(QByteArray, record);
        QFETCH(QString, catalog);
        QFETCH(QString, status);
        QFETCH(QString, primary);
        QFETCH(QString, secondary);
        // From here to show_one() the local files are laid out. They have to be complete by then,
        // because the card is read right after it.
        if (game)
            testing::DemoCommunity::install_standin_game(env->appdata());
        if (!pack_state.isEmpty())
            testing::write_all(pack_state_path(), pack_state);
        std::optional<manifest::Manifest> manifest;
        // The three mods are the "3 mods" of the expected status lines. An empty version leaves
        // the manifest out.
        if (!pack.isEmpty())
            manifest = pack_manifest(pack, 3);
        if (!record.isEmpty()) {
            Json entry = Json::parse(record.toStdString());
            write_program(game_exe_path(), testing::DemoCommunity::game_script(QStringLiteral("Lanternfall")), true);
            // The program is written for every row with a record, and the record points to it
            // unless the row is marked "gone". So a missing file comes from the row, not from the
            // setup.
            entry["exe"] = json::sstr(
                entry.value("exe", "") == "gone" ? env->root() + QStringLiteral("/nothing-here.exe") : game_exe_path());
            // Replaces the whole library file by this one record, under the slug that
            // download_entry() uses.
            json::write_file(library::detail::library_path(), Json{{"lanternfall", entry}});
        }
        GameCard *card = show_one(modpack ? pack_entry() : download_entry(catalog), manifest);
        QVERIFY(card);
        QCOMPARE(card->status->text(), status);
        // isHidden() asks for the button's own flag, so the answer does not depend on whether the
        // window has been shown.
        QVERIFY(!card->btn_primary->isHidden());
        QVERIFY(card->btn_primary->isEnabled());
        QCOMPARE(card->btn_primary->text(), primary);
        // Rows without a second button expect an empty text here.
        QCOMPARE(secondary_of(card), secondary);
        QVERIFY(card->bar->isHidden());
        // Comes last because it shows the window.
        QVERIFY(buttons_fit(card));
    }

    // The mods a sync left missing, named on the card: as written, never as markup, in the tooltip and behind
    // Details; Play then says so, and names nothing.
    void card_names_the_mods_left_missing() {
        testing::DemoCommunity::install_standin_game(env->appdata());
        // Two failures, one with markup in its name. The synced version equals the manifest's
        // 2.3.0, so the line on missing mods is shown and not an update.
        testing::write_all(
            pack_state_path(),
            R"({"packVersion": "2.2.0", "lastSyncVersion": "2.3.0", "lastSyncMissing": )"
            R"([{"name": "A <b>bold</b> mod", "reason": "gone"}, {"name": "B", "reason": "HTTP 410"}]})");
        GameCard *card = show_one(pack_entry(), pack_manifest(QStringLiteral("2.3.0"), 12));
        QVERIFY(card);
        QCOMPARE(card->status->text(), QStringLiteral("v2.3.0 \u00b7 last sync left 2 mods missing"));
        QVERIFY(buttons_fit(card));
        QVERIFY(card->btn_details && card->btn_details->isVisible());
        const QStringList named{QStringLiteral("A <b>bold</b> mod: gone"), QStringLiteral("B: HTTP 410")};
        // The tooltip can be read as rich text, so the names must stand there in escaped form. The
        // box below is set to plain text and must hold them unescaped.
        for (const QString &line : named)
            QVERIFY2(card->status->toolTip().contains(line.toHtmlEscaped()), qPrintable(card->status->toolTip()));
        QVERIFY(!card->btn_details->accessibleName().isEmpty());
        card->btn_details->click();
        // The box is looked up as a child of the window, which is also why it is closed again at
        // the end of this part.
        auto *box = window->findChild<QMessageBox *>();
        QVERIFY(box);
        QCOMPARE(box->windowModality(), Qt::WindowModal);
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QVERIFY(box->isVisible()); // opened, not run in a loop of its own: the test got here
        for (const QString &line : named)
            QVERIFY2(box->text().contains(line), qPrintable(box->text()));
        box->close();

        QCOMPARE(secondary_of(card), QStringLiteral("Play"));
        card->btn_secondary->click();
        QCOMPARE(card->status->text(), QStringLiteral("Launched. Have fun!"));
        QVERIFY(card->status->toolTip().isEmpty());
        QVERIFY(!card->btn_details->isVisible());
    }

    // The Details link sits on the status's first line, however many lines the status takes.
    void details_link_lines_up_with_the_status_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("tall"); // more lines than the status line's least height holds
        QTest::newRow("one line") << "Updated 3 mod(s). 1 failed." << false;
        QTest::newRow("two lines") << "Updated 3 mod(s) of Ember Hollow. 1 failed." << false;
        // Long enough to wrap beyond the least height of the status, which is where a link centred
        // on the whole text would drift away from its first line.
        QTest::newRow("several lines")
            << "Updated 3 mod(s) of Ember Hollow, the pack that this community plays together on its server. 2 failed."
            << true;
    }
    void details_link_lines_up_with_the_status() {
        QFETCH(QString, status);
        QFETCH(bool, tall);
        GameCard *card = show_one(pack_entry(), std::nullopt);
        QVERIFY(card);
        // Status and failures are set by hand, so the text's length can be chosen freely without
        // running a sync.
        card->set_status(status);
        card->show_failures({{QStringLiteral("Carry On"), QStringLiteral("Mod DB returned status 404")}});
        window->show();
        // The first row of the widget's area, in the card's picture, that holds more than the background.
        const auto first_ink = [card](const QImage &image, QWidget *widget) {
            // The top left pixel of the area is taken as background, so the text must not reach
            // into that corner. Measuring what is drawn, not the widget's position, takes margins
            // and alignment inside the widget into account.
            const QRect area(widget->mapTo(card, QPoint(0, 0)), widget->size());
            const QRgb background = image.pixel(area.topLeft());
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    if (image.pixel(x, y) != background)
                        return y;
            // Nothing drawn yet. lined_up() counts this as not lined up, so two empty areas cannot
            // pass as equal.
            return -1;
        };
        // Kept outside the lambda so that the failure message can name the rows last measured.
        int status_top = -1, details_top = -1;
        const auto lined_up = [&] {
            // A fresh picture on each try, since the layout may still settle after the window is
            // shown. One pixel of difference is accepted.
            const QImage image = card->grab().toImage();
            status_top = first_ink(image, card->status);
            details_top = first_ink(image, card->btn_details);
            return status_top >= 0 && details_top >= 0 && qAbs(status_top - details_top) <= 1;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(
            lined_up(),
            qPrintable(QStringLiteral("status text from %1, Details from %2").arg(status_top).arg(details_top)), 2000);
        // Makes sure the row tests what it says: only the tall status may grow beyond the least
        // height.
        QCOMPARE(card->status->height() > card->status->minimumHeight(), tall);
    }

    // What the Details box says, in words a player knows.
    void details_box_names_the_mods_that_failed() {
        GameCard *card = show_one(pack_entry(), std::nullopt);
        QVERIFY(card);
        card->set_status(QStringLiteral("Updated 11 mod(s). 2 failed."));
        card->show_failures(
            {{QStringLiteral("Carry On"), QStringLiteral("Mod DB returned status 404")},
             {QStringLiteral("Prospector Info"), QStringLiteral("No release for game version 1.19.8")}});
        card->btn_details->click();
        auto *box = window->findChild<QMessageBox *>();
        QVERIFY(box);
        // The whole text is compared: the card's title in the heading, a blank line, then one
        // "name: reason" line per mod in the order given.
        QCOMPARE(box->text(), QStringLiteral("These mods of Ember Hollow could not be installed or updated:\n\n"
                                             "Carry On: Mod DB returned status 404\n"
                                             "Prospector Info: No release for game version 1.19.8"));
        box->close();
    }

    void recheck_finds_a_game_installed_meanwhile() {
        // The pack is recorded before there is a game, so the card has an update to offer as soon
        // as the game turns up.
        installer::write_installed_pack_version(QStringLiteral("2.3.0"));
        GameCard *card = show_one(pack_entry(), pack_manifest(QStringLiteral("2.4.0"), 2));
        QCOMPARE(card->status->text(), QStringLiteral("Needs Vintage Story (the base game)."));
        QCOMPARE(card->btn_secondary->text(), QStringLiteral("Re-check"));
        // Pressed once with nothing changed, to show that Re-check looks again and does not simply
        // assume the game is there.
        card->btn_secondary->click();
        QCOMPARE(card->status->text(), QStringLiteral("Needs Vintage Story (the base game)."));

        testing::DemoCommunity::install_standin_game(env->appdata());
        card->btn_secondary->click();
        // The card is updated in place. Had the window built a new one, the pointer used in the
        // next lines would no longer be the card on show.
        QCOMPARE(window->cards().front(), card);
        QCOMPARE(card->status->text(), QStringLiteral("Update available: v2.3.0 \u2192 v2.4.0"));
        QCOMPARE(card->btn_primary->text(), QStringLiteral("Update"));
        QCOMPARE(secondary_of(card), QStringLiteral("Play"));
    }

    void get_vintage_story_opens_the_store_page() {
        // Links with https go to open_url, found by its name, and no browser is started.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open_url");
        // A failing QCOMPARE returns from the test at once, so the handler is removed by a guard
        // and not by a last line that might be skipped.
        const auto restore = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); });
        GameCard *card = show_one(pack_entry(), std::nullopt);
        const QString before = card->status->text();
        card->btn_primary->click();
        QCOMPARE(opened, QList<QUrl>{QUrl(installer::OFFICIAL_DOWNLOAD_URL)});
        // Opening the page changes nothing on the card, so the button can be pressed again.
        QCOMPARE(card->status->text(), before);
        QVERIFY(card->btn_primary->isEnabled());
    }

    void pack_without_configured_manifest_offers_nothing() {
        testing::DemoCommunity::install_standin_game(env->appdata());
        // Only the last entry has a manifest. The first is a pack whose slug has no manifest
        // configured, and it must not affect its neighbours or the count of three in the head
        // note.
        window->on_catalog(
            {pack_entry(QStringLiteral("winter-pack")), download_entry(QStringLiteral("1.0")), pack_entry()},
            {{QStringLiteral("ember-hollow"), pack_manifest(QStringLiteral("1.0.0"), 2)}}, true);
        const auto cards = window->cards();
        // Checked before the cards are read by index.
        QCOMPARE(cards.size(), std::size_t(3));
        QCOMPARE(cards[0]->status->text(), QStringLiteral("This pack can't be installed by this launcher."));
        QVERIFY(cards[0]->btn_primary->isHidden());
        QVERIFY(cards[0]->btn_secondary->isHidden());
        QCOMPARE(cards[1]->status->text(), QStringLiteral("Not installed"));
        QCOMPARE(cards[2]->status->text(), QStringLiteral("Not installed \u00b7 2 mods"));
        QVERIFY(!cards[2]->btn_primary->isHidden());
        QCOMPARE(window->head_note->text(), QStringLiteral("3 games  \u00b7  offline \u2014 showing cached library"));
    }

    void play_data() {
        QTest::addColumn<bool>("runnable");
        QTest::newRow("game starts") << true;
        QTest::newRow("game cannot start") << false;
    }
    void play() {
        QFETCH(bool, runnable);
        // Not a program and not executable, so no system starts it.
        write_program(game_exe_path(),
                      runnable ? testing::DemoCommunity::game_script(QStringLiteral("Lanternfall")) : "not a program",
                      runnable);
        // Recorded 1.0 against 1.1 in the catalog makes Update the primary button and Play the
        // secondary one. The file exists in both rows, so the card counts the game as installed
        // and only the start can fail.
        library::set_installed(QStringLiteral("lanternfall"), QStringLiteral("1.0"), game_exe_path());
        GameCard *card = show_one(download_entry(QStringLiteral("1.1")), std::nullopt);
        QCOMPARE(card->btn_secondary->text(), QStringLiteral("Play"));
        // Kept to show that a failed start leaves the status line alone.
        const QString before = card->status->text();
        card->btn_secondary->click();
        auto *box = window->findChild<QMessageBox *>();
        if (runnable) {
            QVERIFY(!box);
            QCOMPARE(card->status->text(), QStringLiteral("Launched. Have fun!"));
        } else {
            QVERIFY(box);
            // Accepts either kind of modality, as long as the box holds the player's attention.
            QVERIFY(box->isModal() || box->windowModality() != Qt::NonModal);
            QCOMPARE(box->windowTitle(), config::APP_NAME);
            QVERIFY2(box->text().startsWith(QStringLiteral("Cannot start ")), qPrintable(box->text()));
            // The error's type name is for the program and must not reach the player.
            QVERIFY(!box->text().contains(QStringLiteral("ProcessStartError")));
            QCOMPARE(card->status->text(), before);
            box->close();
        }
        // Play changes no button.
        QCOMPARE(card->btn_primary->text(), QStringLiteral("Update"));
        // Checked for both outcomes: after a start and after a failed one, the same buttons are
        // there to press.
        QVERIFY(card->btn_primary->isEnabled());
        QCOMPARE(secondary_of(card), QStringLiteral("Play"));
    }

    void play_of_a_pack_without_the_game() {
        testing::DemoCommunity::install_standin_game(env->appdata());
        // The same version as in the manifest, so the pack is up to date and Play is the primary
        // button.
        installer::write_installed_pack_version(QStringLiteral("1.0.0"));
        GameCard *card = show_one(pack_entry(), pack_manifest(QStringLiteral("1.0.0"), 1));
        QCOMPARE(card->btn_primary->text(), QStringLiteral("Play"));
        // Removed after the card was drawn, so the card still offers Play. The game's absence has
        // to be noticed when the button is pressed.
        QVERIFY(QFile::remove(env->appdata() + QStringLiteral("/Vintagestory/Vintagestory.exe")));
        card->btn_primary->click();
        auto *box = window->findChild<QMessageBox *>();
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("Vintage Story is not installed."));
        box->close();
    }

    void worker_reports_once_after_its_progress_data() {
        QTest::addColumn<int>("outcome"); // 0 returns, 1 raises our error, 2 raises a foreign one, 3 anything
        QTest::addColumn<QString>("text");
        QTest::newRow("returns") << 0 << "Installed.";
        QTest::newRow("raises RuntimeError") << 1 << "RuntimeError: Downloaded archive contains no runnable .exe.";
        QTest::newRow("raises a standard error") << 2 << "Error: stoi";
        QTest::newRow("raises something else") << 3 << "Error: the job stopped with an unknown error";
    }
    void worker_reports_once_after_its_progress() {
        QFETCH(int, outcome);
        QFETCH(QString, text);
        // The function runs on the worker's thread. It reports twice, first with the total unknown
        // and then with counts beyond 32 bits, and ends in the way the row asks for.
        app::ActionWorker worker([outcome](const services::ProgressFn &progress) -> QString {
            progress(-1, 0, QStringLiteral("Connecting\u2026"));
            progress(qint64(5) << 30, qint64(6) << 30, QStringLiteral("Downloading\u2026 5120 MB"));
            if (outcome == 1)
                throw RuntimeError(QStringLiteral("Downloaded archive contains no runnable .exe."));
            if (outcome == 2)
                throw std::invalid_argument("stoi");
            // An int is no std::exception, so only a handler for everything can catch it. Left
            // uncaught, it would end the whole test program.
            if (outcome == 3)
                throw 42;
            return QStringLiteral("Installed.");
        });
        QStringList order;
        // With the test object as context, a signal sent from the worker's thread is queued to the
        // test's thread. So the list is written from one thread only and needs no lock.
        connect(&worker, &app::ActionWorker::progressed, this, [&order](qint64 done, qint64 total, const QString &t) {
            order << QStringLiteral("%1/%2 %3").arg(done).arg(total).arg(t);
        });
        connect(&worker, &app::ActionWorker::finished_ok, this, [&order](const QString &t) { order << "ok " + t; });
        connect(&worker, &app::ActionWorker::failed, this, [&order](const QString &t) { order << "failed " + t; });
        worker.start();
        // The thread is over after this, but its queued signals are delivered only when this
        // thread handles events, which the next line does while it waits.
        QVERIFY(worker.wait(10000));
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 3, 5000);
        // Three entries are two reports and one end. The short extra wait gives a wrongly sent
        // fourth one the chance to arrive and spoil the comparison.
        QTest::qWait(20);
        // 5 << 30 and 6 << 30 written out. The order counts too: the end must come after both
        // reports, and be either "ok" or "failed".
        QCOMPARE(order, (QStringList{QStringLiteral("-1/0 Connecting\u2026"),
                                     QStringLiteral("5368709120/6442450944 Downloading\u2026 5120 MB"),
                                     (outcome == 0 ? QStringLiteral("ok ") : QStringLiteral("failed ")) + text}));
    }
};

// Makes the application object that widgets need and runs the slots of the class. The include
// after it brings in the generated code for a Q_OBJECT class that is declared in a source file.
QTEST_MAIN(TestCards)
#include "tst_cards.moc"
