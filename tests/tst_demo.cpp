/*
 * Starts one demo community server on the loopback address and checks it with the launcher's own
 * readers: the catalog, manifest, Mod DB and HTTP code. initTestCase creates the server and
 * installs its settings process-wide, so launcher calls that take no address reach it too. The
 * tests share that server; those that switch its pack version, outages or delay switch them back,
 * while a release published for one mod stays for the tests that follow. Downloaded ZIP files are
 * unpacked in memory, and downloaded programs are run for real and report through a log file named
 * in an environment variable.
 */
#include "democommunity.h"
#include "modules/catalog.h"
#include "modules/config.h"
#include "modules/manifest.h"
#include "modules/moddb.h"
#include "platform/http.h"
#include "testenv.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <zip.h>

#include <map>
#include <memory>

using namespace thornmere;
using namespace thornmere::testing;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// One ZIP member as read back: its unpacked bytes and its Unix mode. The mode stays 0 for an entry
// not marked as written on Unix, so comparing a mode checks that mark as well.
struct Member {
    QByteArray data;
    quint32 mode = 0;
};

// Reads every member of a ZIP with libzip, the reader the launcher uses; fails the test on a bad archive.
std::map<QString, Member> read_zip(const QByteArray &bytes) {
    // A bad archive leads to a warning and an empty map; the callers then fail on the members they
    // look for.
    std::map<QString, Member> out;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to take over the buffer, so the bytes must outlive the archive. They
    // do: the archive is closed before this function returns.
    zip_source_t *source = zip_source_buffer_create(bytes.constData(), zip_uint64_t(bytes.size()), 0, &error);
    // ZIP_CHECKCONS adds libzip's stricter consistency checks, so an archive whose headers
    // contradict each other is refused here and not read halfway.
    zip_t *archive = source ? zip_open_from_source(source, ZIP_CHECKCONS | ZIP_RDONLY, &error) : nullptr;
    if (!archive) {
        // A successful open takes over the source, a failed one does not. The source is therefore
        // freed by hand only on this path; after a success zip_close does it.
        if (source)
            zip_source_free(source);
        qWarning("not a ZIP: %s", zip_error_strerror(&error));
        zip_error_fini(&error);
        return out;
    }
    const zip_int64_t n = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(archive, zip_uint64_t(i), 0, &st);
        Member m;
        m.data.resize(qsizetype(st.size));
        zip_file_t *f = zip_fopen_index(archive, zip_uint64_t(i), 0);
        // A member that cannot be opened or comes out short gets a marker text as its content. The
        // loop goes on, and the comparison in the test shows which member was wrong.
        if (!f || zip_fread(f, m.data.data(), st.size) != zip_int64_t(st.size))
            m.data = "<unreadable>";
        if (f)
            zip_fclose(f);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, zip_uint64_t(i), 0, &opsys, &attributes);
        // Unix archives keep the file mode in the upper 16 bits of the external attributes:
        // 0x81ED0000 >> 16 is 0x81ED, which is 0100755 in octal.
        if (opsys == ZIP_OPSYS_UNIX)
            m.mode = attributes >> 16;
        // The name belongs to the archive, so it is converted to a QString of its own before
        // zip_close. Should a name occur twice, the later entry replaces the earlier one.
        out[QString::fromUtf8(st.name)] = m;
    }
    zip_close(archive);
    zip_error_fini(&error);
    return out;
}

// The 3 s limit turns a server that never answers into a failed test instead of a hanging one. The
// outage test shortens it for its slow request.
http::Request request(const QUrl &url) {
    http::Request req;
    req.url = url;
    req.timeout = 3000ms;
    return req;
}

// Folds both ways a status can arrive, in the response or in an HttpStatusError, into one number.
// Transport and time-out errors are not caught, so a test that expects those must call http::get
// itself.
int status_of(const http::Request &req) {
    try {
        return http::get(req).status;
    } catch (const http::HttpStatusError &e) {
        return e.status();
    }
}

Json get_json(const QUrl &url) { return json::parse_strict(http::get(request(url)).body, url.toString()); }

// JSON values are compared as their texts: Qt Test cannot print a JSON value on every compiler.
QString dumped(const Json &value) { return QString::fromStdString(value.dump()); }

