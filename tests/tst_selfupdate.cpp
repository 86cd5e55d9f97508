/*
 * Checks the launcher's self-update from the published update file to the started new version:
 * reading the file, deciding whether its version is newer, choosing and checking a package,
 * replacing a portable copy and undoing a replacement that fails. init() gives a test a new
 * environment, an https loopback server and a portable folder, and points the shared settings at
 * that server; cleanup() takes these down again. Replies pass through a map that the tests fill
 * and the server's handler reads under a mutex. The replacement tests compare snapshots of the
 * folder from before and after, so a missing or stray file shows as well as a changed one. A step
 * seam in the update code lets a test break off between two moves, as a kill or a failing disk
 * would.
 */
#include "modules/selfupdate.h"

#include "loopbackserver.h"
#include "modules/config.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "platform/jsonfile.h"
#include "platform/signature.h"
#include "services/launcherupdate.h"
#include "testenv.h"
#include "zipfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QTest>

#include <map>
#include <memory>

// Qt Test stores column values as QVariant, so the Reply column of fetches_over_https_only needs
// this declaration. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(thornmere::testing::Reply)

using namespace thornmere;
using json::Json;
using testing::read_all;
using testing::Reply;
using testing::write_all;

namespace {

// The 32-byte hash becomes 64 lower-case hex digits, the form in which the tests fill
// Package::sha256.
QByteArray sha_of(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

Json package(const std::string &url, qint64 size, const std::string &sha) {
    return Json{{"url", url}, {"size", size}, {"sha256", sha}};
}

// Well formed but the digest of no file used here. It serves the tests that read package
// descriptions without downloading the package.
const std::string SHA(64, 'a');

// A valid update file that tests take as a fresh copy and then change in one place, so that a
// refusal can come from that change alone. The package addresses are relative and get resolved
// against the address of the update file.
Json good_file() {
    return Json{{"version", "0.2.0"},
                {"changes", "Faster downloads.\nA fix for long paths."},
                {"packages",
                 {{"setup", package("ThornmereLauncher-0.2.0-setup.exe", 12345678, SHA)},
                  {"portable", package("ThornmereLauncher-0.2.0-windows-x64.zip", 23456789, SHA)}}}};
}

// The program's file name, as the launcher names itself on this system.
QString exe_name() { return QStringLiteral("ThornmereLauncher") + (testing::program_start() == "MZ" ? ".exe" : ""); }

// Every file under `dir` with its bytes, the update's work folder left out.
std::map<QString, QByteArray> contents(const QString &dir) {
    // The map is sorted by name, so comparing two snapshots with == compares both the set of files
    // and their bytes.
    std::map<QString, QByteArray> files;
    for (const QString &file : testing::tree(dir))
        if (!file.startsWith(QLatin1String(selfupdate::detail::WORK_FOLDER)) && file != "standin-launcher.log")
            files[file] = read_all(QDir(dir).filePath(file));
    return files;
}

// Raised by the step seam: not a std::exception, so nothing on the way catches it, as nothing runs after a kill.
struct Killed {};

} // namespace

// Qt Test calls init() and cleanup() around each data row, not just around each test function, so
// no row sees the files or replies of the row before it.
class TestSelfUpdate : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::TestEnv> env;
    // Its handler uses mutex and served, which are declared further down and so are destroyed
    // earlier. cleanup() therefore has to reset the server rather than leave it to the destructor.
    std::unique_ptr<testing::LoopbackServer> server;
    QString program; // a portable launcher's folder
    // Guards served between the tests, which fill it through serve(), and the server's handler,
    // which looks replies up while requests come in.
    QMutex mutex;
    // Keyed by request path. Serving a path again replaces its reply, and a path that is not in
    // the map is answered with a 404.
    std::map<QString, Reply> served;

    void serve(const QString &path, const Reply &reply) {
        QMutexLocker lock(&mutex);
        served[path] = reply;
    }

    // The running portable copy: its program (a stand-in), its files, and a player's file in its folder.
    void make_portable_copy() {
        write_all(QDir(program).filePath(exe_name()), testing::standin_launcher("ok old"),
                  testing::FileMode::Executable);
        write_all(QDir(program).filePath("assets/look.txt"), "old look");
        // No new package has this file. It shows whether the assets folder was exchanged as a
        // whole or merged with the new one.
        write_all(QDir(program).filePath("assets/gone.txt"), "only the old version has this");
        write_all(QDir(program).filePath("modpack.json"), "{\"old\": true}");
        // No package names this file, so it has to survive a replacement as well as a rollback.
        write_all(QDir(program).filePath("my notes.txt"), "the player's own file");
    }

    // Builds a zip with one top folder and four names directly below it: the program, assets,
    // modpack.json and plugins. The portable copy already has the first three, while plugins is
    // new. The tests that stop an update at a numbered step count on these four names. 0100755 is
    // the Unix mode of a regular file that its owner may write and everyone may run.
    QByteArray new_package(const QByteArray &behaviour) {
        return testing::zip_bytes(
            {{"ThornmereLauncher-0.2.0/" + exe_name().toUtf8(), testing::standin_launcher(behaviour), 0100755},
             {"ThornmereLauncher-0.2.0/assets/look.txt", "new look"},
             {"ThornmereLauncher-0.2.0/modpack.json", "{\"new\": true}"},
             {"ThornmereLauncher-0.2.0/plugins/tls.dll", "new plugin"}});
    }

