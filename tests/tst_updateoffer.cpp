#include "app/card.h"
#include "app/window.h"

#include "loopbackserver.h"
#include "modules/config.h"
#include "modules/selfupdate.h"
#include "modules/version.h"
#include "platform/jsonfile.h"
#include "services/launcherupdate.h"
#include "testenv.h"
#include "zipfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMutex>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <map>
#include <memory>

using namespace thornmere;
using app::MainWindow;
using json::Json;
using testing::read_all;
using testing::Reply;
using testing::write_all;

namespace {

QString exe_name() { return QStringLiteral("ThornmereLauncher") + (testing::program_start() == "MZ" ? ".exe" : ""); }

// No load or check runs, and none of the window's workers is left.
bool idle(const MainWindow &window) { return window.btn_refresh->isEnabled() && window.workers().empty(); }

// isHidden() asks about the banner's own state. isVisible() would be false as long as the window
// itself is not shown, and one test here never shows it.
bool offered(const MainWindow &window) { return !window.update_banner->isHidden(); }

} // namespace

class TestUpdateOffer : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::TestEnv> env;
    std::unique_ptr<testing::LoopbackServer> server;
    QString program; // the portable copy the window's update replaces
    // Guards served, which the test changes while the server's handler may be reading it.
    QMutex mutex;
    std::map<QString, Reply> served;

    // A second call for the same path replaces the first reply, which is how a test publishes a
    // newer version between two refreshes.
    void serve(const QString &path, const Reply &reply) {
        QMutexLocker lock(&mutex);
        served[path] = reply;
    }

    // The top folder reads 9.0.0 whatever version publish() announces. The program's entry carries
    // the Unix mode of a regular executable file, 0100755.
    QByteArray package_bytes() {
        return testing::zip_bytes(
            {{"ThornmereLauncher-9.0.0/" + exe_name().toUtf8(), testing::standin_launcher("ok new"), 0100755},
             {"ThornmereLauncher-9.0.0/assets/look.txt", "new look"},
             // Past the download's pieces of 256 KiB, so a stalled one shows progress first.
             {"ThornmereLauncher-9.0.0/assets/music.ogg", testing::pattern_bytes(0, 600000), 0, false, true}});
    }

    // The update file naming `version`, its portable package served as `package` says of it.
    void publish(const QString &version, const Reply &package, const QByteArray &bytes, bool lie = false) {
        // With lie set, the digest covers the bytes plus one extra "x": the stated size stays
        // right and the SHA-256 alone disagrees with the package.
        const QByteArray digest =
            QCryptographicHash::hash(lie ? bytes + "x" : bytes, QCryptographicHash::Sha256).toHex();
        // The package's url is relative, so it is looked up beside the update file; that is why
        // the package is served from /launcher/ too.
        serve(
            "/launcher/launcher-update.json",
            Reply::json(Json{
                {"version", version.toStdString()},
                {"changes", "Faster downloads.\nA fix for long paths."},
                {"packages",
                 {{"portable", {{"url", "package.zip"}, {"size", bytes.size()}, {"sha256", digest.toStdString()}}}}}}));
        serve("/launcher/package.zip", package);
    }

    // The plain case, in which the size and digest describe exactly the bytes that are served.
    void publish(const QString &version) {
        const QByteArray bytes = package_bytes();
        publish(version, Reply::text(bytes, 200, "application/zip"), bytes);
    }

    // Points the window at the portable copy under program, since that is the copy whose files the
    // tests look at afterwards. This happens before the event loop turns again, so before the
    // result of the first load is handled.
    std::unique_ptr<MainWindow> start_window() {
        auto window = std::make_unique<MainWindow>();
        window->set_launcher_place({program, exe_name(), std::chrono::milliseconds(20000)});
        return window;
    }