// Runs a downloaded program and returns what it wrote to the log whose path it gets through the
// environment. A failure comes back as text too, so the caller's single comparison prints the
// reason.
QString run_script(const QString &path, const QString &workdir, const QString &log) {
    QProcess p;
    p.setWorkingDirectory(workdir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(DemoCommunity::PLAYLOG_ENV), log);
    p.setProcessEnvironment(env);
    p.start(path, {});
    // waitForFinished is false for a program that never started as well as for one still running
    // after 5 s; the latter is killed when p is destroyed.
    if (!p.waitForFinished(5000) || p.exitCode() != 0)
        return QStringLiteral("failed: ") + p.errorString();
    return QString::fromUtf8(read_all(log));
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, after initTestCase, and feeds
// a test from the slot of the same name ending in _data. That order matters here because the tests
// share one server, and a release published by one of them is still there for the next.
class TestDemo : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();

    void catalog_refuses_other_requests_data();
    void catalog_refuses_other_requests();
    void catalog_serves_the_rows_the_launcher_reads();
    void manifest_is_valid_and_switchable();
    void moddb_answers_like_the_real_service();
    void every_pack_mod_but_one_resolves_to_a_valid_zip();
    void game_downloads_are_valid_and_run();
    void outages();
    void standin_vintage_story_runs();

private:
    // Declared before demo_, so the test environment is created first and destroyed last.
    std::unique_ptr<TestEnv> env_;
    std::unique_ptr<DemoCommunity> demo_;
};

// The settings are installed last, once the server can name its own address. Without them
// fetch_catalog and manifest_url, which get no server address from the tests, would not ask the
// demo server.
void TestDemo::initTestCase() {
    env_ = std::make_unique<TestEnv>();
    demo_ = std::make_unique<DemoCommunity>();
    config::set_settings(demo_->settings());
}

// Each refused row departs from the accepted first row in one point, so a refusal can be put down
// to that point. Wrong or absent credentials give 401, a query that is not written exactly as the
// launcher writes it gives 400.
void TestDemo::catalog_refuses_other_requests_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<QByteArray>("apikey");
    QTest::addColumn<QByteArray>("authorization");
    QTest::addColumn<int>("status");

    const QString fields = QString::fromLatin1(catalog::detail::FIELDS);
    // Percent-encoding turns the commas between the columns into %2C. Everything is inserted by
    // one arg() call: a second one would take the %2 of such a sequence for a place marker.
    const QString good = QStringLiteral("status=eq.approved&select=%1&order=title")
                             .arg(QString::fromLatin1(QUrl::toPercentEncoding(fields)));
    const QByteArray key = demo_->anon_key().toLatin1();
    QTest::newRow("as the launcher sends it") << good << key << QByteArray("Bearer " + key) << 200;
    QTest::newRow("no apikey") << good << QByteArray() << QByteArray("Bearer " + key) << 401;
    QTest::newRow("wrong apikey") << good << QByteArray("x" + key) << QByteArray("Bearer " + key) << 401;
    QTest::newRow("no Authorization") << good << key << QByteArray() << 401;
    QTest::newRow("Authorization without Bearer") << good << key << key << 401;
    QTest::newRow("parameters in another order") << QStringLiteral("select=%1&status=eq.approved&order=title")
                                                        .arg(QString::fromLatin1(QUrl::toPercentEncoding(fields)))
                                                 << key << QByteArray("Bearer " + key) << 400;
    QTest::newRow("commas not encoded") << QStringLiteral("status=eq.approved&select=%1&order=title").arg(fields) << key
                                        << QByteArray("Bearer " + key) << 400;
    // Cuts the accepted query just before "&order", so the rest stays identical to it.
    QTest::newRow("no order") << good.left(good.indexOf(QStringLiteral("&order"))) << key << QByteArray("Bearer " + key)
                              << 400;
    QTest::newRow("fewer columns") << QStringLiteral("status=eq.approved&select=slug%2Ctitle&order=title") << key
                                   << QByteArray("Bearer " + key) << 400;
}

void TestDemo::catalog_refuses_other_requests() {
    QFETCH(QString, query);
    QFETCH(QByteArray, apikey);
    QFETCH(QByteArray, authorization);
    QFETCH(int, status);
    QUrl url = demo_->server().url(QStringLiteral("/rest/v1/games"));
    // Strict mode takes the query as already encoded and repairs nothing. The rows differ in
    // exactly such details, for example a bare comma against %2C.
    url.setQuery(query, QUrl::StrictMode);
    http::Request req = request(url);
    // An empty column means that the header is not sent at all, which is not the same as sending
    // it empty.
    if (!apikey.isEmpty())
        req.headers.emplace_back("apikey", apikey);
    if (!authorization.isEmpty())
        req.headers.emplace_back("Authorization", authorization);
    QCOMPARE(status_of(req), status);
}