    // The time limit is how long the new program has to show its window before the update is taken
    // back. Twenty seconds leaves room for a slow machine; the rollback test passes one second so
    // that its hanging program does not hold up the run.
    selfupdate::Replacement replacement(std::chrono::milliseconds within = std::chrono::milliseconds(20000)) {
        return {program, exe_name(), within, {}};
    }

private Q_SLOTS:
    // Runs once, ahead of the first init(), because the https connections the tests make need a
    // certificate authority that this process accepts.
    void initTestCase() { testing::trust_test_ca(); }

    // The order matters: the folder lies under the environment's root, and the update address
    // needs the origin of a server that already exists.
    void init() {
        env = std::make_unique<testing::TestEnv>();
        server = std::make_unique<testing::LoopbackServer>();
        // Needs no lock, since the new server gets the handler that reads this map in the next
        // statement.
        served.clear();
        // The map is searched when a request arrives, not now, so a test can still call serve()
        // after init() has run.
        server->set_fallback([this](const testing::SeenRequest &seen) {
            QMutexLocker lock(&mutex);
            const auto found = served.find(seen.path);
            // The reply is copied out while the lock is held, so a later serve() for the same path
            // cannot change it halfway through an answer.
            return found == served.end() ? Reply::text("not here", 404) : found->second;
        });
        // The space in the folder name is part of the test: paths have to survive it both when
        // files move and when the new program is started.
        program = env->root() + QStringLiteral("/Portable Launcher");
        QDir().mkpath(program);
        auto settings = config::built_in_settings();
        // The file lies in /launcher/, so a relative package address resolves to a path in that
        // folder too.
        settings.update_url = server->origin() + QStringLiteral("/launcher/launcher-update.json");
        config::set_settings(settings);
    }

    // The seam is cleared first because it outlives the test object's other state: a test that
    // ends early on a failed check would otherwise break off updates in the next test. The server
    // goes before the environment, and the built-in settings drop the address of the server that
    // is now gone.
    void cleanup() {
        selfupdate::detail::set_step_seam({});
        server.reset();
        env.reset();
        config::set_settings(config::built_in_settings());
    }