private Q_SLOTS:
    // The server speaks HTTPS with a certificate of the tests' own authority, which has to be
    // trusted before the first request.
    void initTestCase() { testing::trust_test_ca(); }

    void init() {
        env = std::make_unique<testing::TestEnv>();
        server = std::make_unique<testing::LoopbackServer>();
        // The test object lives on from one test function to the next, so replies of the last one
        // are cleared before the handler is installed.
        served.clear();
        serve("/rest/v1/games",
              Reply::json(Json::array(
                  {Json{{"slug", "cinderbrook"},
                        {"title", "Cinderbrook"},
                        {"version", "1.0"},
                        {"download_url", server->url("/games/cinderbrook.zip").toString().toStdString()}}})));
        // Looks the path up at the time of the request, so later calls of serve() take effect at
        // once. A path that was not served gets a 404.
        server->set_fallback([this](const testing::SeenRequest &seen) {
            QMutexLocker lock(&mutex);
            const auto found = served.find(seen.path);
            return found == served.end() ? Reply::text("not here", 404) : found->second;
        });
        auto settings = config::Settings{server->origin(), QStringLiteral("k"), server->origin().mid(8), {}};
        settings.update_url = server->origin() + QStringLiteral("/launcher/launcher-update.json");
        config::set_settings(settings);
        program = env->root() + QStringLiteral("/Launcher");
        // The copy to be replaced: a program that ends in "ok old" and an asset with old text.
        // Reading these two files back tells whether an update took place.
        write_all(program + "/" + exe_name(), testing::standin_launcher("ok old"), testing::FileMode::Executable);
        write_all(program + "/assets/look.txt", "old look");
    }

    void cleanup() {
        // The server goes first, so that no request is answered while the environment is torn
        // down; the settings naming its port go last.
        server.reset();
        env.reset();
        config::set_settings(config::built_in_settings());
    }

    void offered_only_when_newer_data() {
        QTest::addColumn<QString>("published"); // a version, or "broken" / "missing" / "off"
        QTest::addColumn<bool>("shown");
        QTest::newRow("newer") << "9.0.0" << true;
        // Takes the running version from the program itself, so this row needs no change at a
        // release. The fixed rows around it hold as long as that version lies between 0.0.1 and
        // 9.0.0.
        QTest::newRow("the running one") << config::app_version() << false;
        QTest::newRow("older") << "0.0.1" << false;
        QTest::newRow("damaged file") << "broken" << false;
        QTest::newRow("no file") << "missing" << false;
        QTest::newRow("feature off") << "off" << false;
    }
    void offered_only_when_newer() {
        QFETCH(QString, published);
        QFETCH(bool, shown);
        // The words stand for JSON cut off in the middle, for an empty update address, and for a
        // path left unserved, which the handler answers with 404. Anything else is a version to
        // publish.
        if (published == "broken")
            serve("/launcher/launcher-update.json", Reply::text("{\"version\": ", 200, "application/json"));
        else if (published == "off")
            config::set_settings([] {
                // Changes the one field in a copy of the current settings, so the catalog still
                // comes from the test server.
                auto s = config::settings();
                s.update_url.clear();
                return s;
            }());
        else if (published != "missing")
            publish(published);
        auto window = start_window();
        window->show();
        QTRY_VERIFY_WITH_TIMEOUT(idle(*window), 10000);
        // The cards come whatever the update file says, and the header is the library's.
        QCOMPARE(window->cards().size(), std::size_t(1));
        QCOMPARE(window->head_note->text(), QStringLiteral("1 game"));
        QCOMPARE(offered(*window), shown);
        // A hidden banner alone would not show that the check ran. Counting the requests does: one
        // per load, and none when the update address is empty.
        const auto seen_requests = server->requests();
        const int asked = int(std::count_if(seen_requests.begin(), seen_requests.end(), [](const auto &seen) {
            return seen.path == "/launcher/launcher-update.json";
        }));
        QCOMPARE(asked, published == "off" ? 0 : 1);
        if (!shown)
            return;
        QCOMPARE(window->update_banner->objectName(), QStringLiteral("Banner"));
        QCOMPARE(window->update_nudge->objectName(), QStringLiteral("UpdateNudge"));
        QCOMPARE(window->update_nudge->text(),
                 QStringLiteral("Launcher 9.0.0 is available\nFaster downloads.\nA fix for long paths."));
        QVERIFY(window->btn_update->isVisible() && window->btn_update->isEnabled());
        QCOMPARE(window->btn_update->text(), QStringLiteral("Update"));
        QCOMPARE(window->btn_not_now->text(), QStringLiteral("Not now"));
        QVERIFY(!window->btn_update_cancel->isVisible());
    }

    void not_now_keeps_quiet_about_that_version_until_the_next_start() {
        publish("9.0.0");
        {
            auto window = start_window();
            QTRY_VERIFY_WITH_TIMEOUT(idle(*window) && offered(*window), 10000);
            window->btn_not_now->click();
            QVERIFY(!offered(*window));
            // Asks for the same update file again; the version turned down a moment ago must not
            // bring the banner back.
            window->btn_refresh->click();
            QTRY_VERIFY_WITH_TIMEOUT(idle(*window), 10000);
            QVERIFY(!offered(*window));
            // A still newer one is news again.
            publish("9.1.0");
            window->btn_refresh->click();
            QTRY_VERIFY_WITH_TIMEOUT(idle(*window), 10000);
            QVERIFY(offered(*window));
            QVERIFY(window->update_nudge->text().startsWith("Launcher 9.1.0 is available"));
        }
        publish("9.0.0");
        // A second window stands for the next start. It offers 9.0.0 again, so the refusal must
        // last no longer than the window it was given in.
        auto next_start = start_window();
        QTRY_VERIFY_WITH_TIMEOUT(idle(*next_start), 10000);
        QVERIFY(offered(*next_start));
    }

    void update_waits_while_a_job_runs() {
        publish("9.0.0");
        Reply stalled = Reply::text(QByteArray(100000, 'z'), 200, "application/zip");
        // The download stops after 1000 of its 100000 bytes, which keeps the game's job running
        // until the test cancels it.
        stalled.stall_after = 1000;
        serve("/games/cinderbrook.zip", stalled);
        auto window = start_window();
        window->show();
        QTRY_VERIFY_WITH_TIMEOUT(idle(*window) && offered(*window), 10000);
        app::GameCard *card = window->cards().front();
        card->btn_primary->click();
        QVERIFY(window->job_running("cinderbrook"));
        QVERIFY(!window->btn_update->isEnabled());
        // click() on a disabled button does nothing, and this makes sure that no update gets
        // started that way.
        window->btn_update->click();
        QVERIFY(!window->update_running());
        card->btn_cancel->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window->job_running("cinderbrook"), 10000);
        QVERIFY(window->btn_update->isEnabled());
    }

    void update_replaces_the_copy_and_hands_over() {
        publish("9.0.0");
        auto window = start_window();
        window->show();
        // Connected before the click, so that the signal cannot slip by.
        QSignalSpy handed_over(window.get(), &MainWindow::handed_over);
        QTRY_VERIFY_WITH_TIMEOUT(idle(*window) && offered(*window), 10000);
        window->btn_update->click();
        QVERIFY(window->update_running());
        // Checked straight after the click, without a turn of the event loop: the buttons of the
        // offer give way to progress and Cancel at once.
        QVERIFY(!window->btn_update->isVisible() && !window->btn_not_now->isVisible());
        QVERIFY(window->btn_update_cancel->isVisible() && window->update_progress->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(handed_over.count(), 1, 30000);
        QCOMPARE(read_all(program + "/assets/look.txt"), QByteArray("new look"));
        QVERIFY(read_all(program + "/" + exe_name()).endsWith("#standin-launcher: ok new\n"));
        // The log holds a single line, so the new program was started once and with this one
        // argument.
        QCOMPARE(read_all(program + "/standin-launcher.log"), QByteArray("--just-updated\n"));
    }

    void a_failed_or_cancelled_update_leaves_the_copy_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("says");
        QTest::newRow("digest lies") << "lie"
                                     << "Update failed: PackageCheckError: The download package.zip does not match "
                                        "the SHA-256";
        QTest::newRow("cancelled while downloading") << "cancel"
                                                     << "Update cancelled; this launcher stays as it is.";
    }
    void a_failed_or_cancelled_update_leaves_the_copy() {
        QFETCH(QString, how);
        QFETCH(QString, says);
        const QByteArray bytes = package_bytes();
        Reply reply = Reply::text(bytes, 200, "application/zip");
        // Progress shows once a piece of 262144 bytes is in, so half the package has to be more
        // than that. An entry of 600000 bytes kept at full size makes it at least 300000.
        if (how == "cancel")
            reply.stall_after = bytes.size() / 2;
        publish("9.0.0", reply, bytes, how == "lie");
        serve("/games/cinderbrook.zip", Reply::text("not a game", 404));
        auto window = start_window();
        window->show();
        QSignalSpy handed_over(window.get(), &MainWindow::handed_over);
        QTRY_VERIFY_WITH_TIMEOUT(idle(*window) && offered(*window), 10000);
        window->btn_update->click();
        if (how == "cancel") {
            // A maximum of 0 is Qt's busy indicator without a known amount. Waiting for a real
            // maximum and a value above 0 makes sure that the cancel strikes in the middle of the
            // download.
            QTRY_VERIFY_WITH_TIMEOUT(window->update_progress->maximum() > 0 && window->update_progress->value() > 0,
                                     10000);
            // Nothing else starts while the launcher replaces itself.
            app::GameCard *card = window->cards().front();
            card->btn_primary->click();
            QVERIFY(!window->job_running("cinderbrook"));
            QCOMPARE(card->status->text(),
                     QStringLiteral("The launcher is updating itself; this can start once it is done."));
            window->btn_update_cancel->click();
        }
        // Both rows end here, the failed one by itself and the other through Cancel.
        QTRY_VERIFY_WITH_TIMEOUT(!window->update_running(), 30000);
        QVERIFY2(window->update_status->text().startsWith(says), qPrintable(window->update_status->text()));
        QCOMPARE(handed_over.count(), 0);
        // The offer stays with a usable button, so the player can try again.
        QVERIFY(offered(*window) && window->btn_update->isVisible() && window->btn_update->isEnabled());
        // The old asset and the old program must both be in place: a half-replaced copy would fail
        // one of the two checks.
        QCOMPARE(read_all(program + "/assets/look.txt"), QByteArray("old look"));
        QVERIFY(read_all(program + "/" + exe_name()).endsWith("#standin-launcher: ok old\n"));
    }
};

QTEST_MAIN(TestUpdateOffer)
#include "tst_updateoffer.moc"