// Looks at the rows twice: first as raw JSON, for the column count and the order by title, then
// through the launcher's own reader, which filters them.
void TestDemo::catalog_serves_the_rows_the_launcher_reads() {
    const Json rows = demo_->catalog_rows();
    QStringList titles;
    for (const Json &row : rows) {
        QCOMPARE(int(row.size()), 13); // exactly the selected columns
        titles.append(QString::fromStdString(row["title"].get<std::string>()));
    }
    QStringList sorted = titles;
    sorted.sort();
    QCOMPARE(titles, sorted);
    QVERIFY(!titles.contains(QStringLiteral("Thornmere Kart"))); // not approved

    // The launcher's own catalog read keeps the pack and the two download games, and drops the rest.
    const std::vector<catalog::GameInfo> games = catalog::fetch_catalog(http::Seconds{3.0});
    QStringList got;
    for (const auto &g : games)
        got.append(g.slug + QLatin1Char('/') + to_text(g.kind));
    QCOMPARE(got, QStringList({QStringLiteral("cinderbrook/download"), QStringLiteral("ember-hollow/modpack"),
                               QStringLiteral("lanternfall/download")}));
    // The comparison above has fixed both the length and the order of the list, so the indexes 0
    // and 2 are known to exist and to be the two download games.
    QCOMPARE(games[0].tagline, QStringLiteral("A cosy farming village at the edge of the marshes."));
    QCOMPARE(games[0].download_url.value_or(QString()), demo_->game_url(QStringLiteral("cinderbrook")).toString());
    QCOMPARE(games[2].download_url.value_or(QString()), demo_->game_url(QStringLiteral("lanternfall")).toString());
}

// Follows the launcher's path from a game's slug to its manifest: the settings must yield the demo
// server's address, and what is fetched there must parse and hold one pinned mod and one known by
// its asset id alone.
void TestDemo::manifest_is_valid_and_switchable() {
    const QString url = config::manifest_url(QStringLiteral("ember-hollow")).value_or(QString());
    QCOMPARE(url, demo_->manifest_url().toString());
    const manifest::Manifest m = manifest::Manifest::from_url(url, http::Seconds{3.0});
    QCOMPARE(m.pack_name, QStringLiteral("Ember Hollow"));
    QCOMPARE(m.game_version, QStringLiteral("1.19.8"));
    QVERIFY(m.mods.size() >= 10);
    int pinned = 0, by_asset = 0;
    for (const auto &mod : m.mods) {
        // Both conditions count as 0 or 1, so these lines add up the matching entries.
        pinned += mod.pinned_version.has_value();
        by_asset += !mod.modid && mod.assetid;
    }
    QCOMPARE(pinned, 1);
    QCOMPARE(by_asset, 1);

    // The pack version is changed while the server runs and must show in the very next fetch. The
    // old value is put back because the later tests use the same server.
    const QString before = m.pack_version;
    demo_->set_pack_version(QStringLiteral("2.4.0"));
    QCOMPARE(manifest::Manifest::from_url(url, http::Seconds{3.0}).pack_version, QStringLiteral("2.4.0"));
    demo_->set_pack_version(before);
}

