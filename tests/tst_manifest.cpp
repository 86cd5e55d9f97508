/*
 * Checks how a modpack manifest is validated, converted, loaded from disk and fetched over HTTP.
 * Manifest::from_dict() is driven directly with JSON for the exact messages and conversions, while
 * the fetching tests run against a loopback server that plays redirects, busy spells and stalls.
 * The last test joins the parts: resolve_manifest() asks the configured site first and falls back
 * to the bundled copy. It changes the process-wide settings and puts a file beside the program,
 * and undoes both at its end.
 */
#include "modules/manifest.h"

#include "loopbackserver.h"
#include "modules/config.h"
#include "platform/errors.h"
#include "platform/http.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QTimer>

using namespace thornmere;
using json::Json;
using manifest::Manifest;
using manifest::ModEntry;

// Lets a list of replies serve as a column of test data in from_url_retries_data(). The macro has
// to stand outside any namespace, hence the full type name.
Q_DECLARE_METATYPE(QList<thornmere::testing::Reply>)

class TestManifest : public QObject {
    Q_OBJECT

    // The retry waits shrink a hundredfold; the texts still name the waits as meant.
    const testing::ScopedRetryTimeScale quick_retries{0.01};

private Q_SLOTS:
    // Qt Test runs this once before the first test, so the trust is in place before any server is
    // contacted.
    void initTestCase() { testing::trust_test_ca(); }

    void validation_messages_data() {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("message");
        // The three keys checked before 'mods', all valid, so the rows built on it can fail in
        // their mods alone. It ends in a comma and needs another member after it.
        const QByteArray head = R"("packName": "P", "packVersion": "1", "gameVersion": "1.21.0", )";
        QTest::newRow("root not an object") << QByteArray("[]") << "Manifest root must be a JSON object";
        // Both packName and mods are missing here; the message names the one that is checked
        // first.
        QTest::newRow("first missing key in check order")
            << QByteArray(R"({"packVersion": "1", "gameVersion": "1"})") << "Manifest missing required key: 'packName'";
        // A key that is present with null counts as there, so the check moves on to the fourth
        // key.
        QTest::newRow("null values pass the key check, missing mods fails")
            << QByteArray(R"({"packName": null, "packVersion": null, "gameVersion": null})")
            << "Manifest missing required key: 'mods'";
        QTest::newRow("mods empty") << QByteArray("{" + head + R"("mods": []})")
                                    << "Manifest 'mods' must be a non-empty list";
        QTest::newRow("mods an object") << QByteArray("{" + head + R"("mods": {"name": "x"}})")
                                        << "Manifest 'mods' must be a non-empty list";
        // The first two entries are valid, one by modid and one by assetid, and the index counts
        // from 0, so the third is mods[2].
        QTest::newRow("third mod a text")
            << QByteArray("{" + head + R"("mods": [{"name": "a", "modid": "a"}, {"name": "b", "assetid": 2}, "c"]})")
            << "mods[2] must be an object with a 'name'";
        QTest::newRow("empty name") << QByteArray("{" + head + R"("mods": [{"name": "", "modid": "a"}]})")
                                    << "mods[0] must be an object with a 'name'";
        QTest::newRow("no identifier") << QByteArray("{" + head + R"("mods": [{"name": "Carry On"}]})")
                                       << "mods[0] ('Carry On') needs a 'modid' or 'assetid'";
        // Names appear as Python's repr would show them. Single quotes are the rule, and a name
        // with an apostrophe but no double quote switches to double quotes. In the next row the
        // name has both, so it stays in single quotes with the apostrophe escaped.
        QTest::newRow("apostrophe in name") << QByteArray("{" + head + R"("mods": [{"name": "Smith\u0027s Kit"}]})")
                                            << "mods[0] (\"Smith's Kit\") needs a 'modid' or 'assetid'";
        QTest::newRow("both quotes in name") << QByteArray("{" + head + R"("mods": [{"name": "a\u0027b\u0022c"}]})")
                                             << "mods[0] ('a\\'b\"c') needs a 'modid' or 'assetid'";
        // The name is trimmed on conversion, after this check, so the message shows it with its
        // outer spaces; the tab inside appears as an escape.
        QTest::newRow("name untrimmed in message") << QByteArray("{" + head + R"("mods": [{"name": " Tab\tbed "}]})")
                                                   << "mods[0] (' Tab\\tbed ') needs a 'modid' or 'assetid'";
        QTest::newRow("no-break space and line separator in name escaped")
            << QByteArray("{" + head + R"("mods": [{"name": "No\u00a0Break\u2028Line"}]})")
            << "mods[0] ('No\\xa0Break\\u2028Line') needs a 'modid' or 'assetid'";
        // Any name that is not empty passes the name check, even a number, which is then shown
        // without quotes.
        QTest::newRow("numeric name") << QByteArray("{" + head + R"("mods": [{"name": 42}]})")
                                      << "mods[0] (42) needs a 'modid' or 'assetid'";
        // The empty assetid passes the key check and fails on conversion, while the second entry
        // is not even an object. The error must be about mods[0], so each entry is checked and
        // converted before the next is looked at. The empty message asks for that prefix alone.
        QTest::newRow("earlier conversion failure wins")
            << QByteArray("{" + head + R"("mods": [{"name": "a", "assetid": ""}, "b"]})") << QString();
    }

