/*
 * Runs the game catalog through its whole path: the request sent, the mapping of served rows to
 * games, the cache file written after a fetch, and the fallback to that file when a fetch fails.
 * Each test talks to a loopback server whose reply body comes from shared fixture state, so a test
 * sets the rows first and then calls the catalog. Mapping and cache reading are also tested
 * directly, without a request. Settings and cache path are shared by the process, so fixtures are
 * rebuilt and settings restored around every test and data row.
 */
#include "modules/catalog.h"

#include "loopbackserver.h"
#include "modules/config.h"
#include "modules/library.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <memory>

using namespace thornmere;
using catalog::GameInfo;
using json::Json;
using testing::read_all;
using testing::write_all;

namespace {

const char *KEY = "eyJhbGciOiJIUzI1NiJ9.test-anon.key";

} // namespace

// Qt Test calls the private slots by name: a slot ending in _data fills the table for the slot it
// is named after, which then runs once per row. init and cleanup wrap each of those runs, so a row
// never sees the cache file or the served rows of the row before it.
class TestCatalog : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::TestEnv> env;
    // Declared after env, so it is also destroyed first if cleanup has not run, the same order
    // cleanup uses.
    std::unique_ptr<testing::LoopbackServer> server;
    // Body of the next reply. The route set in init reads it when a request comes in, so a test
    // may assign it after init has run.
    Json rows = Json::array();
    int status = 200;

    // Changes only the origin; the key stays the same, so a test can move the catalog to another
    // server or a closed port and leave the other settings alone.
    void point_at(const QString &origin) { config::set_settings({origin, QString::fromLatin1(KEY), "site.test", {}}); }