void TestDemo::moddb_answers_like_the_real_service() {
    const QString api = demo_->settings().moddb_api_base.value();
    const Json known = get_json(QUrl(api + QStringLiteral("/mod/carryon")));
    // An ordered_json object keeps its members in the order of the text, so begin() and back() can
    // check their places. The dump of a string includes its quotes: a number 200 would print as
    // 200 and not match "200".
    QCOMPARE(dumped(known.back()), dumped(Json("200"))); // statuscode comes last, as a string
    QCOMPARE(known.begin().key(), std::string("mod"));
    const Json &releases = known["mod"]["releases"];
    QVERIFY(releases.size() >= 2);
    // Dates are compared as text. The start value sorts after any date that begins with a
    // present-day year, and the strict comparison also refuses two releases with the same time.
    std::string previous = "9999";
    for (const Json &r : releases) {
        QVERIFY(r["created"].get<std::string>() < previous); // newest first
        previous = r["created"].get<std::string>();
        const QUrl mainfile(QString::fromStdString(r["mainfile"].get<std::string>()));
        // The file address must lead back to this server, or a download begun from the answer
        // would leave the machine.
        QCOMPARE(mainfile.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(mainfile.port(), int(demo_->port()));
        QCOMPARE(QUrlQuery(mainfile).queryItemValue(QStringLiteral("dl")),
                 QString::fromStdString(r["filename"].get<std::string>()));
        for (const char *key : {"releaseid", "fileid", "downloads", "tags", "modidstr", "modversion", "changelog"})
            QVERIFY2(r.contains(key), key);
    }

    // By asset id, and case-insensitive by text id, the same mod.
    const Json by_asset = get_json(QUrl(api + QStringLiteral("/mod/3311")));
    QCOMPARE(dumped(by_asset["mod"]["name"]), dumped(Json("Prospector Info")));
    QCOMPARE(dumped(get_json(QUrl(api + QStringLiteral("/mod/PrimitiveSurvival")))["statuscode"]), dumped(Json("200")));

    // An unknown mod is answered with HTTP status 200; the 404 stands only in the body, as text. A
    // reader that looks at the HTTP status alone would take this for a success.
    const http::Response unknown = http::get(request(QUrl(api + QStringLiteral("/mod/emberhollowtweaks"))));
    QCOMPARE(unknown.status, 200);
    QCOMPARE(dumped(json::parse_strict(unknown.body, QStringLiteral("unknown"))),
             dumped(Json({{"statuscode", "404"}})));

    // A new release is offered first from now on.
    demo_->publish_release(QStringLiteral("butchering"), QStringLiteral("1.6.4"), {QStringLiteral("1.19.8")});
    const auto fresh = moddb::releases_from_payload(get_json(QUrl(api + QStringLiteral("/mod/butchering"))),
                                                    QStringLiteral("butchering"));
    QCOMPARE(fresh.front().modversion, QStringLiteral("1.6.4"));
    QCOMPARE(moddb::pick_release(fresh, QStringLiteral("1.19.8"), std::nullopt).modversion, QStringLiteral("1.6.4"));
}

// Does by hand what a sync does for each mod of the pack: ask the Mod DB, pick a release, download
// its file and open it. The version inside the ZIP must match the picked release, which ties the
// catalogue data to the file contents.
void TestDemo::every_pack_mod_but_one_resolves_to_a_valid_zip() {
    const manifest::Manifest m = manifest::Manifest::from_dict(demo_->manifest());
    const QString api = demo_->settings().moddb_api_base.value();
    QStringList missing;
    std::map<QString, QString> chosen;
    for (const auto &mod : m.mods) {
        const Json payload = get_json(QUrl(api + QStringLiteral("/mod/") + mod.ref()));
        std::vector<moddb::Release> releases;
        try {
            releases = moddb::releases_from_payload(payload, mod.ref());
        } catch (const moddb::ModNotFound &) {
            // An unknown mod is collected and not failed at once, so the comparison after the loop
            // can demand that it is exactly this one.
            missing.append(mod.ref());
            continue;
        }
        const moddb::Release r = moddb::pick_release(releases, m.game_version, mod.pinned_version);
        chosen[mod.ref()] = r.modversion;
        const http::Response file = http::get(request(QUrl(r.mainfile)));
        const auto members = read_zip(file.body);
        // Checked first because members.at() below throws for a name that is absent.
        QVERIFY2(members.count(QStringLiteral("modinfo.json")), qPrintable(r.mainfile));
        const Json info = json::parse_strict(members.at(QStringLiteral("modinfo.json")).data, r.filename);
        QCOMPARE(QString::fromStdString(info["version"].get<std::string>()), r.modversion);
    }
    QCOMPARE(missing, QStringList{QStringLiteral("emberhollowtweaks")});
    QCOMPARE(chosen[QStringLiteral("carryon")], QStringLiteral("1.7.5"));           // newest compatible, not the rc
    QCOMPARE(chosen[QStringLiteral("expandedfoods")], QStringLiteral("1.6.9"));     // pinned below the newest
    QCOMPARE(chosen[QStringLiteral("primitivesurvival")], QStringLiteral("3.5.4")); // of two compatible ones
}

void TestDemo::game_downloads_are_valid_and_run() {
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("play.log"));

    const QByteArray single = http::get(request(demo_->game_url(QStringLiteral("lanternfall")))).body;
    QCOMPARE(single, demo_->game_file(QStringLiteral("lanternfall")));
    // Only the beginning is compared, so the file may go on after the script.
    QVERIFY(single.startsWith(DemoCommunity::game_script(QStringLiteral("Lanternfall")))); // the stand-in program

    const QByteArray zip = http::get(request(demo_->game_url(QStringLiteral("cinderbrook")))).body;
    const auto members = read_zip(zip);
    QVERIFY(members.count(QStringLiteral("Cinderbrook/Cinderbrook.exe")));
    QVERIFY(members.count(QStringLiteral("Cinderbrook/unins000.exe")));
    QVERIFY(members.count(QStringLiteral("Cinderbrook/redist/vcredist_x64.exe")));
    const Member &game = members.at(QStringLiteral("Cinderbrook/Cinderbrook.exe"));
    // The uninstaller and the redistributable are larger than the game, so a launcher that simply
    // picked the largest .exe would start the wrong one.
    QVERIFY(members.at(QStringLiteral("Cinderbrook/unins000.exe")).data.size() > game.data.size());
    QVERIFY(members.at(QStringLiteral("Cinderbrook/redist/vcredist_x64.exe")).data.size() > game.data.size());
    // 0100755 is a regular file that everyone may execute; 0100644 for the text file has no
    // execute bit.
    QCOMPARE(game.mode, 0100755u);
    QCOMPARE(members.at(QStringLiteral("Cinderbrook/README.txt")).mode, 0100644u);

    // The game really runs and tells where it ran.
    const QString exe = dir.filePath(QStringLiteral("game/Cinderbrook.exe"));
    testing::write_all(exe, game.data, testing::FileMode::Executable);
    // The expected folder is given in canonical form because a temporary folder may be reached
    // through a symbolic link.
    QCOMPARE(run_script(exe, dir.filePath(QStringLiteral("game")), log),
             QStringLiteral("Cinderbrook %1\n").arg(QDir(dir.filePath(QStringLiteral("game"))).canonicalPath()));
}