    void validation_messages() {
        QFETCH(QByteArray, document);
        QFETCH(QString, message);
        try {
            Manifest::from_dict(Json::parse(document.toStdString()));
            QFAIL("accepted");
        } catch (const ValueError &e) {
            if (!message.isEmpty())
                QCOMPARE(e.message(), message);
            else
                QVERIFY2(e.message().startsWith(QLatin1String("mods[0]")), qPrintable(e.message()));
        }
    }

    void conversions() {
        const Manifest m = Manifest::from_dict(Json::parse(R"({
            "packName": "Ember Hollow", "packVersion": 1.10, "gameVersion": "1.21.5",
            "gameInstallerUrl": "", "dllFileUrl": "https:\/\/x/y.dll", "extra": true,
            "mods": [
                {"name": "  Carry On  ", "modid": "CarryOn", "pinnedVersion": 1.10},
                {"name": "By asset", "assetid": "  -123 "},
                {"name": "Fraction", "assetid": 12.9, "pinnedVersion": ""},
                {"name": "Both", "modid": "both", "assetid": 7},
                {"name": "   ", "modid": "blank"}
            ]})"));
        QCOMPARE(m.pack_name, QStringLiteral("Ember Hollow"));
        // The number 1.10 is the same value as 1.1 once parsed, so the zero is lost. A pack that
        // needs "1.10" has to write it as text.
        QCOMPARE(m.pack_version, QStringLiteral("1.1"));
        QCOMPARE(m.game_installer_url, std::nullopt);
        // JSON allows a slash to be written as \/, and parsing turns it back into a plain one.
        QCOMPARE(m.dll_file_url, std::optional<QString>(QStringLiteral("https://x/y.dll")));
        QCOMPARE(m.mods.size(), size_t(5));
        // The name is trimmed and the modid lowercased, so "CarryOn" becomes "carryon".
        QCOMPARE(m.mods[0], (ModEntry{QStringLiteral("Carry On"), QStringLiteral("carryon"), std::nullopt,
                                      QStringLiteral("1.1")}));
        // Text is accepted as an assetid too: the spaces around it are ignored and the sign is
        // kept.
        QCOMPARE(m.mods[1].assetid, std::optional<qint64>(-123));
        QCOMPARE(m.mods[1].ref(), QStringLiteral("-123"));
        // A fraction is cut, not rounded: 12.9 gives 12.
        QCOMPARE(m.mods[2].assetid, std::optional<qint64>(12));
        QCOMPARE(m.mods[2].pinned_version, std::nullopt);
        // With both identifiers present, the modid is used as the reference and assetid 7 is
        // passed over.
        QCOMPARE(m.mods[3].ref(), QStringLiteral("both"));
        // Three spaces are not empty, so the name check lets them through, and trimming then
        // leaves nothing.
        QCOMPARE(m.mods[4].name, QString());
    }

    // Validation asks for the key, not for a usable value, so these entries are accepted and the
    // lack of an identifier comes to light in ref().
    void reference_needs_an_identifier_data() {
        QTest::addColumn<QByteArray>("mod");
        QTest::newRow("empty modid") << QByteArray(R"({"name": "Ghost", "modid": ""})");
        QTest::newRow("null assetid") << QByteArray(R"({"name": "Ghost", "assetid": null})");
    }