private Q_SLOTS:
    void initTestCase() { testing::trust_test_ca(); }

    void init() {
        env = std::make_unique<testing::TestEnv>();
        server = std::make_unique<testing::LoopbackServer>();
        rows = Json::array();
        status = 200;
        // The lambda captures this and not the values, which is what lets a later change to rows
        // show up in the reply.
        server->route(QStringLiteral("/rest/v1/games"),
                      [this](const testing::SeenRequest &) { return testing::Reply::json(rows, status); });
        // Has to follow the creation of the server, since the origin comes from the running
        // instance.
        point_at(server->origin());
    }

    void cleanup() {
        server.reset();
        env.reset();
        config::set_settings(config::built_in_settings());
    }

    void request_as_sent() {
        catalog::fetch_catalog();
        const auto seen = server->requests();
        // One fetch must make exactly one request; the size check also guards the indexing below,
        // as QCOMPARE leaves the test when it fails.
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].method, QByteArray("GET"));
        // Compared as raw bytes, so the order of the parameters and the encoding of the commas as
        // %2C are fixed too. A field added to the query needs a change here.
        QCOMPARE(seen[0].target,
                 QByteArray("/rest/v1/games?status=eq.approved&select=slug%2Ctitle%2Ctagline%2Cshort%2Cgenre%2Cplatform"
                            "%2Cengine%2Caccent%2Cversion%2Ccover_url%2Cdownload_url%2Cplay_url%2Cexternal_url"
                            "&order=title"));
        // The same key goes out twice, bare in apikey and as a bearer token in authorization.
        QCOMPARE(seen[0].header("apikey"), QByteArray(KEY));
        QCOMPARE(seen[0].header("authorization"), QByteArray("Bearer ") + KEY);
    }

    void row_mapping_data() {
        QTest::addColumn<QByteArray>("row");
        QTest::addColumn<QByteArray>("expected"); // the entry as a cache record, or null when dropped
        using enum catalog::GameKind;
        // Builds the expected bytes with the same game_to_json the test applies to the result, so
        // these rows check the mapping alone. The layout of the record is pinned separately in
        // cache_file_bytes. Fields not passed keep the GameInfo defaults.
        auto rec = [](const char *slug, const char *title, catalog::GameKind kind, const char *url = nullptr,
                      const char *version = "", const char *tagline = "") {
            GameInfo g;
            g.slug = QString::fromUtf8(slug);
            g.title = QString::fromUtf8(title);
            g.kind = kind;
            g.version = QString::fromUtf8(version);
            g.tagline = QString::fromUtf8(tagline);
            // A null url leaves download_url unset, which is written as null and differs from an
            // empty string.
            if (url)
                g.download_url = QString::fromUtf8(url);
            return QByteArray::fromStdString(catalog::detail::game_to_json(g).dump());
        };
        // The slug alone decides here: ember-hollow stays a modpack although a play or external
        // url would drop another game, and it needs no download url.
        QTest::newRow("modpack despite play url")
            << QByteArray(
                   R"({"slug": "ember-hollow", "title": "Ember Hollow", "play_url": "https:\/\/p", "external_url": "x"})")
            << rec("ember-hollow", "Ember Hollow", Modpack);
        QTest::newRow("modpack keeps its download url")
            << QByteArray(R"({"slug": "ember-hollow", "title": "E", "download_url": "https:\/\/d"})")
            << rec("ember-hollow", "E", Modpack, "https://d");
        // An empty play url counts as none, so the row is kept; with a real one, as in the next
        // row, it is dropped.
        QTest::newRow("download with empty play url")
            << QByteArray(R"({"slug": "g", "title": "G", "download_url": "https:\/\/d/g.exe", "play_url": ""})")
            << rec("g", "G", Download, "https://d/g.exe");
        QTest::newRow("download and play url dropped")
            << QByteArray(R"({"slug": "g", "title": "G", "download_url": "https:\/\/d", "play_url": "https:\/\/p"})")
            << QByteArray("null");
        QTest::newRow("download and external url dropped")
            << QByteArray(
                   R"({"slug": "g", "title": "G", "download_url": "https:\/\/d", "external_url": "https:\/\/e"})")
            << QByteArray("null");
        QTest::newRow("no download url dropped") << QByteArray(R"({"slug": "g", "title": "G"})") << QByteArray("null");
        QTest::newRow("modpack slug is case-sensitive")
            << QByteArray(R"({"slug": "Ember-Hollow", "title": "G"})") << QByteArray("null");
        QTest::newRow("title falls back to slug, tagline to short")
            << QByteArray(R"({"slug": "g", "title": "", "short": "Short one", "download_url": "https:\/\/d"})")
            << rec("g", "g", Download, "https://d", "", "Short one");
        // The JSON number 1.10 is parsed to the value 1.1, so the trailing zero is gone before the
        // mapping sees it. A version that needs its exact spelling has to be served as a string.
        QTest::newRow("version number shortest form")
            << QByteArray(R"({"slug": "g", "title": "G", "version": 1.10, "download_url": "https:\/\/d"})")
            << rec("g", "G", Download, "https://d", "1.1");
        QTest::newRow("integral version")
            << QByteArray(R"({"slug": "g", "title": "G", "version": 2, "download_url": "https:\/\/d"})")
            << rec("g", "G", Download, "https://d", "2");
        // A missing slug does not drop a row; the title then falls back to the empty slug and is
        // empty as well.
        QTest::newRow("no slug but a download url")
            << QByteArray(R"({"download_url": "https:\/\/d"})") << rec("", "", Download, "https://d");
    }

    void row_mapping() {
        QFETCH(QByteArray, row);
        QFETCH(QByteArray, expected);
        const auto game = catalog::detail::row_to_game(Json::parse(row.toStdString()));
        // A dropped row becomes a JSON null, whose dump is the text null used in the table.
        const Json got = game ? catalog::detail::game_to_json(*game) : Json(nullptr);
        QCOMPARE(QByteArray::fromStdString(got.dump()), expected);
    }

    void row_fields_and_defaults() {
        // Covers what the table leaves out: a tagline wins over short, an empty accent takes the
        // default colour, an empty cover url becomes unset, and an unknown key in a served row is
        // ignored, whereas one in the cache file makes the cache unusable.
        const auto game = catalog::detail::row_to_game(Json::parse(R"({
            "slug": "g", "title": "G", "tagline": "T", "short": "S", "genre": "RPG", "platform": "Windows",
            "engine": "Godot", "accent": "", "cover_url": "", "download_url": "https:\/\/d", "unknown": 1})"));
        QVERIFY(game);
        QCOMPARE(game->tagline, QStringLiteral("T"));
        QCOMPARE(game->genre, QStringLiteral("RPG"));
        QCOMPARE(game->platform, QStringLiteral("Windows"));
        QCOMPARE(game->engine, QStringLiteral("Godot"));
        QCOMPARE(game->accent, QStringLiteral("#c9a24a"));
        QCOMPARE(game->cover_url, std::nullopt);
    }

    void cache_file_bytes() {
        rows = Json::parse(R"([
            {"slug": "ember-hollow", "title": "Ember Hollow", "genre": "Survival", "version": "1.4.0"},
            {"slug": "eclair", "title": "\u00c9clair \ud83d\ude80", "download_url": "https:\/\/d/e.zip", "cover_url": ""},
            {"slug": "web", "title": "Web", "play_url": "https:\/\/p"}])");
        const auto games = catalog::fetch_catalog();
        QCOMPARE(games.size(), size_t(2));
        const QByteArray expected = "[\n"
                                    "  {\n"
                                    "    \"slug\": \"ember-hollow\",\n"
                                    "    \"title\": \"Ember Hollow\",\n"
                                    "    \"genre\": \"Survival\",\n"
                                    "    \"platform\": \"\",\n"
                                    "    \"engine\": \"\",\n"
                                    "    \"accent\": \"#c9a24a\",\n"
                                    "    \"version\": \"1.4.0\",\n"
                                    "    \"tagline\": \"\",\n"
                                    "    \"cover_url\": null,\n"
                                    "    \"download_url\": null,\n"
                                    "    \"kind\": \"modpack\"\n"
                                    "  },\n"
                                    "  {\n"
                                    "    \"slug\": \"eclair\",\n"
                                    "    \"title\": \"\\u00c9clair \\ud83d\\ude80\",\n"
                                    "    \"genre\": \"\",\n"
                                    "    \"platform\": \"\",\n"
                                    "    \"engine\": \"\",\n"
                                    "    \"accent\": \"#c9a24a\",\n"
                                    "    \"version\": \"\",\n"
                                    "    \"tagline\": \"\",\n"
                                    "    \"cover_url\": null,\n"
                                    "    \"download_url\": \"https://d/e.zip\",\n"
                                    "    \"kind\": \"download\"\n"
                                    "  }\n"
                                    "]";
        QCOMPARE(read_all(catalog::detail::cache_path()), testing::native_lines(expected));
        // Reading the file back must give the same list the fetch returned, so nothing is lost
        // between writing and loading.
        QCOMPARE(catalog::detail::load_cache(), std::optional(games));
    }

    void empty_live_catalog_writes_empty_cache() {
        // An empty list from the server is a valid answer, not a failure: it is returned as live
        // and stored as an empty array.
        const auto [games, from_cache] = catalog::load_catalog();
        QVERIFY(games.empty());
        QVERIFY(!from_cache);
        QCOMPARE(read_all(catalog::detail::cache_path()), QByteArray("[]"));
    }

    void cache_reading_rules_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("games"); // -1: no usable cache
        QTest::newRow("empty array") << QByteArray("[]") << 0;
        QTest::newRow("minimal records with defaults, a kind of no known word a download")
            << QByteArray(
                   R"([{"slug": "a", "title": "A"}, {"title": "B", "slug": "b", "kind": "modpack"}, {"slug": "c", "title": "C", "kind": "Modpack"}])")
            << 3;
        QTest::newRow("unknown key") << QByteArray(R"([{"slug": "a", "title": "A", "rating": "5"}])") << -1;
        // One bad record makes the whole cache unusable; the valid first record is not salvaged.
        QTest::newRow("missing title") << QByteArray(R"([{"slug": "a", "title": "A"}, {"slug": "b"}])") << -1;
        QTest::newRow("not an array") << QByteArray(R"({"slug": "a", "title": "A"})") << -1;
        QTest::newRow("element not an object") << QByteArray(R"([{"slug": "a", "title": "A"}, "b"])") << -1;
        QTest::newRow("not json") << QByteArray("[{") << -1;
        // This row and the next use ordinary literals, because \x escapes would stay plain text in
        // a raw string.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF[]") << -1;
        QTest::newRow("invalid utf-8") << QByteArray("[{\"slug\": \"a\xff\", \"title\": \"A\"}]") << -1;
        QTest::newRow("wrong value type") << QByteArray(R"([{"slug": "a", "title": 5}])") << -1;
    }

    void cache_reading_rules() {
        QFETCH(QByteArray, content);
        QFETCH(int, games);
        write_all(catalog::detail::cache_path(), content);
        const auto cache = catalog::detail::load_cache();
        QCOMPARE(cache ? int(cache->size()) : -1, games);
        // The count picks out the one row with three records. Another row with three games would
        // run these checks too. The third record shows that the kind is matched by case: "Modpack"
        // is read as a download.
        if (games == 3) {
            QCOMPARE((*cache)[0].kind, catalog::GameKind::Download);
            QCOMPARE((*cache)[0].accent, QStringLiteral("#c9a24a"));
            QCOMPARE((*cache)[0].download_url, std::nullopt);
            QCOMPARE((*cache)[1].kind, catalog::GameKind::Modpack);
            QCOMPARE((*cache)[2].kind, catalog::GameKind::Download);
        }
    }

    void missing_cache_is_absent() { QCOMPARE(catalog::detail::load_cache(), std::nullopt); }

    void fallback_matrix_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<bool>("with_cache");
        // Six failures, each with and without a cache, give twelve rows.
        for (const char *failure : {"503", "redirect", "not-json", "not-a-list", "refused", "self-signed"}) {
            QTest::addRow("%s with cache", failure) << QString::fromLatin1(failure) << true;
            QTest::addRow("%s without cache", failure) << QString::fromLatin1(failure) << false;
        }
    }

    void fallback_matrix() {
        QFETCH(QString, failure);
        QFETCH(bool, with_cache);
        if (with_cache) {
            rows = Json::parse(R"([{"slug": "g", "title": "Cached", "download_url": "https:\/\/d/g.exe"}])");
            // Fills the cache by a good fetch, so it must run before the route is replaced below.
            catalog::fetch_catalog();
        }
        // Declared out here so that the second server is still running when load_catalog is called
        // further down.
        std::unique_ptr<testing::LoopbackServer> untrusted;
        // Takes over the path that init had set. The last return serves not-a-list; for refused
        // and self-signed the settings point elsewhere, so this server is not asked.
        server->route(QStringLiteral("/rest/v1/games"), [failure, this](const testing::SeenRequest &) {
            if (failure == QLatin1String("503"))
                return testing::Reply::text("down", 503);
            // The expected HttpStatusError means that the 302 itself is the failure and the
            // redirect is not followed.
            if (failure == QLatin1String("redirect"))
                return testing::Reply::redirect(server->url("/elsewhere").toEncoded(), 302);
            if (failure == QLatin1String("not-json"))
                return testing::Reply::text("<html>", 200, "text/html");
            return testing::Reply::json({{"slug", "g"}});
        });
        if (failure == QLatin1String("refused"))
            point_at(QStringLiteral("https://127.0.0.1:%1").arg(testing::LoopbackServer::unused_port()));
        if (failure == QLatin1String("self-signed")) {
            untrusted = std::make_unique<testing::LoopbackServer>(testing::Tls::SelfSigned);
            // Answers with a valid empty list, so if the certificate were accepted the load would
            // succeed and the test would fail.
            untrusted->route(QStringLiteral("/rest/v1/games"),
                             [](const auto &) { return testing::Reply::json(Json::array()); });
            point_at(untrusted->origin());
        }

        if (with_cache) {
            const auto [games, from_cache] = catalog::load_catalog();
            QVERIFY(from_cache);
            QCOMPARE(games.size(), size_t(1));
            QCOMPARE(games[0].title, QStringLiteral("Cached"));
        } else {
            try {
                catalog::load_catalog();
                QFAIL("no catalog and no cache, yet no error");
            } catch (const Error &e) {
                // Without a cache the original error reaches the caller, and its type tells the
                // stage that failed: status, TLS, transport or the reading of the body.
                const QString text = e.type_name();
                if (failure == QLatin1String("503") || failure == QLatin1String("redirect"))
                    QCOMPARE(text, QStringLiteral("HttpStatusError"));
                else if (failure == QLatin1String("self-signed"))
                    QCOMPARE(text, QStringLiteral("HttpTlsError"));
                else if (failure == QLatin1String("refused"))
                    QCOMPARE(text, QStringLiteral("HttpTransportError"));
                else
                    QCOMPARE(text, QStringLiteral("JsonError"));
            }
            // A failed load must not leave a file behind that a later load could take for a
            // catalog.
            QVERIFY(!QFile::exists(catalog::detail::cache_path()));
        }
    }

    void body_of_another_shape_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("an object") << QByteArray(R"({"slug": "g"})") << "is not a list of games";
        // The first entry is good, yet the fetch throws: an entry that is no object fails the
        // whole list, while an object that does not qualify is merely left out.
        QTest::newRow("an entry not an object")
            << QByteArray(R"([{"slug": "g", "title": "G", "download_url": "https:\/\/d"}, 3])")
            << "holds an entry that is not a game";
    }

    void body_of_another_shape() {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        rows = Json::parse(body.toStdString());
        try {
            catalog::fetch_catalog();
            QFAIL("a catalog of another shape was taken");
        } catch (const JsonError &e) {
            // The message names the host and port asked, so the expected text is built from the
            // port of the running server.
            QCOMPARE(e.message(), QStringLiteral("The catalog from 127.0.0.1:%1 %2").arg(server->port()).arg(message));
        }
        QVERIFY(!QFile::exists(catalog::detail::cache_path()));
    }

    void unwritable_cache_keeps_live_list() {
        // A folder where the cache file should be: the write fails, the live list is still returned.
        QDir().mkpath(catalog::detail::cache_path());
        rows = Json::parse(R"([{"slug": "g", "title": "G", "download_url": "https:\/\/d"}])");
        QCOMPARE(catalog::fetch_catalog().size(), size_t(1));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCatalog)
#include "tst_catalog.moc"