// Each disturbance is switched on, observed and switched off again. The next good answer proves
// that it has ended, which the other tests on this server depend on.
void TestDemo::outages() {
    const QUrl manifest = demo_->manifest_url();
    const QUrl mod = QUrl(demo_->settings().moddb_api_base.value() + QStringLiteral("/mod/carryon"));
    const QUrl game = demo_->game_url(QStringLiteral("cinderbrook"));

    demo_->set_manifest_down(true);
    QCOMPARE(status_of(request(manifest)), 503);
    demo_->set_manifest_down(false);
    QCOMPARE(status_of(request(manifest)), 200);

    demo_->set_moddb_outage(DemoCommunity::ModDbOutage::Unavailable);
    QCOMPARE(status_of(request(mod)), 503);
    demo_->set_moddb_outage(DemoCommunity::ModDbOutage::Dropped);
    // A dropped connection brings no status at all, so this is a transport error and status_of
    // could not report it.
    QVERIFY_THROWS_EXCEPTION(http::HttpTransportError, http::get(request(mod)));
    demo_->set_moddb_outage(DemoCommunity::ModDbOutage::None);
    QCOMPARE(status_of(request(mod)), 200);

    demo_->set_cut_game_downloads(true);
    qint64 received = 0;
    // The pieces that arrive before the break are still handed over and counted. At most half of
    // the file may come through, and the transfer must end in an error, not look like a short but
    // complete file.
    QVERIFY_THROWS_EXCEPTION(http::HttpTransportError,
                             http::stream(request(game), 4096, {}, [&](const QByteArray &p) { received += p.size(); }));
    QVERIFY(received <= demo_->game_file(QStringLiteral("cinderbrook")).size() / 2);
    demo_->set_cut_game_downloads(false);

    // The server waits 400 ms against a limit of 150 ms, a gap wide enough that a slow machine
    // does not change the outcome.
    demo_->set_delay_ms(400);
    http::Request slow = request(manifest);
    slow.timeout = 150ms;
    QVERIFY_THROWS_EXCEPTION(http::HttpTimeoutError, http::get(slow));
    demo_->set_delay_ms(0);
    QCOMPARE(status_of(request(manifest)), 200);
}

// The program is started in the root folder of the test environment and not in its own, so its
// output shows the working directory it was given and not the place where it is installed.
void TestDemo::standin_vintage_story_runs() {
    DemoCommunity::install_standin_game(env_->appdata());
    const QString exe = env_->appdata() + QStringLiteral("/Vintagestory/Vintagestory.exe");
    QVERIFY(QFileInfo(exe).isExecutable());
    const QString log = env_->root() + QStringLiteral("/vs.log");
    QCOMPARE(run_script(exe, env_->root(), log),
             QStringLiteral("Vintagestory %1\n").arg(QDir(env_->root()).canonicalPath()));
}

// Provides a main() with a core application and no display. The .moc include after it is needed
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestDemo)
#include "tst_demo.moc"