    void reference_needs_an_identifier() {
        QFETCH(QByteArray, mod);
        Json doc = {{"packName", "P"}, {"packVersion", "1"}, {"gameVersion", "1"}, {"mods", Json::array()}};
        doc["mods"].push_back(Json::parse(mod.toStdString()));
        const Manifest m = Manifest::from_dict(doc); // passes validation
        try {
            (void)m.mods[0].ref();
            QFAIL("a reference was formed");
        } catch (const ValueError &e) {
            QCOMPARE(e.message(), QStringLiteral("Mod 'Ghost' has neither modid nor assetid"));
        }
    }

    void load_rejects_byte_order_mark() {
        testing::TestEnv env;
        const QString path = env.root() + QStringLiteral("/modpack.json");
        // Apart from the three leading bytes of the mark, this is a valid manifest, so the mark
        // alone causes the error.
        testing::write_all(path, "\xEF\xBB\xBF{\"packName\": \"P\", \"packVersion\": \"1\", \"gameVersion\": \"1\", "
                                 "\"mods\": [{\"name\": \"a\", \"modid\": \"a\"}]}");
        QVERIFY_THROWS_EXCEPTION(JsonError, Manifest::load(path));
    }

    void fallback_copy_is_a_valid_pack() {
        const Manifest m = Manifest::load(manifest::bundled_manifest_path());
        QCOMPARE(m.pack_name, QStringLiteral("Ember Hollow"));
        QVERIFY(!m.mods.empty());
        // ref() throws when a mod has no usable identifier, so this loop covers what validation
        // lets through.
        for (const ModEntry &mod : m.mods)
            QVERIFY(!mod.ref().isEmpty());
    }

    void from_url() {
        testing::LoopbackServer site;
        // A braced list of pairs that start with a text becomes an object. The extra braces around
        // the mod make 'mods' an array holding one object.
        const Json doc = {{"packName", "Ember Hollow"},
                          {"packVersion", "2.0.0"},
                          {"gameVersion", "1.21.5"},
                          {"mods", {{{"name", "Carry On"}, {"modid", "carryon"}}}}};
        site.route(QStringLiteral("/s/AbC123/download"), [doc](const auto &) { return testing::Reply::json(doc); });
        site.route(QStringLiteral("/old/modpack.json"), [&site](const auto &) {
            return testing::Reply::redirect(site.url("/s/AbC123/download").toEncoded());
        });

        // A link to a share page is turned into its download address: the spaces and the final
        // slash go and /download is added. The log confirms the path that was requested.
        QCOMPARE(Manifest::from_url(site.origin() + QStringLiteral("/s/AbC123/  ")).pack_version,
                 QStringLiteral("2.0.0"));
        QCOMPARE(site.requests().last().path, QStringLiteral("/s/AbC123/download"));
        // This address answers with a redirect, so the manifest arrives only if the redirect is
        // followed.
        QCOMPARE(Manifest::from_url(site.origin() + QStringLiteral("/old/modpack.json")).mods.size(), size_t(1));
        try {
            Manifest::from_url(site.origin() + QStringLiteral("/missing.json"));
            QFAIL("a 404 was accepted");
        } catch (const http::HttpStatusError &e) {
            QCOMPARE(e.status(), 404);
        }
    }

    void from_url_retries_data() {
        QTest::addColumn<QList<testing::Reply>>("replies");
        QTest::addColumn<int>("retries");
        QTest::addColumn<int>("status"); // of the failure that stands; 0: the manifest arrives
        QTest::addColumn<QList<int>>("waits");
        const testing::Reply manifest = testing::Reply::json({{"packName", "P"},
                                                              {"packVersion", "2"},
                                                              {"gameVersion", "1"},
                                                              {"mods", {{{"name", "a"}, {"modid", "a"}}}}});
        const testing::Reply busy = testing::Reply::text("busy", 503);
        // Each wait doubles the one before, starting at 1000 ms, and two failures use up two of
        // the three retries.
        QTest::newRow("busy twice, then the manifest")
            << QList{busy, busy, manifest} << 3 << 0 << QList<int>{1000, 2000};
        // A single reply stands for all four requests, the first and three retries, so the last
        // reply in the list is repeated once the list runs out.
        QTest::newRow("always busy") << QList{busy} << 3 << 503 << QList<int>{1000, 2000, 4000};
        // The manifest is next in line, so a retry would succeed; the expected 404 shows that none
        // was made.
        QTest::newRow("404 is final") << QList{testing::Reply::text("no", 404), manifest} << 3 << 404 << QList<int>{};
        QTest::newRow("not asked for") << QList{busy, manifest} << 0 << 503 << QList<int>{};
    }