    void reads_the_update_file_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("refused"); // the error text's end, empty when read
        // Applies one change to a fresh good file and returns the result as bytes, so rows do not
        // build on each other.
        auto with = [](const std::function<void(Json &)> &change) {
            Json file = good_file();
            change(file);
            return QByteArray::fromStdString(file.dump());
        };
        QTest::newRow("good") << with([](Json &) {}) << "";
        // Keys the reader does not know are passed over at both levels, which lets a later update
        // file carry more without shutting out launchers already in use.
        QTest::newRow("unknown keys") << with([](Json &f) {
            f["channel"] = "stable";
            f["packages"]["setup"]["signed"] = true;
        }) << "";
        QTest::newRow("only a portable package") << with([](Json &f) { f["packages"].erase("setup"); }) << "";
        QTest::newRow("absolute https address")
            << with([](Json &f) { f["packages"]["setup"]["url"] = "https://cdn.example/s.exe"; }) << "";
        // Accepted and turned to lower case: the test compares the parsed digest with SHA, which
        // is 64 times 'a', while the file holds 64 times 'A'.
        QTest::newRow("upper-case digest")
            << with([](Json &f) { f["packages"]["setup"]["sha256"] = std::string(64, 'A'); }) << "";
        QTest::newRow("not an object") << QByteArray("[1, 2]") << "is not a JSON object";
        // This row fails in the JSON parser, before the update file's own rules apply. It raises a
        // JsonError, and the test recognises it by its row name instead of by a text in the second
        // column.
        QTest::newRow("cut short") << QByteArray("{\"version\": \"0.2") << "";
        QTest::newRow("no version") << with([](Json &f) { f.erase("version"); }) << "names no version";
        QTest::newRow("version a number") << with([](Json &f) { f["version"] = 2; }) << "names no version";
        QTest::newRow("version empty") << with([](Json &f) { f["version"] = ""; })
                                       << "names a version that is none: ''";
        QTest::newRow("version no version")
            << with([](Json &f) { f["version"] = "latest"; }) << "names a version that is none: 'latest'";
        QTest::newRow("changes not text") << with([](Json &f) { f["changes"] = Json::array({"a"}); })
                                          << "gives what changed as something other than text";
        QTest::newRow("no packages") << with([](Json &f) { f.erase("packages"); }) << "lists no packages";
        QTest::newRow("empty packages") << with([](Json &f) { f["packages"] = Json::object(); })
                                        << "lists neither a setup nor a portable package";
        QTest::newRow("package not an object") << with([](Json &f) { f["packages"]["setup"] = "s.exe"; })
                                               << "describes the setup package with something other than an object";
        // The fault sits in the portable package here, while most other rows spoil the setup
        // package. The message has to name the right one of the two.
        QTest::newRow("no address") << with([](Json &f) { f["packages"]["portable"].erase("url"); })
                                    << "gives the portable package no address";
        QTest::newRow("http address") << with([](Json &f) {
            f["packages"]["setup"]["url"] = "http://cdn.example/s.exe";
        }) << "gives the setup package an address that is not https: 'http://cdn.example/s.exe'";
        QTest::newRow("file address") << with([](Json &f) { f["packages"]["setup"]["url"] = "file:///etc/passwd"; })
                                      << "gives the setup package an address that is not https: 'file:///etc/passwd'";
        QTest::newRow("size zero") << with([](Json &f) { f["packages"]["setup"]["size"] = 0; })
                                   << "gives the setup package a size of 0 bytes, outside 1 byte to 2.0 GiB";
        QTest::newRow("size negative") << with([](Json &f) { f["packages"]["setup"]["size"] = -5; })
                                       << "gives the setup package a size of -5 bytes, outside 1 byte to 2.0 GiB";
        // 3LL << 30 is 3 * 1073741824 = 3221225472, above the 2 GiB limit of 2147483648. The LL is
        // needed because the value does not fit a 32-bit int.
        QTest::newRow("size huge") << with([](Json &f) { f["packages"]["setup"]["size"] = 3LL << 30; })
                                   << "gives the setup package a size of 3221225472 bytes, outside 1 byte to 2.0 GiB";
        // A fraction is refused, not cut down to 1, which would otherwise pass the range check.
        QTest::newRow("size a fraction") << with([](Json &f) { f["packages"]["setup"]["size"] = 1.5; })
                                         << "gives the setup package no size in whole bytes";
        QTest::newRow("size a text") << with([](Json &f) { f["packages"]["setup"]["size"] = "12"; })
                                     << "gives the setup package no size in whole bytes";
        QTest::newRow("digest short") << with([](Json &f) { f["packages"]["setup"]["sha256"] = std::string(63, 'a'); })
                                      << "gives the setup package no SHA-256 of 64 hex digits";
        // The length is right and 'g' is the first letter past the hex digits, so this row reaches
        // the check of the characters and not that of the length.
        QTest::newRow("digest not hex") << with([](Json &f) {
            f["packages"]["setup"]["sha256"] = std::string(64, 'g');
        }) << "gives the setup package no SHA-256 of 64 hex digits";
    }
    void reads_the_update_file() {
        QFETCH(QByteArray, body);
        QFETCH(QString, refused);
        const QUrl source(QStringLiteral("https://site.test/launcher/launcher-update.json"));
        // Must match the row name in the data function letter by letter. A renamed row would be
        // treated as one that raises UpdateFileError.
        const bool damaged = QByteArray(QTest::currentDataTag()) == "cut short";
        try {
            const selfupdate::UpdateInfo info = selfupdate::parse_update_file(body, source);
            // Getting here means the body was accepted, so a row that expects any kind of refusal
            // fails now and shows the version that was read.
            QVERIFY2(refused.isEmpty() && !damaged, qPrintable(info.version));
            QCOMPARE(info.version, QStringLiteral("0.2.0"));
            QCOMPARE(info.changes, QStringLiteral("Faster downloads.\nA fix for long paths."));
            QVERIFY(info.portable);
            // The relative name takes the place of launcher-update.json, the last part of the
            // source address, and keeps the /launcher/ folder before it.
            QCOMPARE(info.portable->url,
                     QUrl(QStringLiteral("https://site.test/launcher/ThornmereLauncher-0.2.0-windows-x64.zip")));
            QCOMPARE(info.portable->size, 23456789);
            // One accepted row lists no setup package, so an absent one is allowed here while the
            // portable package was required above.
            if (info.setup) {
                QCOMPARE(info.setup->sha256, QByteArray(SHA.c_str()));
                QVERIFY(info.setup->url.scheme() == "https");
            }
        } catch (const selfupdate::UpdateFileError &e) {
            // error_text() puts the type name before the message, so the comparison below checks
            // the type, the host in the message and the row's ending in one go.
            QVERIFY2(!refused.isEmpty(), qPrintable(error_text(e)));
            QCOMPARE(error_text(e), QStringLiteral("UpdateFileError: The update file from site.test ") + refused);
        } catch (const JsonError &e) {
            QVERIFY2(damaged, qPrintable(error_text(e)));
            // The JSON error has to name the host as well, so that a reader of the message can
            // tell which site sent the damaged file.
            QVERIFY2(e.message().contains("site.test"), qPrintable(e.message()));
        }
    }

    void fetches_over_https_only_data() {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("error"); // type name, empty when read
        QTest::addColumn<QString>("says");  // part of the message
        const QByteArray good = QByteArray::fromStdString(good_file().dump());
        Reply truncated = Reply::text(good, 200, "application/json");
        // The reply stops after half its bytes. The expected error is that of a broken transfer,
        // so half a file must not reach the JSON parser and be reported as badly written.
        truncated.cut_after = good.size() / 2;
        Reply huge = Reply::text({}, 200, "application/json");
        // 1 << 20 makes a body of 1048576 bytes, which is more than the fetch accepts for an
        // update file.
        huge.generated_size = 1 << 20;
        Reply unannounced_huge = huge;
        // Without an announced length the size is not known beforehand, so the limit has to hold
        // for the bytes as they arrive and not just for the header.
        unannounced_huge.omit_content_length = true;
        Reply compressed = Reply::text(good, 200, "application/json");
        compressed.gzip = true;
        QTest::newRow("good") << Reply::text(good, 200, "application/json") << ""
                              << "";
        QTest::newRow("compressed") << compressed << ""
                                    << "";
        QTest::newRow("truncated") << truncated << "HttpTransportError"
                                   << "127.0.0.1";
        QTest::newRow("huge") << huge << "HttpBodyError"
                              << "127.0.0.1";
        QTest::newRow("huge, no length") << unannounced_huge << "HttpBodyError"
                                         << "127.0.0.1";
        // A status of 200 is not enough: a page put up in place of the file arrives without a
        // transport error and is refused when it is parsed.
        QTest::newRow("a web page") << Reply::text("<html>maintenance</html>", 200, "text/html") << "JsonError"
                                    << "127.0.0.1";
        QTest::newRow("not found") << Reply::text("no", 404) << "HttpStatusError"
                                   << "404";
        // The expected type is the redirect error, which shows that the step down to http itself
        // was refused, not that a connection to that port failed.
        QTest::newRow("redirect to http")
            << Reply::redirect("http://127.0.0.1:9/launcher-update.json") << "HttpRedirectError"
            << "";
        QTest::newRow("redirect on https") << Reply::redirect("/moved/launcher-update.json") << ""
                                           << "";
    }
    void fetches_over_https_only() {
        QFETCH(Reply, reply);
        QFETCH(QString, error);
        QFETCH(QString, says);
        serve("/launcher/launcher-update.json", reply);
        // Served in all rows but asked for just by the row that redirects within https.
        serve("/moved/launcher-update.json", Reply::json(good_file()));
        try {
            // 0.1.0 is below the 0.2.0 of the good file, so a file that was read must lead to an
            // offer.
            const auto info = selfupdate::newer_version(QStringLiteral("0.1.0"));
            QVERIFY2(error.isEmpty(), "read");
            QVERIFY(info);
            // Beside the file as configured, wherever a redirect took the request.
            QCOMPARE(info->setup->url, server->url("/launcher/ThornmereLauncher-0.2.0-setup.exe"));
        } catch (const Error &e) {
            QVERIFY2(!error.isEmpty(), qPrintable(error_text(e)));
            QCOMPARE(e.type_name(), error);
            QVERIFY2(e.message().contains(says), qPrintable(e.message()));
        }
    }

    void plain_http_is_never_asked() {
        testing::LoopbackServer plain(testing::Tls::None);
        // A good update file waits here, so the refusal can have no cause but the scheme of the
        // address.
        plain.route("/launcher-update.json", [](const testing::SeenRequest &) { return Reply::json(good_file()); });
        auto settings = config::settings();
        settings.update_url = plain.origin() + QStringLiteral("/launcher-update.json");
        config::set_settings(settings);
        QVERIFY_THROWS_EXCEPTION(http::InsecureUrlError, selfupdate::newer_version(QStringLiteral("0.1.0")));
        // The error alone would not show whether the address was tried first. The empty request
        // list proves that it was refused before a request was sent.
        QCOMPARE(plain.requests().size(), 0);
    }

    void offers_only_a_newer_version_data() {
        QTest::addColumn<QString>("published");
        QTest::addColumn<QString>("running");
        QTest::addColumn<bool>("offered");
        QTest::newRow("newer") << "0.2.0"
                               << "0.1.0" << true;
        QTest::newRow("newer patch") << "0.1.1"
                                     << "0.1.0" << true;
        QTest::newRow("same") << "0.1.0"
                              << "0.1.0" << false;
        QTest::newRow("older") << "0.0.9"
                               << "0.1.0" << false;
        // Compared as text, "0.10.0" would sort before "0.9.0" because '1' comes before '9'.
        // Compared part by part as numbers, 10 is above 9 and the version is offered.
        QTest::newRow("numbers, not letters") << "0.10.0"
                                              << "0.9.0" << true;
        QTest::newRow("candidate of the next") << "0.2.0-rc.1"
                                               << "0.1.0" << true;
        // A release candidate ranks below the release of the same number, so somebody running
        // 0.1.0 is not taken back to 0.1.0-rc.1.
        QTest::newRow("candidate of the same") << "0.1.0-rc.1"
                                               << "0.1.0" << false;
    }
    void offers_only_a_newer_version() {
        QFETCH(QString, published);
        QFETCH(QString, running);
        QFETCH(bool, offered);
        Json file = good_file();
        file["version"] = published.toStdString();
        serve("/launcher/launcher-update.json", Reply::json(file));
        const auto info = selfupdate::newer_version(running);
        // A version that is the same or older gives an empty result and not an error, so callers
        // can treat "nothing to do" as a normal answer.
        QCOMPARE(info.has_value(), offered);
        if (offered)
            QCOMPARE(info->version, published);
    }

    void no_update_file_no_request() {
        // Replaces the address that init() set. With no address configured, the check returns
        // nothing and sends no request, however old the running version is.
        config::set_settings(config::built_in_settings());
        QVERIFY(config::settings().update_url.isEmpty());
        QVERIFY(!selfupdate::newer_version(QStringLiteral("0.0.1")));
        QCOMPARE(server->requests().size(), 0);
    }

    void package_fits_the_copy() {
        const selfupdate::UpdateInfo info = selfupdate::parse_update_file(QByteArray::fromStdString(good_file().dump()),
                                                                          QUrl("https://site.test/u.json"));
        // The same folder is asked twice, and the one difference is the Uninstall.exe written in
        // between. That file is what marks a copy as installed.
        QVERIFY(!selfupdate::is_installed_copy(program));
        QCOMPARE(selfupdate::package_for(info, false).url.fileName(), "ThornmereLauncher-0.2.0-windows-x64.zip");
        write_all(QDir(program).filePath("Uninstall.exe"), testing::as_program("uninstaller"));
        QVERIFY(selfupdate::is_installed_copy(program));
        QCOMPARE(selfupdate::package_for(info, true).url.fileName(), "ThornmereLauncher-0.2.0-setup.exe");
        selfupdate::UpdateInfo portable_only = info;
        portable_only.setup.reset();
        // An installed copy gets an error when no setup is listed. It does not fall back to the
        // portable zip, although that one is still there.
        QVERIFY_THROWS_EXCEPTION(selfupdate::UpdateFileError, selfupdate::package_for(portable_only, true));
    }

    void checks_size_and_digest_data() {
        QTest::addColumn<QByteArray>("on_disk");
        QTest::addColumn<QString>("error"); // the message's start; empty when it passes
        // 300000 bytes and "end" make the 300003 bytes that the expected messages below mention.
        // Changing this text means changing those numbers too.
        const QByteArray published = QByteArray(300000, 'p') + "end";
        QByteArray flipped = published;
        // Changes one byte in the middle and keeps the length, so the size check passes and the
        // digest has to find it.
        flipped[150000] = 'q';
        QTest::newRow("the published file") << published << "";
        QTest::newRow("one byte changed") << flipped << "The download pkg.zip does not match the SHA-256";
        // Both size and digest are wrong in this row, and the expected message speaks of the size:
        // it is compared first and saves hashing a file that cannot match.
        QTest::newRow("cut short") << published.left(1000)
                                   << "The download pkg.zip is 1000 bytes where the update file "
                                      "says 300003";
        QTest::newRow("longer") << published + "x"
                                << "The download pkg.zip is 300004 bytes";
        QTest::newRow("empty") << QByteArray() << "The download pkg.zip is 0 bytes";
    }
    void checks_size_and_digest() {
        QFETCH(QByteArray, on_disk);
        QFETCH(QString, error);
        // Has to stay the same as in the data function, where the rows are made by altering this
        // value.
        const QByteArray published = QByteArray(300000, 'p') + "end";
        const QString path = env->root() + "/pkg.zip";
        write_all(path, on_disk);
        // Describes the published bytes, not those on disk, as an update file does for a download
        // that may have gone wrong.
        const selfupdate::Package package{QUrl("https://site.test/pkg.zip"), published.size(), sha_of(published)};
        try {
            selfupdate::verify_package(path, package);
            QVERIFY(error.isEmpty());
        } catch (const selfupdate::PackageCheckError &e) {
            QVERIFY2(!error.isEmpty() && e.message().startsWith(error), qPrintable(e.message()));
        }
    }

    void portable_copy_replaced_and_confirmed() {
        make_portable_copy();
        const QString zip = env->root() + "/new.zip";
        write_all(zip, new_package("ok new"));
        // Returns once the new program has confirmed its start; a program that does not confirm
        // would raise UpdateApplyError here.
        selfupdate::replace_portable(zip, replacement());
        const QDir dir(program);
        QVERIFY(read_all(dir.filePath(exe_name())).endsWith("#standin-launcher: ok new\n"));
        QCOMPARE(read_all(dir.filePath("assets/look.txt")), QByteArray("new look"));
        QVERIFY(!QFile::exists(dir.filePath("assets/gone.txt"))); // the old assets folder went aside whole
        QCOMPARE(read_all(dir.filePath("plugins/tls.dll")), QByteArray("new plugin"));
        QCOMPARE(read_all(dir.filePath("modpack.json")), QByteArray("{\"new\": true}"));
        QCOMPARE(read_all(dir.filePath("my notes.txt")), QByteArray("the player's own file"));
        // The whole log is compared, so the new program was started once, with this one argument.
        QCOMPARE(read_all(dir.filePath("standin-launcher.log")), QByteArray("--just-updated\n"));
        // The old version waits aside until a later start finds the new one started cleanly.
        const QString work = dir.filePath(selfupdate::detail::WORK_FOLDER);
        QCOMPARE(read_all(work + "/old/assets/gone.txt"), QByteArray("only the old version has this"));
        // With true as the second argument the old files stay and nothing is reported. With false,
        // just below, the work folder is removed and the returned text says so.
        QVERIFY(!selfupdate::settle_on_start(program, true).size());
        QVERIFY(QFileInfo::exists(work));
        QCOMPARE(selfupdate::settle_on_start(program, false), QStringLiteral("Removed the previous version's files"));
        QVERIFY(!QFileInfo::exists(work));
        // Settling removes the set-aside files and must leave the new program in its place.
        QVERIFY(read_all(dir.filePath(exe_name())).endsWith("#standin-launcher: ok new\n"));
    }

    void a_failed_new_version_is_rolled_back_data() {
        QTest::addColumn<QByteArray>("package");
        QTest::addColumn<QString>("says");
        QTest::newRow("exits at once") << new_package("fail")
                                       << "The new launcher ended before its window was shown; "
                                          "the running version stays.";
        // The "1 s" is the 1000 ms that the test passes to replacement(), so the two have to
        // change together.
        QTest::newRow("never confirms") << new_package("hang")
                                        << "The new launcher did not show its window within 1 s; the running version "
                                           "stays.";
        QTest::newRow("no program") << testing::zip_bytes({{"ThornmereLauncher-0.2.0/assets/look.txt", "new look"}})
                                    << "The downloaded launcher holds no " + exe_name() +
                                           "; the running version stays.";
        // The file has the right name but its content is no program, so it is refused for what it
        // holds. The top folder is called T here, which shows that its name is not fixed.
        QTest::newRow("not a program") << testing::zip_bytes({{"T/" + exe_name().toUtf8(), "plain words"}})
                                       << "The downloaded launcher holds a " + exe_name() + " that " +
                                              testing::not_a_program_reason() + "; the running version stays.";
        // The name is that of the update's own work folder, where journal.json records the moves
        // to undo. A package that brought such a folder along would mix its files with that
        // record, so it is refused as a whole.
        QTest::newRow("the work folder's name")
            << testing::zip_bytes({{"T/" + exe_name().toUtf8(), testing::standin_launcher("ok")},
                                   {"T/.thornmere-update/journal.json", "{}"}})
            << "The downloaded launcher holds a file named .thornmere-update; the running version stays.";
    }
    void a_failed_new_version_is_rolled_back() {
        QFETCH(QByteArray, package);
        QFETCH(QString, says);
        make_portable_copy();
        const auto before = contents(program);
        const QString zip = env->root() + "/new.zip";
        write_all(zip, package);
        try {
            selfupdate::replace_portable(zip, replacement(std::chrono::milliseconds(1000)));
            QFAIL("replaced");
        } catch (const selfupdate::UpdateApplyError &e) {
            QCOMPARE(e.message(), says);
        }
        // Checked before settle_on_start() runs: the rollback has to be complete when the error is
        // raised and must not wait for the next start.
        QCOMPARE(contents(program), before);
        // Nothing is left to settle at the next start but what a still-running new version holds.
        selfupdate::settle_on_start(program, false);
        QVERIFY(!QFileInfo::exists(QDir(program).filePath(selfupdate::detail::WORK_FOLDER)));
        // Settling after a finished rollback may clear the work folder but has no launcher file
        // left to move.
        QCOMPARE(contents(program), before);
    }

    void a_refused_signer_changes_nothing() {
        make_portable_copy();
        const auto before = contents(program);
        const QString zip = env->root() + "/new.zip";
        write_all(zip, new_package("ok"));
        QString checked;
        // The callback is given the path of the unpacked new program, and an error it throws ends
        // the update. The unchanged folder afterwards shows that it is asked before a replacement
        // is kept.
        QVERIFY_THROWS_EXCEPTION(selfupdate::UpdateApplyError,
                                 selfupdate::replace_portable(zip, replacement(), [&](const QString &path) {
                                     checked = path;
                                     throw selfupdate::UpdateApplyError("signed by another");
                                 }));
        // The program is checked where it was unpacked, still under the zip's top folder, and so
        // before it takes the place of the running one.
        QVERIFY(checked.endsWith("/ThornmereLauncher-0.2.0/" + exe_name()));
        QCOMPARE(contents(program), before);
        // settle_on_start() is not called in this test, so the refused update has to clear its
        // work folder by itself.
        QVERIFY(!QFileInfo::exists(QDir(program).filePath(selfupdate::detail::WORK_FOLDER)));
    }

    void an_update_cut_short_is_undone_at_the_next_start_data() {
        QTest::addColumn<int>("step");
        QTest::addColumn<bool>("killed"); // else the step fails as a refused rename does
        // Four names move, two steps each.
        for (int step = 1; step <= 8; ++step) {
            QTest::addRow("killed after step %d", step) << step << true;
            QTest::addRow("failed at step %d", step) << step << false;
        }
    }
    void an_update_cut_short_is_undone_at_the_next_start() {
        QFETCH(int, step);
        QFETCH(bool, killed);
        make_portable_copy();
        const auto before = contents(program);
        const QString zip = env->root() + "/new.zip";
        write_all(zip, new_package("ok"));
        // The seam is called with the number of the current step and lets the others pass. Both
        // values are captured by copy, so the function does not depend on the test's locals.
        selfupdate::detail::set_step_seam([step, killed](int now) {
            if (now != step)
                return;
            if (killed)
                throw Killed{};
            // An ordinary error is caught inside the update, which rolls back at once and passes
            // the text on in an UpdateApplyError. Killed gets past that handling and leaves the
            // folder as it was at that moment.
            throw FileError("the disk went away");
        });
        bool was_killed = false;
        try {
            selfupdate::replace_portable(zip, replacement());
            QFAIL("replaced");
        } catch (const Killed &) {
            // The folder is not compared here, since after a kill the files may be half moved.
            // That check has to wait until settle_on_start() has run.
            was_killed = true;
        } catch (const selfupdate::UpdateApplyError &e) {
            QCOMPARE(e.message(), QStringLiteral("the disk went away; the running version stays."));
            QCOMPARE(contents(program), before);
        }
        QCOMPARE(was_killed, killed);
        // Must come before the second update below, which would otherwise stop at the same step
        // again.
        selfupdate::detail::set_step_seam({});
        const QString settled = selfupdate::settle_on_start(program, false);
        // After a kill the next start does the undoing and says so. After a failed step the
        // rollback has already happened, so there is nothing to report.
        QCOMPARE(settled, killed ? QStringLiteral("Undid an unfinished update") : QString());
        QCOMPARE(contents(program), before);
        QVERIFY(!QFileInfo::exists(QDir(program).filePath(selfupdate::detail::WORK_FOLDER)));
        // And the next update goes through.
        selfupdate::replace_portable(zip, replacement());
        QCOMPARE(read_all(QDir(program).filePath("assets/look.txt")), QByteArray("new look"));
    }

    void a_damaged_journal_moves_nothing() {
        make_portable_copy();
        const QString work = QDir(program).filePath(selfupdate::detail::WORK_FOLDER);
        write_all(work + "/old/" + exe_name(), "an old program");
        // The entry's name leads out of the launcher's folder through "../". Following it would
        // move files elsewhere, so the journal is reported as damaged and none of its entries is
        // acted on.
        write_all(work + "/journal.json", R"({"entries": [{"name": "../../elsewhere", "old": true, "new": true}]})");
        const auto before = contents(program);
        QVERIFY(selfupdate::settle_on_start(program, false).contains("damaged"));
        QCOMPARE(contents(program), before);
        // contents() leaves out the work folder, so the old program kept there needs this check of
        // its own.
        QCOMPARE(read_all(work + "/old/" + exe_name()), QByteArray("an old program"));
        // An update then refuses to go on over it rather than remove what may be the only old copy.
        const QString zip = env->root() + "/new.zip";
        write_all(zip, new_package("ok"));
        QVERIFY_THROWS_EXCEPTION(selfupdate::UpdateApplyError, selfupdate::replace_portable(zip, replacement()));
        QCOMPARE(read_all(work + "/old/" + exe_name()), QByteArray("an old program"));
    }

    // Signed programs come from scripts/wine-update-test.sh, which signs copies of a program with test
    // certificates: unsigned.exe, publisher.exe and publisher-again.exe (one certificate), other.exe (another
    // publisher's), tampered.exe (publisher.exe changed after signing).
    void signed_updates_data() {
        QTest::addColumn<QString>("running");
        QTest::addColumn<QString>("update");
        QTest::addColumn<QString>("refused"); // part of the refusal, empty when accepted
        QTest::newRow("unsigned, unsigned") << "unsigned"
                                            << "unsigned"
                                            << "";
        // An unsigned copy may go over to a signed one. The opposite way, from signed to unsigned,
        // is refused in a later row.
        QTest::newRow("unsigned, signed") << "unsigned"
                                          << "publisher"
                                          << "";
        // Two different files with one certificate: what counts is the signer, not that the signed
        // files are alike.
        QTest::newRow("signed, same publisher") << "publisher"
                                                << "publisher-again"
                                                << "";
        QTest::newRow("signed, other publisher") << "publisher"
                                                 << "other"
                                                 << "is signed by";
        QTest::newRow("signed, unsigned") << "publisher"
                                          << "unsigned"
                                          << "is not signed";
        // This file still carries the publisher's signature, but its bytes no longer match it. It
        // has to be refused for that and not pass because of the name in the signature.
        QTest::newRow("signed, tampered") << "publisher"
                                          << "tampered"
                                          << "does not verify";
    }
    void signed_updates() {
        QFETCH(QString, running);
        QFETCH(QString, update);
        QFETCH(QString, refused);
        const QString samples = qEnvironmentVariable("THORNMERE_SIGNED_SAMPLES");
        if (samples.isEmpty())
            QSKIP("Needs the signed sample programs that scripts/wine-update-test.sh makes");
        const QDir dir(samples);
        // This loop just logs what is found and decides nothing. Errors are caught because reading
        // the signer of a sample may fail, and that must not end the test before the real check
        // below.
        for (const QString &name : {running, update}) {
            QString seen;
            try {
                const auto signer = signature::signer_of(dir.filePath(name + ".exe"));
                seen = signer ? signer->subject : QStringLiteral("not signed");
            } catch (const Error &e) {
                seen = error_text(e);
            }
            // What this system makes of each sample, for the record.
            qInfo("%s: %s", qPrintable(name), qPrintable(seen));
        }
        try {
            signature::require_same_signer(dir.filePath(running + ".exe"), dir.filePath(update + ".exe"));
            QVERIFY2(refused.isEmpty(), "accepted");
        } catch (const signature::SignatureError &e) {
            QVERIFY2(!refused.isEmpty() && e.message().contains(refused), qPrintable(e.message()));
        }
    }

    // The whole way through the service, from the update file's description to the new version's start.
    void update_downloads_checks_and_hands_over_data() {
        // Decides which package is described and served: a setup program for an installed copy, a
        // zip for a portable one.
        QTest::addColumn<bool>("installed");
        // Names what goes wrong: a digest or size in the description that does not fit the served
        // bytes, or a reply that breaks off halfway.
        QTest::addColumn<QString>("lie"); // "", "digest", "size", "cut"
        QTest::newRow("portable") << false << "";
        QTest::newRow("installed") << true << "";
        QTest::newRow("portable, digest lies") << false << "digest";
        QTest::newRow("installed, digest lies") << true << "digest";
        QTest::newRow("portable, size lies") << false << "size";
        QTest::newRow("portable, always cut") << false << "cut";
    }
    void update_downloads_checks_and_hands_over() {
        QFETCH(bool, installed);
        QFETCH(QString, lie);
        // Shortens the waits between retries to a hundredth while this object lives, so that the
        // row whose download is cut each time ends soon.
        const testing::ScopedRetryTimeScale quick(0.01);
        make_portable_copy();
        if (installed)
            write_all(QDir(program).filePath("Uninstall.exe"), testing::as_program("uninstaller"));
        // Taken after Uninstall.exe was written, so that file belongs to the state that must be
        // kept.
        const auto before = contents(program);
        const QByteArray bytes = installed ? testing::standin_launcher("ok setup") : new_package("ok new");
        Reply reply = Reply::text(bytes, 200, "application/octet-stream");
        if (lie == "cut")
            reply.cut_after = bytes.size() / 2;
        serve("/launcher/package", reply);
        selfupdate::Package package{server->url("/launcher/package"), bytes.size(), sha_of(bytes)};
        // The digest of slightly longer bytes: its form is correct, so just the comparison with
        // the downloaded file can find the difference.
        if (lie == "digest")
            package.sha256 = sha_of(bytes + "x");
        // One byte less than what is served, so the download itself succeeds and the size check
        // has to refuse it.
        if (lie == "size")
            package.size = bytes.size() - 1;
        // Filled in by hand without parsing an update file. Only the package that fits the kind of
        // copy is set below, so choosing the other kind would find nothing.
        selfupdate::UpdateInfo info{QStringLiteral("0.2.0"), {}, {}, {}};
        (installed ? info.setup : info.portable) = package;
        const services::LauncherPlace place{program, exe_name(), std::chrono::milliseconds(20000)};
        try {
            services::update_launcher(info, place, [](qint64, qint64, const QString &) {});
            QVERIFY2(lie.isEmpty(), "handed over");
        } catch (const Error &e) {
            QVERIFY2(!lie.isEmpty(), qPrintable(error_text(e)));
            // A cut reply is reported as a failed transfer even after the retries. The wrong
            // descriptions let the transfer finish and are found by the package check.
            QCOMPARE(e.type_name(),
                     lie == "cut" ? QStringLiteral("HttpTransportError") : QStringLiteral("PackageCheckError"));
            // In all the failing rows the launcher's folder is as before, because the package is
            // checked before files are moved or a setup is started.
            QCOMPARE(contents(program), before);
            return;
        }
        if (installed) {
            // The setup runs silently and starts the new launcher itself; the running copy is left to it.
            const QString log = services::launcher_download_dir() + "/standin-launcher.log";
            // The setup runs on its own after update_launcher() has returned, so its log is waited
            // for. The content is polled separately, since the file can exist before its line is
            // written.
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(log), 10000);
            QTRY_COMPARE_WITH_TIMEOUT(read_all(log), QByteArray("/S /relaunch\n"), 10000);
            QCOMPARE(contents(program), before);
        } else {
            // No waiting is needed for a portable copy: the call returns after the replacement is
            // done and the new version has confirmed.
            QCOMPARE(read_all(QDir(program).filePath("assets/look.txt")), QByteArray("new look"));
            // The downloaded zip is removed after a successful replacement, so downloads do not
            // pile up.
            QVERIFY(!QFile::exists(services::launcher_download_dir() + "/launcher.zip"));
        }
    }
};

// Runs the tests with a QCoreApplication, so they need no display. The moc file is included at the
// end because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSelfUpdate)
#include "tst_selfupdate.moc"