    void from_url_retries() {
        QFETCH(QList<testing::Reply>, replies);
        QFETCH(int, retries);
        QFETCH(int, status);
        QFETCH(QList<int>, waits);
        testing::LoopbackServer site;
        site.route(QStringLiteral("/modpack.json"), testing::in_turn(replies));
        QList<int> seen;
        // The callback receives the wait as meant, before quick_retries shortens it: it is told
        // 1000 ms while the real pause is about 10 ms.
        const auto on_retry = [&seen](int, std::chrono::milliseconds wait, const QString &) {
            seen.append(int(wait.count()));
        };
        // Stays 0 when the manifest arrives, which matches the status 0 in the data.
        int failed_with = 0;
        try {
            QCOMPARE(Manifest::from_url(site.origin() + QStringLiteral("/modpack.json"), http::Seconds{3.0}, {},
                                        retries, on_retry)
                         .pack_version,
                     QStringLiteral("2"));
        } catch (const http::HttpStatusError &e) {
            failed_with = e.status();
        }
        QCOMPARE(failed_with, status);
        QCOMPARE(seen, waits);
        // One request to begin with and one more after each wait, so no retry went unannounced.
        QCOMPARE(site.requests().size(), waits.size() + 1);
    }

    void from_url_stops_when_cancelled() {
        testing::LoopbackServer site;
        site.route(QStringLiteral("/modpack.json"), [](const auto &) {
            testing::Reply stalled;
            stalled.stall_before_headers = true;
            return stalled;
        });
        const CancelFlag cancel = make_cancel_flag();
        // The timer belongs to this thread, which is busy inside from_url(), so it can fire only
        // if that call runs an event loop while it waits. The flag is captured by value to keep it
        // valid for the callback.
        QTimer::singleShot(200, [cancel] { cancel->store(true); });
        QElapsedTimer clock;
        clock.start();
        QVERIFY_THROWS_EXCEPTION(
            Cancelled, Manifest::from_url(site.origin() + QStringLiteral("/modpack.json"), http::Seconds{6.0}, cancel));
        // Well under the 6 second timeout, so it was the flag that ended the call and not the
        // timeout.
        QVERIFY(clock.elapsed() < 3000);
    }

    void resolve_prefers_the_site_and_falls_back() {
        testing::LoopbackServer site;
        site.route(QStringLiteral("/emberhollow/modpack.json"), [](const auto &) {
            return testing::Reply::json({{"packName", "Live"},
                                         {"packVersion", "9"},
                                         {"gameVersion", "1"},
                                         {"mods", {{{"name", "a"}, {"modid", "a"}}}}});
        });
        config::set_settings({QString(), QString(), QStringLiteral("127.0.0.1:%1").arg(site.port()), std::nullopt});
        QCOMPARE(manifest::resolve_manifest().pack_name, QStringLiteral("Live"));

        // Nothing listens on this port, so the request fails and the bundled copy has to be used
        // instead.
        config::set_settings({QString(), QString(),
                              QStringLiteral("127.0.0.1:%1").arg(testing::LoopbackServer::unused_port()),
                              std::nullopt});
        QCOMPARE(manifest::resolve_manifest(), Manifest::load(manifest::bundled_manifest_path()));

        // A damaged copy beside the program takes precedence over the source tree's, and its error propagates.
        const QString packed = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("modpack.json"));
        testing::write_all(packed, "{ not json");
        QCOMPARE(manifest::bundled_manifest_path(), packed);
        // The settings still point at the dead port, so this call falls back to the bundled path
        // and meets the damaged file.
        QVERIFY_THROWS_EXCEPTION(JsonError, manifest::resolve_manifest());
        // The file and the settings both outlast the test: left in place, the damaged copy would
        // be the bundled manifest for later runs, and fallback_copy_is_a_valid_pack() would fail
        // on it.
        QFile::remove(packed);
        config::set_settings(config::built_in_settings());
    }
};

QTEST_GUILESS_MAIN(TestManifest)
#include "tst_manifest.moc"
