/*
 * Exercises the services that download and play a single game and those that sync a modpack, end
 * to end against an HTTPS server on loopback and a throwaway set of user folders. Each test routes
 * canned answers on the server, runs an install or a sync, and then compares four things: the
 * error text, the progress reports, the requests the server saw and the files left on disk.
 * RangeHost supplies the answers for interrupted downloads, and its record of part file sizes is
 * matched against the Range headers sent. The environment, server, time-outs and settings are made
 * anew for each data row, so rows share no library record or folder.
 */
#include "services/services.h"

#include "democommunity.h"
#include "loopbackserver.h"
#include "modules/config.h"
#include "modules/installer.h"
#include "modules/library.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/http.h"
#include "testenv.h"
#include "zipfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

using namespace thornmere;
using catalog::GameInfo;
using services::DownloadGameService;
using testing::LoopbackServer;
using testing::read_all;
using testing::Reply;
using testing::SeenRequest;
using testing::tree;
using testing::write_all;
using testing::zip_bytes;

// QFETCH and addColumn carry their values in a QVariant, which needs each of these types declared
// as a metatype.
Q_DECLARE_METATYPE(thornmere::testing::Reply)
Q_DECLARE_METATYPE(QList<thornmere::testing::Reply>)
Q_DECLARE_METATYPE(thornmere::downloader::ModStatus)
using ReplyMap = QMap<int, thornmere::testing::Reply>;
// The alias is needed because the comma in QMap<int, Reply> would split the macro's argument in
// two.
Q_DECLARE_METATYPE(ReplyMap)

namespace {

// One call of a progress callback, kept whole so that a test can compare it with an expected
// value. Where the amount is unknown the tests expect done -1 and total 0, as in {-1, 0,
// "Connecting…"}; a measured download carries bytes in both.
struct Report {
    qint64 done;
    qint64 total;
    QString text;
    bool operator==(const Report &) const = default;
};

// Collects progress calls for a test to examine afterwards. The function from fn() holds a pointer
// to this object, so the Recorder must outlive the install or sync it is handed to. The mutex
// covers the appends; the tests read reports without it, once the call under test has returned.
struct Recorder {
    std::mutex mutex;
    std::vector<Report> reports;
    services::ProgressFn fn() {
        return [this](qint64 done, qint64 total, const QString &text) {
            std::lock_guard lock(mutex);
            reports.push_back({done, total, text});
        };
    }
};

// A url of nullopt makes a catalog entry without a download address, which is not the same value
// as an empty string; both are tried. The title is built from the slug, so slug "g" appears in
// error and retry texts as "Title of g".
GameInfo game(const QString &slug, const std::optional<QString> &url, const QString &version = QStringLiteral("1.0")) {
    GameInfo g;
    g.slug = slug;
    g.title = QStringLiteral("Title of ") + slug;
    g.version = version;
    g.download_url = url;
    return g;
}

// A stand-in game: a shell script that writes the folder it was started in.
// The stand-in game: once started it writes "game <working folder>" to `report`.
QByteArray game_script(const QString &report) {
    // The variable belongs to the whole process and stays set after the call. Later calls that
    // only rebuild the bytes for a comparison must therefore pass the same report path, or the
    // path set here would move under a game that is started afterwards.
    qputenv(testing::DemoCommunity::PLAYLOG_ENV, report.toLocal8Bit());
    return testing::DemoCommunity::game_script(QStringLiteral("game"));
}

// A file host that answers Range requests (If-Range on its ETag or Last-Modified) and can be told to cut
// the next answers at given offsets of the file, or to misbehave in the ways a resume must survive.
struct RangeHost {
    // What the host serves and what it has noted. The handler reads and changes it under the mutex
    // when a request comes in; a test may change it between two installs to act as a server whose
    // file has moved on.
    struct State {
        std::mutex mutex;
        QByteArray body;
        QByteArray etag;
        QByteArray last_modified = "Sun, 20 Dec 2026 10:00:00 GMT";
        std::vector<qint64> cuts;     // one per answer of the file, offsets in the whole file; used up in order
        std::map<int, qint64> stalls; // by answer number from 0: stop sending at this offset of the whole file
        std::map<int, Reply> instead; // by answer number from 0: this answer, not the file (uses up no cut)
        bool honour_range = true;
        bool lie_about_range = false; // 206 whose Content-Range starts at 0
        // When set, If-Range is not looked at and 206 answers carry these validators instead of the file's:
        // a mirror that serves a part of whatever it holds now.
        std::optional<QList<QPair<QByteArray, QByteArray>>> partial_validators;
        QString watched;             // a part file whose size is noted as each request comes in
        std::vector<qint64> on_disk; // its sizes then; -1 while it does not exist
        // Counts each request, also those answered from `instead`, and is not reset between
        // installs. The keys of `stalls` and `instead` thus run on: if a first install made three
        // requests, the first request of the next one has number 3.
        int answered = 0;
    };
    // Shared rather than owned, because the handler keeps its own reference. The server lives
    // until cleanup(), after a test's local RangeHost is gone, and the route still needs the state
    // until then.
    std::shared_ptr<State> state = std::make_shared<State>();

    // Builds the answer to one request in a fixed order: note the part file's size, number the
    // request, take a replacement answer if there is one, use up a cut, then choose between a
    // partial and a full answer. The mutex is held throughout, so simultaneous requests are
    // numbered and given their cuts one at a time.
    testing::Handler handler() const {
        return [state = state](const SeenRequest &req) {
            std::lock_guard lock(state->mutex);
            // Measured before anything is answered, so the size is what the client had on disk
            // when it chose its Range header. ranges_follow_the_disk() relies on one entry per
            // request, in the order of arrival.
            if (!state->watched.isEmpty())
                state->on_disk.push_back(QFileInfo::exists(state->watched) ? QFileInfo(state->watched).size() : -1);
            const int number = state->answered++;
            if (const auto it = state->instead.find(number); it != state->instead.end())
                return it->second;
            const qint64 size = state->body.size();
            qint64 cut = -1;
            // A cut is used up by this answer whatever its form, even a 416 that sends no body.
            // Once the list is empty the cut stays -1 and the file is sent to its end.
            if (!state->cuts.empty()) {
                cut = state->cuts.front();
                state->cuts.erase(state->cuts.begin());
            }
            const auto stall = state->stalls.find(number);
            Reply reply;
            reply.headers.append({"Last-Modified", state->last_modified});
            if (!state->etag.isEmpty())
                reply.headers.append({"ETag", state->etag});
            const QByteArray range = req.header("Range");
            const QByteArray if_range = req.header("If-Range");
            // Decides whether the client's part still belongs to the file now served. A request
            // without If-Range passes, as does one naming the current ETag or date; with
            // partial_validators set the question is not asked at all. If this is false, a Range
            // request gets the whole file with status 200.
            const bool same = state->partial_validators || if_range.isEmpty() || if_range == state->etag ||
                              if_range == state->last_modified;
            // Accepts just the open-ended form "bytes=N-". For "bytes=1000-", which has 11
            // characters, mid(6, 4) takes "1000". Other forms fall through to the full answer,
            // which HTTP allows a server to give to a Range request.
            if (state->honour_range && range.startsWith("bytes=") && range.endsWith('-') && same) {
                const qint64 from = range.mid(6, range.size() - 7).toLongLong();
                if (from >= size) {
                    reply.status = 416;
                    reply.headers.append({"Content-Range", "bytes */" + QByteArray::number(size)});
                    return reply;
                }
                // Only the announced start is changed. The body below still begins at `from`, so
                // the header is the one sign that the answer does not fit what was asked.
                const qint64 first = state->lie_about_range ? 0 : from;
                reply.status = 206;
                // Replaces the list made above, so Last-Modified and ETag of the file go too. An
                // empty list leaves a 206 with nothing but its Content-Range to identify it, hence
                // the assignment before that header is appended.
                if (state->partial_validators)
                    reply.headers = *state->partial_validators;
                reply.headers.append({"Content-Range", "bytes " + QByteArray::number(first) + '-' +
                                                           QByteArray::number(size - 1) + '/' +
                                                           QByteArray::number(size)});
                reply.body = state->body.mid(from);
                // Cuts and stalls are given as offsets in the whole file but the reply counts from
                // its own first byte. With a cut at 900 and a resume from 600, 300 bytes are sent.
                // A cut that lies before the resume point gives 0, an answer that ends before its
                // body; -1 stays -1 and means no cut.
                reply.cut_after = cut < 0 ? -1 : std::max<qint64>(0, cut - from);
                if (stall != state->stalls.end())
                    reply.stall_after = std::max<qint64>(0, stall->second - from);
                return reply;
            }
            reply.body = state->body;
            reply.cut_after = cut;
            if (stall != state->stalls.end())
                reply.stall_after = stall->second;
            return reply;
        };
    }
};

// Each request asked for exactly the rest of what was on disk when it came in, under the file's validator.
void ranges_follow_the_disk(const QList<SeenRequest> &seen, const std::vector<qint64> &on_disk,
                            const QByteArray &validator) {
    // A failed check returns from this helper alone, so the calling test goes on; a caller that
    // wants to react has to ask QTest::currentTestFailed(). The sizes are compared first because
    // the loop indexes both lists together.
    QCOMPARE(std::size_t(seen.size()), on_disk.size());
    for (qsizetype i = 0; i < seen.size(); ++i) {
        // Sizes of -1 (no file) and 0 both call for a plain request without Range and If-Range.
        // With 5000 bytes on disk the request must carry "bytes=5000-" and the validator; any
        // other offset would leave a gap or repeat bytes in the joined file.
        const qint64 from = on_disk[std::size_t(i)];
        const QByteArray note = "request " + QByteArray::number(i) + ", " + QByteArray::number(from) + " bytes on disk";
        QVERIFY2(seen[i].header("Range") == (from > 0 ? "bytes=" + QByteArray::number(from) + '-' : QByteArray()),
                 note.constData());
        QVERIFY2(seen[i].header("If-Range") == (from > 0 ? validator : QByteArray()), note.constData());
    }
}

// --- the modpack service -------------------------------------------------------------------------------------

manifest::Manifest pack(const QString &version, int mods) {
    // Makes `mods` entries numbered from 1, with ids "mod1", "mod2" and so on. serve_mods() routes
    // the same ids, so the count given here should not exceed the count served unless a missing
    // mod is wanted.
    manifest::Manifest m{QStringLiteral("Ember Hollow"), version, QStringLiteral("1.21.0"), {}, {}, {}};
    for (int i = 1; i <= mods; ++i)
        m.mods.push_back({QStringLiteral("Mod %1").arg(i), QStringLiteral("mod%1").arg(i), std::nullopt, std::nullopt});
    return m;
}

// The slug has to be one the modpack service has an address configured for;
// modpack_service_needs_a_configured_slug() shows that another slug makes the constructor throw.
GameInfo ember() {
    GameInfo g;
    g.slug = QStringLiteral("ember-hollow");
    g.title = QStringLiteral("Ember Hollow");
    g.kind = catalog::GameKind::Modpack;
    return g;
}

} // namespace

// The fixture. init() and cleanup() run around each data row and not just around each test
// function, so a row begins with empty user folders, no library records and a server without
// routes or recorded requests.
class TestServices : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::TestEnv> env;
    // Optional so that each row can set it afresh and cleanup() can end it. Tests needing other
    // limits make a local ScopedTimeouts, which is destroyed when the test function returns,
    // before this one is reset.
    std::optional<testing::ScopedTimeouts> timeouts;
    std::unique_ptr<LoopbackServer> server;

    QString games() const { return env->localappdata() + QStringLiteral("/ThornmereLauncher/games"); }
    // Fully encoded, so a space reaches the service as "%20", the way a catalog address would hold
    // it. Routes are matched on the decoded path, while SeenRequest::target keeps the encoded
    // text.
    QString url(const QString &path) const { return server->url(path).toString(QUrl::FullyEncoded); }
    QString mods() const { return env->appdata() + QStringLiteral("/VintagestoryData/Mods"); }

    // A Mod DB and its file host on the loopback server: mod i has one release, "modi_1.0.zip".
    void serve_mods(int count, int failing = 0) {
        // Numbering starts at 1, so the default failing = 0 matches no mod. The delays differ from
        // neighbour to neighbour: mod 1 gets 37 % 23 = 14 ms, mod 2 gets 74 % 23 = 5 ms, mod 3
        // gets 111 % 23 = 19 ms. A file's content is its own name, which lets a test tell that the
        // right one landed. A failing mod still resolves; its file is what answers 404.
        for (int i = 1; i <= count; ++i) {
            const QString file = QStringLiteral("mod%1_1.0.zip").arg(i);
            const json::Json release = {{"modversion", "1.0"},
                                        {"mainfile", json::sstr(url(QStringLiteral("/files/") + file))},
                                        {"filename", json::sstr(file)},
                                        {"tags", json::Json::array({"1.21.0"})}};
            Reply answer = Reply::json({{"mod", {{"releases", json::Json::array({release})}}}, {"statuscode", "200"}});
            answer.delay_ms = (i * 37) % 23; // mods finish out of order
            serve(QStringLiteral("/api/mod/mod%1").arg(i), answer);
            serve(QStringLiteral("/files/") + file,
                  i == failing ? Reply::text("gone", 404) : Reply::text(file.toUtf8()));
        }
    }
    void serve(const QString &path, Reply reply) {
        // The reply is copied into the route, so the caller's object may go. Serving a path a
        // second time replaces its earlier answer, which replacing_a_single_file_game() and the
        // second sync of failed_mod_leaves_pack_version_unrecorded() depend on.
        server->route(path, [reply](const SeenRequest &) { return reply; });
    }

    // The retry waits shrink a hundredfold; the texts still name the waits as meant.
    const testing::ScopedRetryTimeScale quick_retries{0.01};

private Q_SLOTS:
    // Runs once before the first test. The loopback server speaks HTTPS, so its certificate must
    // be accepted by the process before any request is made.
    void initTestCase() { testing::trust_test_ca(); }

    void init() {
        // The environment comes first because the folders derived from it are where the services
        // write. The server must exist before the settings are made, as they carry its port and
        // origin: the site as host and port, the Mod DB as a full address ending in "/api".
        env = std::make_unique<testing::TestEnv>();
        installer::detail::reset_game_probe_dirs();
        server = std::make_unique<LoopbackServer>();
        timeouts.emplace(config::Timeouts{.game_download = std::chrono::milliseconds(1500)});
        config::set_settings({QString(), QString(), QStringLiteral("127.0.0.1:%1").arg(server->port()),
                              server->origin() + QStringLiteral("/api")});
    }
    void cleanup() {
        // The server goes before the folders: a handler such as RangeHost's looks at a part file
        // inside them while it answers.
        server.reset();
        env.reset();
        timeouts.reset();
    }

    // The expectations together describe how a name is taken from an address. The query is dropped
    // before the last slash is sought, or "?token=a/b.zip" would give "b.zip". Then the last part
    // that is neither empty nor "." is used, with no special place for the host, so an address
    // without a path gives "cdn.example.org". A name that cannot serve as a file name gives way to
    // the slug with ".bin".
    void file_name_rule_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("query dropped, escapes kept") << "https://h.test/dl/Game%20Setup.exe?token=a/b.zip"
                                                     << "Game%20Setup.exe";
        QTest::newRow("fragment stays") << "https://h.test/a/game.exe#part"
                                        << "game.exe#part";
        QTest::newRow("nothing after host") << "https://cdn.example.org"
                                            << "cdn.example.org";
        QTest::newRow("trailing slash") << "https://h.test/dir/"
                                        << "dir";
        QTest::newRow("dot parts") << "https://h.test/a/./."
                                   << "a";
        // A ".." is not skipped as "." is; it counts as the last part and is refused, so no name
        // can lead out of the game's folder.
        QTest::newRow("dot dot") << "https://h.test/a/.."
                                 << "slug.bin";
        // The last part here is "h.test:8443", and a colon cannot stand in a Windows file name, so
        // the slug takes over.
        QTest::newRow("port makes a colon") << "https://h.test:8443"
                                            << "slug.bin";
        QTest::newRow("backslash") << "https://h.test/a\\b.exe"
                                   << "b.exe";
        QTest::newRow("only a query") << "?x=1"
                                      << "slug.bin";
        QTest::newRow("device name") << "https://h.test/aux.exe"
                                     << "slug.bin";
        QTest::newRow("short-name shape is a name like any") << "https://h.test/dl/Cinder~1.zip"
                                                             << "Cinder~1.zip";
        QTest::newRow("trailing dot") << "https://h.test/game.exe."
                                      << "slug.bin";
        // The NUL is appended as a QChar because a plain character literal would end at it, and
        // the row would then test an ordinary name.
        QTest::newRow("control character") << QStringLiteral("https://h.test/game.exe") + QChar(0) << "slug.bin";
    }
    void file_name_rule() {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        QCOMPARE(services::detail::download_file_name(url, QStringLiteral("slug")), expected);
    }

    // An update is offered when the recorded text differs from the catalog's, with two exceptions:
    // an empty catalog version and a game without a record. No order is looked for, so a catalog
    // that goes from "2.0" back to "1.0" offers an update as well.
    void update_available_data() {
        QTest::addColumn<std::optional<QString>>("recorded"); // absent: no record
        QTest::addColumn<QString>("catalog");
        QTest::addColumn<bool>("expected");
        QTest::newRow("1.2 vs 1.10: text comparison") << std::optional<QString>("1.2") << "1.10" << true;
        QTest::newRow("lower catalog version") << std::optional<QString>("2.0") << "1.0" << true;
        QTest::newRow("same") << std::optional<QString>("1.0") << "1.0" << false;
        QTest::newRow("empty catalog version") << std::optional<QString>("1.0") << "" << false;
        QTest::newRow("no record") << std::optional<QString>() << "1.0" << false;
    }
    void update_available() {
        QFETCH(std::optional<QString>, recorded);
        QFETCH(QString, catalog);
        QFETCH(bool, expected);
        // Each row has fresh user folders, so leaving the record out here really means that the
        // game is not installed.
        if (recorded)
            library::set_installed(QStringLiteral("g"), *recorded, std::nullopt);
        QCOMPARE(DownloadGameService(game(QStringLiteral("g"), std::nullopt, catalog)).update_available(), expected);
    }

    void no_url_creates_nothing_data() {
        QTest::addColumn<std::optional<QString>>("url");
        QTest::newRow("absent") << std::optional<QString>();
        QTest::newRow("empty") << std::optional<QString>("");
    }
    void no_url_creates_nothing() {
        QFETCH(std::optional<QString>, url);
        try {
            // Nothing is served on purpose: the refusal has to come from the missing address
            // itself. Reaching QFAIL means that no exception came; it records the failure and
            // returns from the test.
            DownloadGameService(game(QStringLiteral("g"), url)).install({});
            QFAIL("expected RuntimeError");
        } catch (const RuntimeError &e) {
            QCOMPARE(error_text(e), QStringLiteral("RuntimeError: This game has no download URL."));
        }
        QVERIFY(!QFileInfo::exists(games() + QStringLiteral("/g")));
    }

    // Code we will run must not travel in the clear. Any request that did go out would reach this
    // proxy on loopback, so a fault cannot touch a real address.
    void insecure_url_is_refused_before_anything() {
        // Speaks plain HTTP so that a request which did go out would be received and show up in
        // requests(), where an HTTPS server would see just a failed handshake.
        LoopbackServer proxy(testing::Tls::None);
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy.port()));
        // The proxy setting belongs to the whole application and would divert the requests of
        // later tests. The guard is declared after the proxy server and so runs before it is
        // destroyed, which means the setting never names a closed port.
        const auto restore = qScopeGuard([] { QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy); });
        Recorder rec;
        try {
            DownloadGameService(game(QStringLiteral("g"), QStringLiteral("http://games.example.org/game.exe")))
                .install(rec.fn());
            QFAIL("expected InsecureUrlError");
        } catch (const http::InsecureUrlError &e) {
            QVERIFY2(e.message().contains(QStringLiteral("games.example.org")), qPrintable(e.message()));
        } catch (const std::exception &e) {
            QFAIL(qPrintable(error_text(e)));
        }
        // Four separate signs that the refusal came first: no request, no progress report, no game
        // folder and no library record.
        QVERIFY(proxy.requests().isEmpty());
        QVERIFY(rec.reports.empty());
        QVERIFY(!QFileInfo::exists(games() + QStringLiteral("/g")));
        QCOMPARE(library::get_installed(QStringLiteral("g")), std::nullopt);
    }

    // The first address is HTTPS and passes the check made at the start, so the redirect's target
    // has to be checked on its own. The second server would answer a plain request, and its empty
    // request list proves that the redirect was not followed.
    void redirect_to_http_is_not_followed() {
        LoopbackServer plain(testing::Tls::None);
        serve(QStringLiteral("/plain.exe"), Reply::text("payload"));
        serve(QStringLiteral("/game.exe"), Reply::redirect(plain.url(QStringLiteral("/plain.exe")).toEncoded()));
        QVERIFY_THROWS_EXCEPTION(
            http::HttpRedirectError,
            DownloadGameService(game(QStringLiteral("g"), url(QStringLiteral("/game.exe")))).install({}));
        QVERIFY(plain.requests().isEmpty());
        QCOMPARE(tree(games() + QStringLiteral("/g")), QStringList());
    }

    // The address ends in ".zip" inside its query, yet the path names an .exe, so the body must be
    // stored as it came and not unpacked. The name on disk keeps "%20" undecoded, and the request
    // target shows that the query was still sent.
    void single_file_with_query() {
        const QByteArray body = testing::as_program("MZ setup program");
        QByteArray seen_path;
        serve(QStringLiteral("/dl/Game Setup.exe"), Reply::text(body, 200, "application/octet-stream"));
        DownloadGameService service(
            game(QStringLiteral("quest"), url(QStringLiteral("/dl/Game%20Setup.exe?token=a.zip")), "2.1"));
        const QString exe = service.install({});
        const QString want = games() + QStringLiteral("/quest/Game%20Setup.exe");
        QCOMPARE(exe, QDir::toNativeSeparators(want));
        QCOMPARE(read_all(want), body);
        // On systems with an execute bit the downloaded file needs it set, or it could not be
        // started later.
        if (testing::files_have_exec_bit())
            QVERIFY(QFileInfo(want).isExecutable());
        QCOMPARE(tree(games() + QStringLiteral("/quest")), QStringList{"Game%20Setup.exe"});
        const auto record = service.installed();
        QVERIFY(record);
        QCOMPARE(record->version, QStringLiteral("2.1"));
        QCOMPARE(record->exe, exe);
        QCOMPARE(server->requests().size(), 1);
        QCOMPARE(server->requests().first().target, QByteArray("/dl/Game%20Setup.exe?token=a.zip"));
    }

    void zip_named_in_capitals_is_unpacked() {
        // Game.exe has 5000 filler bytes and wins although two larger files of 9000 are present:
        // the uninstaller and the redistributable are passed over by name. editor.exe is a
        // candidate but is smaller at 4000. Case must not matter in either place, as the archive
        // ends in ".ZIP" and the redistributable in ".EXE".
        const QByteArray archive = zip_bytes({{"Game/bin/Game.exe", testing::as_program(QByteArray(5000, 'g'))},
                                              {"Game/unins000.exe", testing::as_program(QByteArray(9000, 'u'))},
                                              {"Game/VCREDIST_x64.EXE", testing::as_program(QByteArray(9000, 'v'))},
                                              {"Game/tools/editor.exe", testing::as_program(QByteArray(4000, 'e'))},
                                              {"Game/readme.txt", "hello"}});
        serve(QStringLiteral("/GAME.ZIP"), Reply::text(archive, 200, "application/zip"));
        Recorder rec;
        const QString exe =
            DownloadGameService(game(QStringLiteral("zipped"), url(QStringLiteral("/GAME.ZIP")))).install(rec.fn());
        const QString folder = games() + QStringLiteral("/zipped");
        QCOMPARE(exe, QDir::toNativeSeparators(folder + QStringLiteral("/Game/bin/Game.exe")));
        QCOMPARE(tree(folder), (QStringList{"Game/VCREDIST_x64.EXE", "Game/bin/Game.exe", "Game/readme.txt",
                                            "Game/tools/editor.exe", "Game/unins000.exe"}));
        QCOMPARE(library::get_installed(QStringLiteral("zipped"))->exe, exe);
        QCOMPARE(rec.reports.back(), (Report{-1, 0, QStringLiteral("Unpacking…")}));
    }

    // Members named like the download and its part file are game files like any other: they neither
    // overwrite the archive while it is read nor are deleted afterwards as if they were it.
    void members_named_like_the_download() {
        // The order of members matters. filler.bin comes last, so the archive is still being read
        // after "game.zip" and "game.zip.part" have been written. Had either been written over the
        // download, the 600000 bytes compared at the end would not come out right.
        const QByteArray archive = zip_bytes({{"game.zip", "a member, not the download"},
                                              {"game.zip.part", "also a member"},
                                              {"Game.exe", testing::as_program(QByteArray(3000, 'g'))},
                                              {"filler.bin", testing::pattern_bytes(0, 600000)}});
        serve(QStringLiteral("/game.zip"), Reply::text(archive, 200, "application/zip"));
        const QString exe =
            DownloadGameService(game(QStringLiteral("same"), url(QStringLiteral("/game.zip")))).install({});
        const QString folder = games() + QStringLiteral("/same");
        QCOMPARE(exe, QDir::toNativeSeparators(folder + QStringLiteral("/Game.exe")));
        QCOMPARE(tree(folder), (QStringList{"Game.exe", "filler.bin", "game.zip", "game.zip.part"}));
        QCOMPARE(read_all(folder + QStringLiteral("/game.zip")), QByteArray("a member, not the download"));
        QCOMPARE(read_all(folder + QStringLiteral("/game.zip.part")), QByteArray("also a member"));
        QCOMPARE(read_all(folder + QStringLiteral("/filler.bin")), testing::pattern_bytes(0, 600000));
    }

    // An update that fails or is cancelled while it unpacks leaves the earlier install exactly as it was.
    void unpacking_update_that_stops_keeps_earlier_install_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("damaged member") << "damaged";
        QTest::newRow("cancelled while unpacking") << "cancel";
    }
    void unpacking_update_that_stops_keeps_earlier_install() {
        QFETCH(QString, fault);
        const QString report = env->root() + QStringLiteral("/cwd.txt");
        // 0100755 is the Unix mode of a regular file with execute permission, stored in the
        // archive. Without it an unpacked script could not be started on systems that use the
        // execute bit.
        serve(QStringLiteral("/v1.zip"), Reply::text(zip_bytes({{"Game/game.exe", game_script(report), 0100755},
                                                                {"Game/data/old.dat", "old data"},
                                                                {"Game/data/shared.dat", "shared, old"}})));
        const QString exe =
            DownloadGameService(game(QStringLiteral("g"), url(QStringLiteral("/v1.zip")), "1")).install({});
        const QString folder = games() + QStringLiteral("/g");
        const QStringList before = tree(folder);

        // game.exe is put last so that the fault strikes after shared.dat and new.dat have been
        // unpacked. An install that wrote straight into the game folder would by then have changed
        // shared.dat and added new.dat.
        QByteArray v2 = zip_bytes({{"Game/data/shared.dat", "shared, new"},
                                   {"Game/data/new.dat", testing::pattern_bytes(0, 300000)},
                                   {"Game/game.exe", QByteArray("new game") + QByteArray(20000, 'n')}});
        if (fault == QLatin1String("damaged")) {
            // Checks a premise of the damage done below. A run of 64 'n' bytes would show that the
            // member was stored without compression, and a changed byte would then be harmless to
            // the decoder and noticed by the checksum alone.
            const qsizetype at = v2.lastIndexOf(QByteArray(64, 'n'));
            QVERIFY(at < 0); // deflated: damage the last member's compressed bytes instead
            // Finds the last local file header by its signature. Such a header takes 30 bytes plus
            // the name, here 13 for "Game/game.exe", so without extra fields the data begins 43
            // bytes on and offset 60 falls inside it. XOR with a non-zero value is sure to change
            // the byte.
            const qsizetype header = v2.lastIndexOf(QByteArray("PK\x03\x04", 4));
            v2[header + 60] = char(v2[header + 60] ^ 0x55);
        }
        serve(QStringLiteral("/v2.zip"), Reply::text(v2));
        const CancelFlag cancel = make_cancel_flag();
        // The flag is raised from inside the "Unpacking…" report, which places the cancel after
        // the download has finished. A timer could hit either phase.
        auto progress = [&](qint64, qint64, const QString &text) {
            if (fault == QLatin1String("cancel") && text == QStringLiteral("Unpacking…"))
                cancel->store(true);
        };
        DownloadGameService update(game(QStringLiteral("g"), url(QStringLiteral("/v2.zip")), "2"));
        try {
            update.install(progress, cancel);
            QFAIL("expected an error");
        } catch (const Error &e) {
            const QString text = error_text(e);
            if (fault == QLatin1String("cancel"))
                QCOMPARE(text, QStringLiteral("Cancelled: cancelled"));
            else
                QVERIFY2(text.startsWith(QStringLiteral("ArchiveError: ")) && text.contains(QStringLiteral("game.exe")),
                         qPrintable(text));
        }
        // A damaged archive stays for a look; a cancelled one goes.
        QStringList after = tree(folder);
        // removeAll() gives the number of entries taken out and also leaves the list without them,
        // so the next comparison can demand exactly the files of the first install in both rows.
        QCOMPARE(after.removeAll(QStringLiteral("v2.zip.part")), fault == QLatin1String("damaged") ? 1 : 0);
        QCOMPARE(after, before);
        QCOMPARE(read_all(folder + QStringLiteral("/Game/data/shared.dat")), QByteArray("shared, old"));
        QCOMPARE(read_all(exe), game_script(report));
        QCOMPARE(update.installed()->version, QStringLiteral("1"));
        // Nothing is left half-unpacked anywhere in the launcher's folder.
        for (const QString &file : tree(env->localappdata() + QStringLiteral("/ThornmereLauncher")))
            QVERIFY2(file.startsWith(QStringLiteral("games/g/")) || !file.contains(QLatin1Char('/')), qPrintable(file));
    }

    // A launcher killed between the swap's two renames left the earlier install aside and its folder gone:
    // the next install puts it back first, so the player's files in it are not lost.
    void install_after_a_kill_mid_swap_keeps_earlier_files() {
        serve(QStringLiteral("/v1.zip"),
              Reply::text(zip_bytes({{"game.exe", testing::as_program("old game")}, {"saves/slot1.sav", "progress"}})));
        serve(QStringLiteral("/v2.zip"), Reply::text(zip_bytes({{"game.exe", testing::as_program("new game")}})));
        DownloadGameService(game(QStringLiteral("k"), url(QStringLiteral("/v1.zip")), "1")).install({});
        const QString folder = games() + QStringLiteral("/k");
        const QString aside = env->localappdata() + QStringLiteral("/ThornmereLauncher/unpacking/old/k");
        // Creates the parent alone. The rename below needs it to exist, and the target itself must
        // not be there yet.
        QVERIFY(QDir().mkpath(QFileInfo(aside).path()));
        QVERIFY(QDir().rename(folder, aside));
        const QString exe =
            DownloadGameService(game(QStringLiteral("k"), url(QStringLiteral("/v2.zip")), "2")).install({});
        QCOMPARE(read_all(exe), testing::as_program("new game"));
        // The second archive has no saves folder, so slot1.sav can only come from the folder that
        // was put aside. If the install had ignored it, the list would hold game.exe alone.
        QCOMPARE(tree(folder), (QStringList{"game.exe", "saves/slot1.sav"}));
        QVERIFY(!QFileInfo::exists(aside));
    }

    // However an install ends, nothing of its unpacking stays in the state folder; what a killed launcher left
    // there goes with the next install, the earlier version put back first.
    void unpacking_leaves_nothing_behind_data() {
        QTest::addColumn<QString>("end");
        QTest::newRow("installed") << "installed";
        QTest::newRow("damaged archive") << "damaged";
        QTest::newRow("cancelled while unpacking") << "cancel";
        QTest::newRow("archive after a kill mid-swap") << "kill, archive";
        QTest::newRow("single file after a kill mid-swap") << "kill, single file";
    }
    void unpacking_leaves_nothing_behind() {
        QFETCH(QString, end);
        const QString state = env->localappdata() + QStringLiteral("/ThornmereLauncher");
        const QString folder = games() + QStringLiteral("/u");
        serve(QStringLiteral("/v1.zip"),
              Reply::text(zip_bytes({{"game.exe", testing::as_program("v1")}, {"saves/slot1.sav", "progress"}})));
        DownloadGameService(game(QStringLiteral("u"), url(QStringLiteral("/v1.zip")), "1")).install({});
        // A fixed seed gives the same bytes on each run, and random bytes do not compress. The
        // first member's data thus spans about 20000 bytes after a header of 30 bytes and a
        // 12-byte name, which puts offset 200 well within it.
        QByteArray noise(20000, Qt::Uninitialized);
        QRandomGenerator(18).fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
        QByteArray v2 = zip_bytes({{"data/new.dat", noise}, {"game.exe", testing::as_program("v2")}});
        if (end == QLatin1String("damaged"))
            v2[200] = char(v2[200] ^ 0x55); // inside the first member's data, which nothing compresses
        else if (end.startsWith(QLatin1String("kill"))) {
            // Killed between the swap's two renames: the new version unpacked, the earlier one aside.
            QVERIFY(QDir().mkpath(state + QStringLiteral("/unpacking/old")));
            // The renamed folder stands for the player's only copy of the earlier version at this
            // moment; the game folder itself no longer exists when the next install begins.
            QVERIFY(QDir().rename(folder, state + QStringLiteral("/unpacking/old/u")));
            // A finished but never installed version from the killed run. It must be thrown away,
            // not taken for the result of the next install's own unpacking.
            write_all(state + QStringLiteral("/unpacking/new/u/game.exe"), testing::as_program("v2, never swapped in"));
        }
        // A single-file install has no need of the unpacking folder. Its row shows that it still
        // puts the earlier version back and clears the folder away.
        const QString path =
            end == QLatin1String("kill, single file") ? QStringLiteral("/v2/game.exe") : QStringLiteral("/v2.zip");
        serve(path, Reply::text(path.endsWith(QLatin1String(".zip")) ? v2 : testing::as_program("v2, one file")));
        const CancelFlag cancel = make_cancel_flag();
        auto progress = [&](qint64, qint64, const QString &text) {
            if (end == QLatin1String("cancel") && text == QStringLiteral("Unpacking…"))
                cancel->store(true);
        };
        DownloadGameService update(game(QStringLiteral("u"), url(path), "2"));
        QString text;
        try {
            update.install(progress, cancel);
        } catch (const Error &e) {
            text = error_text(e);
        }
        // The two interrupted-swap rows must end in success like the plain one: leftovers of a
        // dead launcher may not make the next install fail.
        QCOMPARE(text.isEmpty(), end == QLatin1String("installed") || end.startsWith(QLatin1String("kill")));
        if (end == QLatin1String("damaged"))
            QVERIFY2(text.startsWith(QStringLiteral("ArchiveError: ")), qPrintable(text));
        else if (end == QLatin1String("cancel"))
            QCOMPARE(text, QStringLiteral("Cancelled: cancelled"));
        QVERIFY2(!QFileInfo::exists(state + QStringLiteral("/unpacking")),
                 qPrintable(QDir(state + QStringLiteral("/unpacking"))
                                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot)
                                .join(u", ")));
        // Holds for each of the five ends, for different reasons: a finished update merges into
        // the old folder, a failed one leaves it alone, and after a kill the old folder is
        // restored first.
        QCOMPARE(read_all(folder + QStringLiteral("/saves/slot1.sav")), QByteArray("progress"));
    }

    // Installs of two games at once share the unpacking folders, which each removes once it is done with them.
    void two_archives_unpacked_at_once() {
        serve(QStringLiteral("/a.zip"), Reply::text(zip_bytes({{"a.exe", testing::as_program("a")},
                                                               {"a.dat", testing::pattern_bytes(0, 400000)}})));
        serve(QStringLiteral("/b.zip"), Reply::text(zip_bytes({{"b.exe", testing::as_program("b")},
                                                               {"b.dat", testing::pattern_bytes(1, 400000)}})));
        // Whether the two threads meet inside the shared folder is a matter of timing, so the race
        // is run ten times. The round number serves as the version, so a record left by the
        // previous round cannot pass for this one's.
        for (int round = 0; round < 10; ++round) {
            QStringList failures;
            std::mutex mutex;
            std::vector<std::unique_ptr<QThread>> threads;
            for (const QString &slug : {QStringLiteral("a"), QStringLiteral("b")}) {
                // The slug is copied because the loop variable ends with its iteration, while the
                // rest is captured by reference. The waits below must therefore finish before
                // `failures` and `mutex` go out of scope.
                threads.emplace_back(QThread::create([&, slug] {
                    try {
                        DownloadGameService(
                            game(slug, url(QLatin1Char('/') + slug + QStringLiteral(".zip")), QString::number(round)))
                            .install({});
                    } catch (const std::exception &e) {
                        // Failures are collected and checked on the main thread, since an
                        // exception leaving the thread function would end the process.
                        std::lock_guard lock(mutex);
                        failures << error_text(e);
                    }
                }));
                threads.back()->start();
            }
            for (auto &thread : threads)
                QVERIFY(thread->wait(20000));
            QVERIFY2(failures.isEmpty(), qPrintable(failures.join(u"; ")));
            QCOMPARE(library::get_installed(QStringLiteral("a"))->version, QString::number(round));
            QCOMPARE(library::get_installed(QStringLiteral("b"))->version, QString::number(round));
            // Whichever install finishes last has to remove the folder; the one that finishes
            // first must not take it from under the other.
            QVERIFY(!QFileInfo::exists(env->localappdata() + QStringLiteral("/ThornmereLauncher/unpacking")));
        }
    }

    // Of equals the first met wins; skipped names and a larger .exe that is no program are no candidates.
    void pick_prefers_top_folder_on_ties() {
        // Three candidates are equal in size: a/first.exe, top.EXE and b/c/deep.exe, each made
        // from 100 bytes. The three files made from 999 bytes drop out, crashhandler.exe by its
        // name, big.exe.txt by its extension and data.exe because its content is no program. The
        // tie then goes to the file in the top folder.
        const QString root = env->root() + QStringLiteral("/pick");
        for (const QString &rel :
             {QStringLiteral("a/first.exe"), QStringLiteral("top.EXE"), QStringLiteral("b/c/deep.exe"),
              QStringLiteral("crashhandler.exe"), QStringLiteral("big.exe.txt"), QStringLiteral("data.exe")}) {
            const bool large = rel.contains(QLatin1String("crash")) || rel.contains(QLatin1String("txt")) ||
                               rel.startsWith(QLatin1String("data"));
            const QByteArray bytes(large ? 999 : 100, 'x');
            write_all(root + QLatin1Char('/') + rel,
                      rel.startsWith(QLatin1String("data")) ? bytes : testing::as_program(bytes));
        }
        QCOMPARE(services::detail::pick_game_exe(root), QDir::toNativeSeparators(root + QStringLiteral("/top.EXE")));
        // A folder that does not exist yields no choice and raises no error.
        QCOMPARE(services::detail::pick_game_exe(env->root() + QStringLiteral("/none")), std::nullopt);
    }

    void archive_without_runnable_exe() {
        // An earlier record is put in place so the test can show that the failed install does not
        // overwrite it.
        library::set_installed(QStringLiteral("redist"), QStringLiteral("0.9"), std::nullopt);
        serve(QStringLiteral("/pack.zip"),
              Reply::text(zip_bytes({{"vcredist_x86.exe", "MZ"}, {"data/level.dat", "lvl"}})));
        try {
            DownloadGameService(game(QStringLiteral("redist"), url(QStringLiteral("/pack.zip")))).install({});
            QFAIL("expected RuntimeError");
        } catch (const RuntimeError &e) {
            QCOMPARE(e.message(), QStringLiteral("Downloaded archive contains no runnable .exe."));
        }
        // The unpacked files stay although the install fails, because the archive itself was
        // sound. The record is what tells the launcher the installed version, and that still reads
        // 0.9.
        QCOMPARE(tree(games() + QStringLiteral("/redist")), (QStringList{"data/level.dat", "vcredist_x86.exe"}));
        QCOMPARE(library::get_installed(QStringLiteral("redist"))->version, QStringLiteral("0.9"));
    }

    // Whatever name the download is saved under, an archive is unpacked: by its address's extension, or by
    // its first bytes. Members keep their names, and what is recorded starts as the game.
    void archive_is_unpacked_whatever_its_name_data() {
        QTest::addColumn<QString>("path"); // asked for; the server answers on its part before "?"
        QTest::addColumn<bool>("zipped");  // the answer is the archive, else the game itself
        QTest::addColumn<QString>("exe");  // in the game's folder
        const QString in_archive = QStringLiteral("Cinderbrook/Cinderbrook.exe");
        QTest::newRow("short-name shape") << "/dl/Cinder~1.zip" << true << in_archive;
        QTest::newRow("device name, .zip") << "/dl/aux.zip" << true << in_archive;
        QTest::newRow("device name, an archive by its bytes") << "/dl/CON.exe" << true << in_archive;
        QTest::newRow("endpoint, an archive by its bytes") << "/download?id=7" << true << in_archive;
        QTest::newRow("device name, a program") << "/dl/CON.exe" << false << "g.bin";
    }
    void archive_is_unpacked_whatever_its_name() {
        QFETCH(QString, path);
        QFETCH(bool, zipped);
        QFETCH(QString, exe);
        const QString report = env->root() + QStringLiteral("/cwd.txt");
        const QByteArray program = game_script(report);
        const QByteArray body = zipped ? zip_bytes({{"Cinderbrook/Cinderbrook.exe", program, 0100755},
                                                    {"Cinderbrook/data~1.pak", "packed data"},
                                                    {"readme~1.txt", "read me"}})
                                       : program;
        // Takes the text before the first "?", as routes are matched by path: "/download?id=7" is
        // served at "/download". A path without "?" comes back whole.
        serve(path.section(QLatin1Char('?'), 0, 0), Reply::text(body, 200, "application/octet-stream"));
        DownloadGameService service(game(QStringLiteral("g"), url(path)));
        const QString folder = games() + QStringLiteral("/g");
        QCOMPARE(service.install({}), QDir::toNativeSeparators(folder + QLatin1Char('/') + exe));
        QCOMPARE(service.installed()->exe, QDir::toNativeSeparators(folder + QLatin1Char('/') + exe));
        QCOMPARE(tree(folder),
                 zipped ? (QStringList{"Cinderbrook/Cinderbrook.exe", "Cinderbrook/data~1.pak", "readme~1.txt"})
                        : QStringList{exe});
        if (zipped)
            QCOMPARE(read_all(folder + QStringLiteral("/Cinderbrook/data~1.pak")), QByteArray("packed data"));
        service.play();
        // The game runs as a process of its own, so its report appears some time after play()
        // returns. A missing file has size 0, which keeps this waiting until something has been
        // written or five seconds are over.
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(report).size() > 0; }, 5000));
        // The script reports its working folder, which must be the folder of the executable and
        // not the launcher's own or the top of the game's folder.
        QCOMPARE(QString::fromUtf8(read_all(report)).trimmed(),
                 QStringLiteral("game ") + QFileInfo(folder + QLatin1Char('/') + exe).path());
    }

    // A download that is not a program is not installed: the earlier version stays as it was, playable, and
    // nothing of the download is kept.
    void download_that_is_not_a_program_is_not_installed_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("reason"); // empty: what this system says of a file that is no program
        QTest::newRow("empty body") << QByteArray() << "is empty";
        QTest::newRow("a web page") << QByteArray("<!DOCTYPE html><title>Sign in</title>") << "";
        QTest::newRow("an archive of another kind")
            << QByteArray("Rar!\x1a\x07\x01\x00", 8) + QByteArray(5000, 'r') << "";
        // An end-of-central-directory record with zero entries: 4 signature bytes and 18 zero
        // bytes make the 22 bytes of a valid archive without members. It does not begin with the
        // signature of a member's header.
        QTest::newRow("an empty ZIP archive") << QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0') << "";
    }
    void download_that_is_not_a_program_is_not_installed() {
        QFETCH(QByteArray, body);
        QFETCH(QString, reason);
        // The wording of the refusal depends on the system, so the helper supplies it for the rows
        // with an empty reason.
        const QString foreign = testing::not_a_program_reason();
        const QString report = env->root() + QStringLiteral("/cwd.txt");
        serve(QStringLiteral("/v1/game.exe"), Reply::text(game_script(report)));
        const QString exe =
            DownloadGameService(game(QStringLiteral("g"), url(QStringLiteral("/v1/game.exe")), "1")).install({});
        Reply answer = Reply::text(body, 200, "application/octet-stream");
        // A strong ETag makes this an answer that a later install could resume from. Even so
        // nothing may be kept: the transfer was complete, and resuming would bring back the same
        // unusable file.
        answer.headers.emplaceBack("ETag", "\"v2\"");
        serve(QStringLiteral("/v2/game.exe"), answer);
        DownloadGameService update(game(QStringLiteral("g"), url(QStringLiteral("/v2/game.exe")), "2"));
        try {
            update.install({});
            QFAIL("expected RuntimeError");
        } catch (const RuntimeError &e) {
            QCOMPARE(error_text(e),
                     QStringLiteral("RuntimeError: The download of Title of g (game.exe from 127.0.0.1:%1) %2.")
                         .arg(server->port())
                         .arg(reason.isEmpty() ? foreign : reason));
        }
        QCOMPARE(tree(games() + QStringLiteral("/g")), QStringList{"game.exe"});
        QCOMPARE(read_all(exe), game_script(report));
        QCOMPARE(update.installed()->version, QStringLiteral("1"));
        // Starting the game is a stronger check than comparing bytes, because it also covers the
        // recorded path and the execute bit after the failed update.
        update.play();
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(report).size() > 0; }, 5000));
    }

    // An .exe in an archive that is not a program is not the game, however large.
    void archive_whose_exe_is_not_a_program() {
        // Same outcome as an archive whose executable is passed over by name, but here the name
        // "Game/Game.exe" is ideal and the content alone rules it out.
        library::set_installed(QStringLiteral("fake"), QStringLiteral("0.9"), std::nullopt);
        serve(QStringLiteral("/pack.zip"),
              Reply::text(zip_bytes({{"Game/Game.exe", QByteArray(4000, 'x')}, {"data/level.dat", "lvl"}})));
        try {
            DownloadGameService(game(QStringLiteral("fake"), url(QStringLiteral("/pack.zip")))).install({});
            QFAIL("expected RuntimeError");
        } catch (const RuntimeError &e) {
            QCOMPARE(e.message(), QStringLiteral("Downloaded archive contains no runnable .exe."));
        }
        QCOMPARE(library::get_installed(QStringLiteral("fake"))->version, QStringLiteral("0.9"));
    }

    void update_unpacks_over_the_old_version_data() {
        QTest::addColumn<bool>("deep");
        QTest::newRow("plain folders") << false;
        // Archive, staging and game folders, the library and the started game all lie past 260 characters.
        QTest::newRow("per-user folders past 260 characters") << true;
    }
    void update_unpacks_over_the_old_version() {
        QFETCH(bool, deep);
        // Must come before any path is taken from the environment, because games(), the report
        // path and the library's location all follow from it.
        if (deep)
            env->go_deep();
        const QString report = env->root() + QStringLiteral("/cwd.txt");
        const QByteArray new_game = game_script(report);
        serve(QStringLiteral("/v1/game.zip"),
              Reply::text(zip_bytes({{"game.exe", testing::as_program("old game")}, {"old.dll", "old"}})));
        serve(QStringLiteral("/v2/game.zip"),
              Reply::text(zip_bytes({{"game.exe", new_game, 0100755}, {"new.dat", "new"}})));
        // The games recorded before and after place "upd" in the middle of the library. The update
        // has to rewrite its entry where it stands; removing and adding it again would move it
        // behind "after".
        library::set_installed(QStringLiteral("before"), QStringLiteral("1"), std::nullopt);
        DownloadGameService(game(QStringLiteral("upd"), url(QStringLiteral("/v1/game.zip")), "1")).install({});
        library::set_installed(QStringLiteral("after"), QStringLiteral("1"), std::nullopt);
        DownloadGameService v2(game(QStringLiteral("upd"), url(QStringLiteral("/v2/game.zip")), "2"));
        QVERIFY(v2.update_available());
        const QString exe = v2.install({});
        const QString folder = games() + QStringLiteral("/upd");
        // Checks the premise of the deep row: if the folder were shorter than the old Windows path
        // limit, the row would pass without testing anything.
        QVERIFY2(folder.size() > 260 || !deep, qPrintable(folder));
        // An update is laid over the old version. old.dll is missing from the second archive and
        // still stays, since the installer cannot tell a leftover from a file the player added.
        QCOMPARE(tree(folder), (QStringList{"game.exe", "new.dat", "old.dll"}));
        QCOMPARE(read_all(exe), new_game);
        QCOMPARE(v2.installed()->version, QStringLiteral("2"));
        QVERIFY(!v2.update_available());
        const auto lib = json::read_file(library::detail::library_path());
        std::vector<std::string> keys;
        for (auto it = lib.begin(); it != lib.end(); ++it)
            keys.push_back(it.key());
        QCOMPARE(keys, (std::vector<std::string>{"before", "upd", "after"}));
        // Writing files and starting programs have different limits. Where the system cannot start
        // a program from such a folder, the install must still have worked and play() has to
        // report the refusal as an exception.
        if (deep && !testing::programs_start_in_long_folders()) {
            QVERIFY_THROWS_EXCEPTION(ProcessStartError, v2.play());
            return;
        }
        v2.play();
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(report).size() > 0; }, 5000));
        QCOMPARE(QString::fromUtf8(read_all(report)).trimmed(), QStringLiteral("game ") + folder);
    }

    // Another program holding the game folder for a moment delays the swap; held throughout, the update fails
    // and the earlier install stays as it was.
    void update_while_the_game_folder_is_held_data() {
        QTest::addColumn<int>("busy_times");
        QTest::newRow("let go after three tries") << 3;
        QTest::newRow("held throughout") << 1000000;
    }
    void update_while_the_game_folder_is_held() {
        QFETCH(int, busy_times);
        serve(QStringLiteral("/v1.zip"),
              Reply::text(zip_bytes({{"game.exe", testing::as_program("v1")}, {"saves/slot1.sav", "progress"}})));
        serve(QStringLiteral("/v2.zip"), Reply::text(zip_bytes({{"game.exe", testing::as_program("v2")}})));
        DownloadGameService(game(QStringLiteral("h"), url(QStringLiteral("/v1.zip")), "1")).install({});
        const QString folder = games() + QStringLiteral("/h");
        std::atomic<int> asked{0};
        // Called with each path about to be worked on, and answers whether to treat it as busy.
        // The counter rises only for the game folder, since && stops at the first false. With
        // busy_times 3 the first three tries are refused and the fourth goes through.
        files::detail::set_busy_seam(
            [&](const QString &path) { return QDir::cleanPath(path) == folder && ++asked <= busy_times; });
        // The seam refers to `asked` and `folder`. Declared after both, the guard runs before they
        // are destroyed.
        const auto let_go = qScopeGuard([] { files::detail::set_busy_seam({}); });
        DownloadGameService update(game(QStringLiteral("h"), url(QStringLiteral("/v2.zip")), "2"));
        QString text;
        try {
            update.install({});
        } catch (const Error &e) {
            text = error_text(e);
        }
        const bool let_go_in_time = busy_times < 10;
        // In the first row the count must have passed 3, which shows that the folder was in fact
        // refused and tried again. The other row never reaches its million, so nothing is asked of
        // the count there.
        QVERIFY(asked > busy_times || !let_go_in_time);
        QVERIFY2(let_go_in_time ? text.isEmpty()
                                : text.startsWith(QStringLiteral("FileError: Cannot replace the game folder %1: ")
                                                      .arg(QDir::toNativeSeparators(folder))),
                 qPrintable(text));
        QCOMPARE(read_all(folder + QStringLiteral("/game.exe")), testing::as_program(let_go_in_time ? "v2" : "v1"));
        QCOMPARE(read_all(folder + QStringLiteral("/saves/slot1.sav")), QByteArray("progress"));
        QCOMPARE(update.installed()->version, let_go_in_time ? QStringLiteral("2") : QStringLiteral("1"));
        QVERIFY(!QFileInfo::exists(env->localappdata() + QStringLiteral("/ThornmereLauncher/unpacking")));
    }

    void progress_reports_data() {
        // Reports come once per piece of 262144 bytes. The first row has 3145733 bytes, which is
        // 12 full pieces and a last one of 5 bytes; with "Connecting…" in front this makes 14
        // reports.
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("with_length");
        QTest::addColumn<bool>("gzip");
        QTest::newRow("3 MiB and a bit, with length") << qint64(3 * 1048576 + 5) << true << false;
        QTest::newRow("without length") << qint64(1048576 + 262144) << false << false;
        QTest::newRow("gzip: decoded, determinate by the length as sent") << qint64(600000) << true << true;
        QTest::newRow("empty body") << qint64(0) << true << false;
    }
    void progress_reports() {
        QFETCH(qint64, size);
        QFETCH(bool, with_length);
        QFETCH(bool, gzip);
        Reply reply;
        if (gzip)
            reply.body = testing::as_program(testing::pattern_bytes(0, size));
        else
            reply.generated_size = size;
        // Gives the generated body the beginning of a program, so that the finished file is
        // accepted as a game. It has to match what as_program() puts in front of the pattern, as
        // the result is compared with that.
        reply.generated_start = testing::program_start();
        reply.omit_content_length = !with_length;
        reply.gzip = gzip;
        serve(QStringLiteral("/big.bin"), reply);
        Recorder rec;
        QString exe;
        try {
            exe = DownloadGameService(game(QStringLiteral("big"), url(QStringLiteral("/big.bin")))).install(rec.fn());
            QCOMPARE(read_all(exe), testing::as_program(testing::pattern_bytes(0, size)));
        } catch (const RuntimeError &e) {
            // An exception is allowed in the empty row alone. It keeps the test going, since the
            // reports made before the refusal are checked as well.
            QVERIFY2(size == 0, qPrintable(error_text(e))); // an empty file is no game
        }

        // A compressed answer counts its bytes as sent against the length it was sent with.
        const qint64 sent = gzip && !rec.reports.empty() ? rec.reports.back().total : 0;
        if (gzip)
            QVERIFY2(sent > 0 && sent < size, qPrintable(QString::number(sent)));
        std::vector<Report> want{{-1, 0, QStringLiteral("Connecting…")}};
        // The bar can show a share when the length is known and counts the same bytes that are
        // written. A compressed answer is handled apart, and an empty one never gets as far as a
        // download report.
        const bool determinate = with_length && !gzip && size > 0;
        // Rebuilds the expected list from the size. The megabytes are whole and rounded down:
        // three pieces are 786432 bytes and read 0 MB, four are 1048576 and read 1 MB.
        for (qint64 done = 0; done < size;) {
            done = std::min(done + 262144, size);
            const QString text = QStringLiteral("Downloading… %1 MB").arg(done / 1048576);
            want.push_back(determinate ? Report{done, size, text}
                           : gzip      ? Report{sent, sent, text}
                                       : Report{-1, 0, text});
        }
        QCOMPARE(rec.reports.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i)
            QVERIFY2(rec.reports[i] == want[i], qPrintable(QStringLiteral("report %1: %2 %3 %4")
                                                               .arg(i)
                                                               .arg(rec.reports[i].done)
                                                               .arg(rec.reports[i].total)
                                                               .arg(rec.reports[i].text)));
        // Index 0 is "Connecting…", so index 3 is the third piece and index 4 the fourth, where
        // the first megabyte is complete. The literal texts guard against a mistake shared by the
        // loop above and the service.
        if (size >= 1048576) {
            QCOMPARE(rec.reports[3].text, QStringLiteral("Downloading… 0 MB"));
            QCOMPARE(rec.reports[4].text, QStringLiteral("Downloading… 1 MB"));
        }
        const auto record = library::get_installed(QStringLiteral("big"));
        QCOMPARE(record.has_value(), size > 0);
        if (record)
            QCOMPARE(record->exe, exe);
    }

    // A download never takes the room the system needs, whatever its answer announces or inflates to: it stops
    // with a free-space text and leaves nothing behind. `room`: free beyond what the system keeps, in MiB;
    // -1: the real volume; -2: no reading to be had.
    void game_download_keeps_room_for_the_system_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<qint64>("room");
        QTest::addColumn<QString>("error"); // a pattern of the whole text; empty: installed
        const QString kept = QStringLiteral(" free on .+%1g \\(256 MiB are kept free for the system\\)$")
                                 .arg(QRegularExpression::escape(QDir::toNativeSeparators(QStringLiteral("/"))));
        // 10^15 bytes divided by 2^30 is 931322.57, hence "931322.6 GiB" in the expected text. The
        // header alone has to end the download, as the body is one byte long.
        Reply absurd = Reply::text("x", 200, "application/octet-stream");
        absurd.headers.append(qMakePair(QByteArray("Content-Length"), QByteArray("1000000000000000")));
        // Almost nothing is sent but far more comes out when it is inflated, and no header tells
        // how much. The check made against an announced length cannot catch this, so free space
        // has to be watched while writing; the text accordingly says "at least".
        Reply bomb = Reply::text(testing::gzip_bytes(QByteArray(1 << 20, '\0'), 1024), 200, "application/octet-stream");
        bomb.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
        Reply eight;
        eight.generated_size = 8 << 20;
        eight.generated_start = testing::program_start();
        // Exactly 8 MiB including the four signature bytes. The ".bin" name says nothing, so the
        // need for room to unpack can be known only once the first bytes are in.
        Reply zip_inside = Reply::text(QByteArray("PK\x03\x04", 4) + testing::pattern_bytes(0, (8 << 20) - 4));
        QTest::newRow("announced past any disk")
            << "game.exe" << absurd << qint64(-1)
            << QStringLiteral(
                   "^DiskSpaceError: Not enough free space to download Title of g: needs 931322\\.6 GiB, .+") +
                   kept;
        QTest::newRow("gzip bomb") << "game.exe" << bomb << qint64(48)
                                   << QStringLiteral("^DiskSpaceError: Not enough free space to download Title of g: "
                                                     "needs at least 4[0-9] MiB, 30[0-9] MiB") +
                                          kept;
        // Needs 16 MiB: 8 for the archive and as much again for what comes out of it. Free are 12
        // + 256 = 268 MiB, of which the 256 are not available to the download.
        QTest::newRow("archive, no room to unpack it")
            << "game.zip" << eight << qint64(12)
            << QStringLiteral(
                   "^DiskSpaceError: Not enough free space to download and unpack Title of g: needs 16 MiB, 268 MiB") +
                   kept;
        QTest::newRow("archive told by its first bytes")
            << "game.bin" << zip_inside << qint64(12)
            << QStringLiteral(
                   "^DiskSpaceError: Not enough free space to download and unpack Title of g: needs 16 MiB, 268 MiB") +
                   kept;
        // The 8 MiB file fits into 9 MiB of room because a single file is not charged for
        // unpacking. The row after it shows that a volume which gives no reading does not block an
        // install.
        QTest::newRow("just fits") << "game.exe" << eight << qint64(9) << QString();
        QTest::newRow("no reading") << "game.exe" << eight << qint64(-2) << QString();
    }
    void game_download_keeps_room_for_the_system() {
        QFETCH(QString, name);
        QFETCH(Reply, reply);
        QFETCH(qint64, room);
        QFETCH(QString, error);
        serve(QLatin1Char('/') + name, reply);
        const QString folder = games() + QStringLiteral("/g");
        QVERIFY(QDir().mkpath(folder));
        std::optional<testing::SmallVolume> volume;
        // Rooms of 0 and more are MiB and are shifted to bytes; -2 is a signal and is passed on
        // unchanged. For -1 no volume is simulated and the real one answers.
        if (room != -1)
            volume.emplace(env->root(), room < 0 ? room : room << 20);
        DownloadGameService service(game(QStringLiteral("g"), url(QLatin1Char('/') + name)));
        QString text;
        try {
            const QString exe = service.install({});
            QCOMPARE(read_all(exe), reply.generated_size >= 0
                                        ? testing::as_program(testing::pattern_bytes(0, reply.generated_size))
                                        : reply.body);
        } catch (const std::exception &e) {
            text = error_text(e);
        }
        if (error.isEmpty()) {
            QCOMPARE(text, QString());
            QVERIFY(service.installed());
            return;
        }
        QVERIFY2(QRegularExpression(error).match(text).hasMatch(), qPrintable(text));
        QCOMPARE(tree(folder), QStringList());
        QCOMPARE(service.installed(), std::nullopt);
        QCOMPARE(server->requests().size(), 1); // not tried again: another try would meet the same disk
        // The lowest reading during the whole download counts, not the one at its end: files
        // removed after the failure would hide that the reserve had been touched.
        if (volume)
            QVERIFY2(volume->lowest() >= files::KEEP_FREE, qPrintable(QString::number(volume->lowest())));
    }

    // The same on a real volume, where one can be made: the system's own reading stops a bomb in time.
    void a_real_small_volume_stops_a_bomb() {
        const QString folder = games() + QStringLiteral("/g");
        QVERIFY(QDir().mkpath(folder));
        // Mounted over the game's folder, so that downloads land on it. It has 24 MiB beyond the
        // reserve, and after the failure more than 23 must be free again, which proves that the
        // part file's blocks were released.
        const testing::TmpfsMount small(folder, files::KEEP_FREE + (24 << 20));
        // Mounting needs rights that many test machines do not give; the test is then skipped with
        // the reason and does not count as failed.
        if (const QString why = small.why_not(); !why.isEmpty())
            QSKIP(qPrintable(why));
        Reply bomb = Reply::text(testing::gzip_bytes(QByteArray(1 << 20, '\0'), 1024), 200, "application/octet-stream");
        bomb.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
        serve(QStringLiteral("/game.exe"), bomb);
        DownloadGameService service(game(QStringLiteral("g"), url(QStringLiteral("/game.exe"))));
        try {
            service.install({});
            QFAIL("expected DiskSpaceError");
        } catch (const files::DiskSpaceError &e) {
            QVERIFY2(
                e.message().startsWith(QLatin1String("Not enough free space to download Title of g: needs at least ")),
                qPrintable(e.message()));
        }
        QCOMPARE(tree(folder), QStringList());
        // A missing reading counts as 0 here and therefore fails the check.
        QVERIFY(files::free_space(folder).value_or(0) > files::KEEP_FREE + (23 << 20));
        QCOMPARE(service.installed(), std::nullopt);
    }

    void damaged_content_length_fails() {
        Reply reply = Reply::text("body");
        // A length that is no number cannot be reconciled with the body, however short that is.
        // The install has to fail with a text naming the host, and nothing may be recorded.
        reply.headers.append(qMakePair(QByteArray("Content-Length"), QByteArray("lots")));
        serve(QStringLiteral("/g.exe"), reply);
        try {
            DownloadGameService(game(QStringLiteral("g"), url(QStringLiteral("/g.exe")))).install({});
            QFAIL("expected an error");
        } catch (const Error &e) {
            QVERIFY2(e.message().contains(QStringLiteral("127.0.0.1")), qPrintable(error_text(e)));
        }
        QCOMPARE(library::get_installed(QStringLiteral("g")), std::nullopt);
    }

    // The part file exists (an old one truncated) from the moment the headers are in, and holds what arrived.
    void part_file_keeps_what_arrived_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<qint64>("sent");
        QTest::newRow("cut before the body") << "cut" << qint64(0);
        QTest::newRow("stall inside the first piece") << "stall" << qint64(1000);
        QTest::newRow("stall after two pieces") << "stall" << qint64(2 * 262144 + 5);
        QTest::newRow("cut after a piece and a bit") << "cut" << qint64(262144 + 777);
    }
    void part_file_keeps_what_arrived() {
        QFETCH(QString, fault);
        QFETCH(qint64, sent);
        const testing::ScopedTimeouts short_steps(
            {.game_download = std::chrono::milliseconds(300)}); // each stall is waited out four times
        const QString part = games() + QStringLiteral("/g/g.exe.part");
        // This leftover has no validator on record, so there is no telling which file it belongs
        // to, and it must not be continued. Its 700000 bytes are more than any row sends; an
        // untruncated file would show 'o' bytes in the comparison below.
        write_all(part, QByteArray(700000, 'o')); // left by an earlier attempt
        Reply reply;
        reply.generated_size = 1 << 20;
        (fault == QLatin1String("cut") ? reply.cut_after : reply.stall_after) = sent;
        serve(QStringLiteral("/g.exe"), reply);
        QVERIFY_THROWS_EXCEPTION(
            http::HttpError, DownloadGameService(game(QStringLiteral("g"), url(QStringLiteral("/g.exe")))).install({}));
        // Qt drops what it still buffered when the step time-out aborts a stall, and on a cut what the server sent
        // past its read buffer: what was handed over stays, a clean beginning for the next install to go on from.
        const QByteArray kept = read_all(part);
        // Compares whatever was kept with the same length of the true file. The length itself is
        // not fixed, because it depends on how much had been handed over when the connection
        // ended.
        QCOMPARE(kept, testing::pattern_bytes(0, kept.size()));
        if (fault == QLatin1String("cut") && sent > 0)
            QVERIFY(!kept.isEmpty());
        QVERIFY(QFileInfo::exists(part) && kept.size() <= sent);
        QCOMPARE(library::get_installed(QStringLiteral("g")), std::nullopt);
    }

    // Cut more often than one install retries, three installs in a row: each goes on from the part file the
    // one before left, and the last ends byte for byte as a clean download would.
    void cut_download_resumes_data() {
        QTest::addColumn<QByteArray>("etag");
        QTest::addColumn<QByteArray>("validator"); // what If-Range must carry
        QTest::addColumn<QString>("name");
        QTest::newRow("strong ETag") << QByteArray("\"v1-abc\"") << QByteArray("\"v1-abc\"") << "game.exe";
        QTest::newRow("no ETag: Last-Modified")
            << QByteArray() << QByteArray("Sun, 20 Dec 2026 10:00:00 GMT") << "game.exe";
        QTest::newRow("weak ETag: Last-Modified")
            << QByteArray("W/\"v1\"") << QByteArray("Sun, 20 Dec 2026 10:00:00 GMT") << "game.exe";
        QTest::newRow("archive") << QByteArray("\"zip-1\"") << QByteArray("\"zip-1\"") << "game.zip";
    }
    void cut_download_resumes() {
        QFETCH(QByteArray, etag);
        QFETCH(QByteArray, validator);
        QFETCH(QString, name);
        RangeHost host;
        const bool archive = name.endsWith(QLatin1String(".zip"));
        if (archive)
            host.state->body = zip_bytes({{"Game.exe", testing::as_program(testing::pattern_bytes(7, 3 << 20))},
                                          {"data.bin", testing::pattern_bytes(3, 900000)}});
        else
            host.state->body = testing::as_program(testing::pattern_bytes(5, 3 * 1048576 + 4321));
        host.state->etag = etag;
        const qint64 size = host.state->body.size();
        // With three retries an install makes four requests, so three failing installs use up 3 *
        // 4 = 12 cuts and a fourth install gets the file to its end.
        const int tries = 1 + http::PLAYER_RETRIES; // of one install
        std::vector<qint64> cuts;
        // bounded(size - 2) gives 0 to size - 3, so a cut lies between 1 and size - 2 and never at
        // the start or the end of the file. Sorting makes later cuts fall at or beyond earlier
        // ones, so later answers can add to the part file.
        for (int i = 0; i < 3 * tries; ++i)
            cuts.push_back(qint64(QRandomGenerator::global()->bounded(size - 2)) + 1);
        std::sort(cuts.begin(), cuts.end());
        host.state->cuts = cuts;
        const QString part = games() + QStringLiteral("/r/") + name + QStringLiteral(".part");
        host.state->watched = part;
        server->route(QLatin1Char('/') + name, host.handler());
        DownloadGameService service(game(QStringLiteral("r"), url(QLatin1Char('/') + name)));
        QStringList shown;
        // The offsets are random, so the failure messages carry them; without them a failing run
        // could not be repeated.
        for (const qint64 cut : cuts)
            shown << QString::number(cut);
        const QString offsets = QStringLiteral("cuts at %1 of %2").arg(shown.join(QStringLiteral(", "))).arg(size);
        // What a cut keeps is a beginning of the file (Qt may drop what it had not handed over yet).
        qint64 kept = 0;
        for (int i = 0; i < 3; ++i) {
            QVERIFY_THROWS_EXCEPTION(http::HttpError, service.install({}));
            const QByteArray got = read_all(part);
            kept = got.size();
            // The last cut that install i met has index (i + 1) * 4 - 1: 3, 7 and 11. No more than
            // that can be on disk, and it must be the unaltered beginning of the file.
            QVERIFY2(kept <= cuts[std::size_t((i + 1) * tries - 1)] && host.state->body.startsWith(got),
                     qPrintable(offsets));
            QCOMPARE(service.installed(), std::nullopt);
        }
        Recorder rec;
        const QString exe = service.install(rec.fn());
        if (archive) {
            QCOMPARE(read_all(exe), testing::as_program(testing::pattern_bytes(7, 3 << 20)));
            QCOMPARE(read_all(games() + QStringLiteral("/r/data.bin")), testing::pattern_bytes(3, 900000));
            QCOMPARE(tree(games() + QStringLiteral("/r")), (QStringList{"Game.exe", "data.bin"}));
        } else {
            QVERIFY2(read_all(exe) == host.state->body, qPrintable(offsets));
            QCOMPARE(tree(games() + QStringLiteral("/r")), QStringList{name});
        }
        const QList<SeenRequest> seen = server->requests();
        // 12 cut answers and the one that completes the file. A higher count would mean that some
        // resume was refused and restarted.
        QCOMPARE(seen.size(), 3 * tries + 1);
        QCOMPARE(host.state->on_disk.front(), qint64(-1));
        ranges_follow_the_disk(seen, host.state->on_disk, validator);
        if (QTest::currentTestFailed())
            qInfo().noquote() << offsets;
        // The resumed download reports the whole file's progress.
        const Report last_download = rec.reports[rec.reports.size() - (archive ? 2 : 1)];
        // A resumed download measures against the whole file and not against the rest it asked
        // for. Its first download report, right after "Connecting…", must already lie beyond what
        // the earlier install had kept.
        QCOMPARE(last_download.done, size);
        QCOMPARE(last_download.total, size);
        QCOMPARE(rec.reports[1].total, size);
        QVERIFY(rec.reports[1].done > kept);
    }

    // The notes show the rules for waiting: 1, 2 and 4 seconds by default, while a Retry-After of
    // 5 takes the place of the first wait. In the 404 row the file is queued as a second answer
    // and must never be asked for, because a repeat would not change such a reply.
    void game_download_retries_data() {
        QTest::addColumn<QList<Reply>>("replies");
        QTest::addColumn<int>("status"); // of the failure that stands; 0: installed
        QTest::addColumn<QStringList>("notes");
        Reply file;
        file.generated_size = 700000;
        file.generated_start = testing::program_start();
        Reply stalled;
        stalled.stall_before_headers = true;
        Reply too_many = Reply::text("slow down", 429);
        too_many.headers.emplaceBack("Retry-After", "5");
        const QString note = QStringLiteral("Retrying the download of Title of g (%1)\u2026");
        QTest::newRow("busy, stalled, then the file")
            << QList<Reply>{Reply::text("busy", 502), stalled, file} << 0
            << QStringList{note.arg(u"1 of 3, in 1 s"_qs), note.arg(u"2 of 3, in 2 s"_qs)};
        QTest::newRow("asked to wait") << QList<Reply>{too_many, file} << 0
                                       << QStringList{note.arg(u"1 of 3, in 5 s"_qs)};
        QTest::newRow("always busy") << QList<Reply>{Reply::text("busy", 503)} << 503
                                     << QStringList{note.arg(u"1 of 3, in 1 s"_qs), note.arg(u"2 of 3, in 2 s"_qs),
                                                    note.arg(u"3 of 3, in 4 s"_qs)};
        QTest::newRow("404 is final") << QList<Reply>{Reply::text("gone", 404), file} << 404 << QStringList{};
    }
    void game_download_retries() {
        QFETCH(QList<Reply>, replies);
        QFETCH(int, status);
        QFETCH(QStringList, notes);
        const testing::ScopedTimeouts short_steps({.game_download = std::chrono::milliseconds(1500)});
        server->route(QStringLiteral("/g.exe"), testing::in_turn(replies));
        Recorder rec;
        int failed_with = 0;
        try {
            const QString exe =
                DownloadGameService(game(QStringLiteral("g"), url(QStringLiteral("/g.exe")))).install(rec.fn());
            QCOMPARE(read_all(exe), testing::as_program(testing::pattern_bytes(0, 700000)));
        } catch (const http::HttpStatusError &e) {
            failed_with = e.status();
        }
        QCOMPARE(failed_with, status);
        QStringList seen;
        for (const Report &r : rec.reports)
            if (r.text.startsWith(QLatin1String("Retrying")))
                seen.append(r.text);
        QCOMPARE(seen, notes);
        // Each note announces exactly one further request, so the count is the number of notes
        // plus the first try. For "always busy" that is 4.
        QCOMPARE(server->requests().size(), notes.size() + 1);
        QCOMPARE(library::get_installed(QStringLiteral("g")).has_value(), status == 0);
    }

    // After a retry the new answer shows its progress from its first bytes on, not only once a whole piece of
    // it has arrived: a small file would show the retry note to its end.
    void download_progress_after_a_retry_data() {
        QTest::addColumn<QList<Reply>>("replies");
        Reply small;
        small.generated_size = 100000;
        small.generated_start = testing::program_start();
        Reply stops_early;
        stops_early.generated_size = 700000;
        // The two files of 700000 bytes span several pieces, while the small one of 100000 stays
        // below the 262144 at which a piece is reported. A report made only per full piece would
        // leave the retry note standing until the small file was done.
        stops_early.generated_start = testing::program_start();
        stops_early.stall_after = 1000;
        Reply file;
        file.generated_size = 700000;
        file.generated_start = testing::program_start();
        QTest::newRow("a file smaller than a piece") << QList<Reply>{Reply::text("busy", 503), small};
        QTest::newRow("an answer that stops after its first bytes")
            << QList<Reply>{Reply::text("busy", 503), stops_early, file};
    }
    void download_progress_after_a_retry() {
        QFETCH(QList<Reply>, replies);
        const testing::ScopedTimeouts short_steps({.game_download = std::chrono::milliseconds(1500)});
        server->route(QStringLiteral("/g.exe"), testing::in_turn(replies));
        Recorder rec;
        DownloadGameService(game(QStringLiteral("g"), url(QStringLiteral("/g.exe")))).install(rec.fn());
        qsizetype notes = 0;
        for (std::size_t i = 0; i < rec.reports.size(); ++i) {
            if (!rec.reports[i].text.startsWith(QLatin1String("Retrying")))
                continue;
            ++notes;
            QVERIFY(i + 1 < rec.reports.size());
            const Report &next = rec.reports[i + 1];
            // The report right after the note must show 0 bytes done but already the total, which
            // is known from the headers.
            QVERIFY2(next.text == QStringLiteral("Downloading… 0 MB") && next.done == 0 && next.total > 0,
                     qPrintable(QStringLiteral("%1 %2 %3").arg(next.done).arg(next.total).arg(next.text)));
        }
        // In both rows each answer but the last leads to one retry. The stalled one must count
        // too, so its 1000 bytes may not be taken for a finished file.
        QCOMPARE(notes, replies.size() - 1);
    }

    // Within one install a failure during the body is tried again from what is on disk; what no retry mends
    // ends the install at once, and the part file stays for the next one.
    void game_download_retries_mid_body_data() {
        QTest::addColumn<int>("cuts");         // how many answers of the file are cut, at random growing offsets
        QTest::addColumn<qint64>("stall");     // > 0: the second answer stops sending at this offset instead
        QTest::addColumn<ReplyMap>("instead"); // by answer number: this answer, not the file
        QTest::addColumn<QString>("failure");  // the start of the error text; empty: installed
        QTest::addColumn<QStringList>("notes");
        QTest::addColumn<bool>("next_resumes"); // the next install asks for the rest
        Reply busy = Reply::text("busy", 503);
        busy.headers.emplaceBack("Retry-After", "5");
        Reply damaged;
        damaged.body = testing::pattern_bytes(6, 3 * 1048576 + 77); // the file, compressed and spoiled midway
        // The connection is in order here and the content is not. Asking again would bring the
        // same bytes, so no retry is made, and no part is left to resume from.
        damaged.damaged_gzip = true;
        const QString note = QStringLiteral("Retrying the download of Title of m (%1)\u2026");
        const QStringList three{note.arg(u"1 of 3, in 1 s"_qs), note.arg(u"2 of 3, in 2 s"_qs),
                                note.arg(u"3 of 3, in 4 s"_qs)};
        QTest::newRow("cut twice, then the rest")
            << 2 << qint64(0) << ReplyMap{} << QString() << three.mid(0, 2) << false;
        QTest::newRow("cut, busy for 5 s, then the rest")
            << 1 << qint64(0) << ReplyMap{{1, busy}} << QString()
            << QStringList{note.arg(u"1 of 3, in 1 s"_qs), note.arg(u"2 of 3, in 5 s"_qs)} << false;
        QTest::newRow("cut, stalled, then the rest")
            << 1 << qint64(1900000) << ReplyMap{} << QString() << three.mid(0, 2) << false;
        QTest::newRow("always cut")
            << 4 << qint64(0) << ReplyMap{}
            << QStringLiteral("HttpTransportError: 127.0.0.1:%1 closed the connection before the download was complete")
            << three << true;
        QTest::newRow("cut, then 404") << 1 << qint64(0) << ReplyMap{{1, Reply::text("gone", 404)}}
                                       << QStringLiteral("HttpStatusError: HTTP 404 Not Found from 127.0.0.1:%1")
                                       << three.mid(0, 1) << true;
        QTest::newRow("damaged gzip") << 0 << qint64(0) << ReplyMap{{0, damaged}}
                                      << QStringLiteral("HttpBodyError: Damaged answer from 127.0.0.1:%1")
                                      << QStringList{} << false;
    }
    void game_download_retries_mid_body() {
        QFETCH(int, cuts);
        QFETCH(qint64, stall);
        QFETCH(ReplyMap, instead);
        QFETCH(QString, failure);
        QFETCH(QStringList, notes);
        QFETCH(bool, next_resumes);
        const testing::ScopedTimeouts short_steps({.game_download = std::chrono::milliseconds(1500)});
        RangeHost host;
        host.state->body = testing::as_program(testing::pattern_bytes(6, 3 * 1048576 + 77));
        host.state->etag = "\"m1\"";
        const qint64 size = host.state->body.size();
        std::vector<qint64> offsets;
        // Offsets lie between 1 and 1800000. The stall at 1900000 is therefore always beyond the
        // first cut, and the second answer has something to send before it stops.
        for (int i = 0; i < cuts; ++i)
            offsets.push_back(qint64(QRandomGenerator::global()->bounded(1800000)) + 1);
        std::sort(offsets.begin(), offsets.end());
        host.state->cuts = offsets;
        if (stall > 0)
            host.state->stalls[1] = stall;
        host.state->instead = std::map<int, Reply>(instead.toStdMap());
        const QString part = games() + QStringLiteral("/m/game.exe.part");
        host.state->watched = part;
        server->route(QStringLiteral("/game.exe"), host.handler());
        DownloadGameService service(game(QStringLiteral("m"), url(QStringLiteral("/game.exe"))));
        Recorder rec;
        QString text;
        try {
            QCOMPARE(read_all(service.install(rec.fn())), host.state->body);
        } catch (const Error &e) {
            text = error_text(e);
        }
        const QString expected = failure.isEmpty() ? QString() : failure.arg(server->port());
        // Every text starts with the empty string, so the first half alone would accept an
        // unexpected error in a row that should succeed. Comparing the emptiness closes that gap.
        QVERIFY2(text.startsWith(expected) && text.isEmpty() == expected.isEmpty(), qPrintable(text));
        QStringList seen_notes;
        for (const Report &r : rec.reports)
            if (r.text.startsWith(QLatin1String("Retrying")))
                seen_notes.append(r.text);
        QCOMPARE(seen_notes, notes);
        const QList<SeenRequest> seen = server->requests();
        QCOMPARE(seen.size(), notes.size() + 1);
        // Also covers requests answered by a 503 or a 404: they asked for the rest just like the
        // others, and those answers must not have altered the part file.
        ranges_follow_the_disk(seen, host.state->on_disk, host.state->etag);
        if (!failure.isEmpty())
            QCOMPARE(service.installed(), std::nullopt);
        if (next_resumes) {
            QVERIFY(host.state->body.startsWith(read_all(part)));
            // What one install could not finish, the next goes on with.
            const qint64 from = QFileInfo(part).size();
            QVERIFY(from > 0);
            server->clear_requests();
            // The new install starts a new list of sizes. `answered` keeps counting, so the stall
            // set for answer 1 cannot strike again.
            host.state->on_disk.clear();
            host.state->instead.clear();
            QCOMPARE(read_all(service.install({})), host.state->body);
            QCOMPARE(server->requests().size(), 1);
            QCOMPARE(server->requests().front().header("Range"), "bytes=" + QByteArray::number(from) + '-');
        }
        // The last install counts for the rows where a second one was run. QFileInfo gives size 0
        // for a missing file, so the next line also states that a failed install leaves no
        // game.exe.
        QCOMPARE(service.installed().has_value(), failure.isEmpty() || next_resumes);
        QCOMPARE(QFileInfo(games() + QStringLiteral("/m/game.exe")).size(), service.installed() ? size : 0);
    }

    // Starting over does not renew the retries: a server that cuts every answer and lies on every resume
    // still ends the install.
    void starting_over_keeps_the_retry_budget() {
        RangeHost host;
        host.state->body = testing::pattern_bytes(2, 2 * 1048576);
        host.state->etag = "\"l\"";
        // Twenty cuts are more than the 7 requests expected, so the server never runs out of them
        // and would go on cutting if the install went on asking.
        host.state->cuts = std::vector<qint64>(20, 800000);
        host.state->lie_about_range = true;
        server->route(QStringLiteral("/game.exe"), host.handler());
        Recorder rec;
        QVERIFY_THROWS_EXCEPTION(
            http::HttpTransportError,
            DownloadGameService(game(QStringLiteral("l"), url(QStringLiteral("/game.exe")))).install(rec.fn()));
        const auto retrying = std::count_if(rec.reports.begin(), rec.reports.end(), [](const Report &r) {
            return r.text.startsWith(QLatin1String("Retrying"));
        });
        QCOMPARE(retrying, http::PLAYER_RETRIES);
        // Each retry asks for the rest, is refused it, and starts over once more.
        QCOMPARE(server->requests().size(), 1 + 2 * http::PLAYER_RETRIES);
    }

    // A cancel while a retry waits ends the install before the retry goes out, as a cancel mid-body does.
    void cancel_during_a_retry_wait() {
        RangeHost host;
        host.state->body = testing::pattern_bytes(8, 2 * 1048576);
        host.state->etag = "\"w\"";
        host.state->cuts = {900000};
        server->route(QStringLiteral("/game.exe"), host.handler());
        DownloadGameService service(game(QStringLiteral("w"), url(QStringLiteral("/game.exe"))));
        const CancelFlag cancel = make_cancel_flag();
        // The retry note is reported before the wait begins, so raising the flag there puts the
        // cancel inside the wait. The single request proves that the second one was never sent.
        QVERIFY_THROWS_EXCEPTION(Cancelled, service.install(
                                                [&](qint64, qint64, const QString &text) {
                                                    if (text.startsWith(QLatin1String("Retrying")))
                                                        cancel->store(true);
                                                },
                                                cancel));
        QCOMPARE(server->requests().size(), 1);
        // The first answer had left up to 900000 bytes, which an ordinary failure would keep. A
        // cancel removes them along with the part file.
        QCOMPARE(tree(games() + QStringLiteral("/w")), QStringList());
        QCOMPARE(service.installed(), std::nullopt);
    }

    // What cannot be appended is not: the download starts over and still ends as the file now served.
    void resume_starts_over_data() {
        // The number is that of the second install's requests. One is enough where the server
        // itself replies with the whole file, or where no resume is tried; two are needed where
        // the answer to the resume has to be rejected first and the file asked for again.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("requests");
        QTest::newRow("range ignored: 200") << "ignored" << 1;
        QTest::newRow("file changed: new ETag") << "changed" << 1;
        QTest::newRow("Content-Range of another range") << "lie" << 2;
        QTest::newRow("part longer than the file: 416") << "shorter" << 2;
        QTest::newRow("another address") << "moved" << 1;
        // A part of the new file, told by nothing: it must not be appended to the old one.
        QTest::newRow("file changed, 206 without a validator") << "unvalidated" << 2;
        QTest::newRow("file changed, 206 with a weak ETag") << "weak" << 2;
        QTest::newRow("file changed, its ETag kept, another total") << "total" << 2;
    }
    void resume_starts_over() {
        QFETCH(QString, mode);
        QFETCH(int, requests);
        RangeHost host;
        host.state->body = testing::as_program(testing::pattern_bytes(1, 2 * 1048576 + 99));
        host.state->etag = "\"one\"";
        // Four equal cuts cover the first try and its three retries, so the first install fails
        // with a part on disk and the second meets no cut at all.
        host.state->cuts = std::vector<qint64>(1 + http::PLAYER_RETRIES, 1048576 + 17); // more than one install retries
        server->route(QStringLiteral("/a/game.exe"), host.handler());
        server->route(QStringLiteral("/b/game.exe"), host.handler());
        QVERIFY_THROWS_EXCEPTION(
            http::HttpError,
            DownloadGameService(game(QStringLiteral("s"), url(QStringLiteral("/a/game.exe")))).install({}));
        server->clear_requests();
        {
            // The server is already running and its handler reads this state on another thread, so
            // the changes are made under the same mutex.
            std::lock_guard lock(host.state->mutex);
            if (mode == QLatin1String("ignored"))
                host.state->honour_range = false;
            else if (mode == QLatin1String("changed")) {
                host.state->body = testing::as_program(testing::pattern_bytes(9, 1500000));
                host.state->etag = "\"two\"";
            } else if (mode == QLatin1String("lie"))
                host.state->lie_about_range = true;
            else if (mode == QLatin1String("shorter"))
                host.state->body =
                    testing::as_program(testing::pattern_bytes(2, 1000)); // the server forgot to change its ETag
            else if (mode == QLatin1String("total"))
                host.state->body = testing::as_program(testing::pattern_bytes(3, 3 * 1048576)); // nor here
            if (mode == QLatin1String("unvalidated") || mode == QLatin1String("weak")) {
                // The new content has the length of the old, so the total in Content-Range gives
                // nothing away. What remains as a sign is the missing or weak validator, and
                // appending without one would join two different files.
                host.state->body = testing::as_program(testing::pattern_bytes(7, host.state->body.size()));
                host.state->etag = "\"two\"";
                host.state->last_modified = "Mon, 21 Dec 2026 10:00:00 GMT";
                host.state->partial_validators = QList<QPair<QByteArray, QByteArray>>{};
                if (mode == QLatin1String("weak"))
                    host.state->partial_validators->append(qMakePair(QByteArray("ETag"), QByteArray("W/\"two\"")));
            }
        }
        const QString path =
            mode == QLatin1String("moved") ? QStringLiteral("/b/game.exe") : QStringLiteral("/a/game.exe");
        Recorder rec;
        const QString exe = DownloadGameService(game(QStringLiteral("s"), url(path))).install(rec.fn());
        QCOMPARE(read_all(exe), host.state->body);
        // The bar starts again from nothing and only grows.
        qint64 shown = -1;
        for (const Report &r : rec.reports) {
            if (!r.text.startsWith(QLatin1String("Downloading")))
                continue;
            // The first download report may show one piece at most. More would mean that bytes of
            // the old part were counted, although the download had started over.
            QVERIFY2(shown < 0 ? r.done <= 262144 : r.done >= shown,
                     qPrintable(QStringLiteral("%1 after %2").arg(r.done).arg(shown)));
            QCOMPARE(r.total, host.state->body.size());
            shown = r.done;
        }
        QCOMPARE(shown, host.state->body.size());
        QCOMPARE(tree(games() + QStringLiteral("/s")), QStringList{"game.exe"});
        const QList<SeenRequest> seen = server->requests();
        QCOMPARE(seen.size(), requests);
        // The first request tries to resume except at the new address, where the old part is not
        // known to belong. The last one is plain when a second request was needed; a lone request
        // answered with 200 still carried its Range.
        QCOMPARE(seen.front().header("Range").isEmpty(), mode == QLatin1String("moved"));
        QCOMPARE(seen.back().header("Range").isEmpty(), requests == 2 || mode == QLatin1String("moved"));
    }

    // A cancel ends the resumable state too: the next install starts from the beginning.
    void cancel_drops_what_a_resume_needs() {
        RangeHost host;
        host.state->body = testing::as_program(testing::pattern_bytes(4, 2 * 1048576));
        host.state->etag = "\"c\"";
        host.state->cuts = std::vector<qint64>(1 + http::PLAYER_RETRIES, 700000);
        server->route(QStringLiteral("/game.exe"), host.handler());
        DownloadGameService service(game(QStringLiteral("c"), url(QStringLiteral("/game.exe"))));
        QVERIFY_THROWS_EXCEPTION(http::HttpError, service.install({}));
        const QString part = games() + QStringLiteral("/c/game.exe.part");
        QVERIFY(QFileInfo::exists(part));
        const CancelFlag cancel = make_cancel_flag();
        QVERIFY_THROWS_EXCEPTION(Cancelled, service.install(
                                                [&](qint64 done, qint64, const QString &) {
                                                    // The second install starts from what was kept, at
                                                    // most 700000 bytes, so passing that mark means that
                                                    // resumed bytes have come in. The cancel then has to
                                                    // discard the old bytes as well as the new.
                                                    if (done > 700000)
                                                        cancel->store(true);
                                                },
                                                cancel));
        QCOMPARE(tree(games() + QStringLiteral("/c")), QStringList());
        server->clear_requests();
        QCOMPARE(read_all(service.install({})), host.state->body);
        QCOMPARE(server->requests().size(), 1);
        QCOMPARE(server->requests().first().header("Range"), QByteArray());
    }

    // A failed update leaves the earlier install playable.
    void failed_update_keeps_earlier_install_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("connection cut halfway") << "cut";
        QTest::newRow("stall mid-body") << "stall";
        QTest::newRow("status 503") << "status";
        QTest::newRow("old file cannot be replaced") << "replace";
        QTest::newRow("cancelled mid-body") << "cancel";
    }
    // Carries one check through five ways to fail: whatever stops the update, version 1 must still
    // be recorded, complete and startable, and the update must still be on offer.
    void failed_update_keeps_earlier_install() {
        QFETCH(QString, fault);
        const QString report = env->root() + QStringLiteral("/cwd.txt");
        const QByteArray v1 = zip_bytes({{"Game/game.exe", game_script(report), 0100755}});
        serve(QStringLiteral("/v1.zip"), Reply::text(v1));
        const QString exe =
            DownloadGameService(game(QStringLiteral("g"), url(QStringLiteral("/v1.zip")), "1")).install({});

        Reply v2;
        // 2 MiB, served without a validator and without regard to Range. The retries of the cut
        // and stall rows therefore begin anew each time, and the part file stays below the full
        // size.
        v2.generated_size = 2 * 1048576;
        v2.generated_start = testing::program_start();
        if (fault == QLatin1String("cut"))
            v2.cut_after = 1048576 + 1000;
        else if (fault == QLatin1String("stall") || fault == QLatin1String("cancel"))
            v2.stall_after = 600000;
        else if (fault == QLatin1String("status"))
            v2 = Reply::text("busy", 503);
        // An archive is never renamed into place; a single-file update is, and a running game can stop that.
        const QString name = fault == QLatin1String("replace") ? QStringLiteral("v2.exe") : QStringLiteral("v2.zip");
        serve(QLatin1Char('/') + name, v2);
        const QString folder = games() + QStringLiteral("/g");
        if (fault == QLatin1String("replace")) // the old file's name is taken by something a rename cannot replace
            QVERIFY(QDir().mkpath(folder + QStringLiteral("/v2.exe/busy")));

        DownloadGameService update(game(QStringLiteral("g"), url(QLatin1Char('/') + name), "2"));
        const CancelFlag cancel = make_cancel_flag();
        // 200 ms is well below the step time-out of 1500 ms, so the cancel comes while the answer
        // hangs at 600000 bytes and not after a time-out error.
        if (fault == QLatin1String("cancel"))
            QTimer::singleShot(200, [cancel] { cancel->store(true); });
        try {
            update.install({}, cancel);
            QFAIL("expected an error");
        } catch (const Error &e) {
            const QString text = error_text(e);
            if (fault == QLatin1String("replace"))
                QVERIFY2(text.startsWith(QStringLiteral("FileError: ")) && text.contains(QStringLiteral("v2.exe")),
                         qPrintable(text));
            else if (fault == QLatin1String("status"))
                QVERIFY2(text.startsWith(QStringLiteral("HttpStatusError: ")) && text.contains(QStringLiteral("503")),
                         qPrintable(text));
            else if (fault == QLatin1String("cancel"))
                QCOMPARE(text, QStringLiteral("Cancelled: cancelled"));
            else
                QVERIFY2(text.startsWith(QStringLiteral("Http")) && text.contains(QStringLiteral("127.0.0.1")),
                         qPrintable(text));
        }
        // What is left depends on the cause. A cut or a stall keeps a partial file, a failed
        // replacement keeps the complete 2 MiB, a cancel removes the file, and an answer that is
        // just a 503 never creates one.
        const QString part = folder + QLatin1Char('/') + name + QStringLiteral(".part");
        if (fault == QLatin1String("status") || fault == QLatin1String("cancel"))
            QVERIFY(!QFileInfo::exists(part));
        else if (fault == QLatin1String("replace"))
            QCOMPARE(QFileInfo(part).size(), 2 * 1048576);
        else
            QVERIFY(QFileInfo(part).size() > 0 && QFileInfo(part).size() < 2 * 1048576);

        QCOMPARE(update.installed()->version, QStringLiteral("1"));
        QVERIFY(update.update_available());
        QCOMPARE(read_all(exe), game_script(report));
        update.play();
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(report).size() > 0; }, 5000));
        QCOMPARE(QString::fromUtf8(read_all(report)).trimmed(),
                 QStringLiteral("game ") + QFileInfo(exe).absolutePath());
    }

    // The same address serves a second build, and the finished file takes the name of the old one.
    // The second body is longer, so a mix of both or a truncated write would show in the
    // comparison.
    void replacing_a_single_file_game() {
        serve(QStringLiteral("/game.exe"), Reply::text(testing::as_program("version one")));
        DownloadGameService service(game(QStringLiteral("one"), url(QStringLiteral("/game.exe"))));
        const QString exe = service.install({});
        serve(QStringLiteral("/game.exe"), Reply::text(testing::as_program("version two, longer")));
        QCOMPARE(service.install({}), exe);
        QCOMPARE(read_all(exe), testing::as_program("version two, longer"));
        QCOMPARE(tree(games() + QStringLiteral("/one")), QStringList{"game.exe"});
    }

    void play_needs_an_installed_executable() {
        DownloadGameService service(game(QStringLiteral("p"), std::nullopt));
        // QFAIL and QCOMPARE return from this lambda only; a failure is still recorded, while the
        // steps after it run on.
        auto expect_not_installed = [&] {
            try {
                service.play();
                QFAIL("expected RuntimeError");
            } catch (const RuntimeError &e) {
                QCOMPARE(e.message(), QStringLiteral("Game is not installed."));
            }
        };
        // Steps through the states of the record: none at all, a record without an executable, an
        // executable that cannot be started, and one that has since been deleted. The third alone
        // gives a start error; in the others there is no file to start, which counts as not
        // installed.
        expect_not_installed();
        library::set_installed(QStringLiteral("p"), QStringLiteral("1"), std::nullopt);
        expect_not_installed();
        const QString exe = env->root() + QStringLiteral("/p.exe");
        write_all(exe, "");
        library::set_installed(QStringLiteral("p"), QStringLiteral("1"), exe);
        QVERIFY_THROWS_EXCEPTION(ProcessStartError, service.play()); // not a program
        QFile::remove(exe);
        expect_not_installed();
    }

    void modpack_service_needs_a_configured_slug() {
        // The manifest's address is put together from the site setting, port included, and a path
        // configured for this slug.
        QCOMPARE(services::ModpackService(ember()).manifest_url,
                 QStringLiteral("https://127.0.0.1:%1/emberhollow/modpack.json").arg(server->port()));
        GameInfo other = ember();
        other.slug = QStringLiteral("other-pack");
        // The braces matter: written as a statement with parentheses, ModpackService(other) would
        // declare a variable named other and not build a service from it.
        QVERIFY_THROWS_EXCEPTION(LookupError, services::ModpackService{other});
    }

    void live_manifest_from_the_site() {
        serve(QStringLiteral("/emberhollow/modpack.json"),
              Reply::json({{"packName", "Ember Hollow"},
                           {"packVersion", "3.1"},
                           {"gameVersion", "1.21.0"},
                           {"mods", json::Json::array({{{"name", "A"}, {"modid", "a"}}})}}));
        const manifest::Manifest m = services::ModpackService(ember()).live_manifest();
        QCOMPARE(m.pack_version, QStringLiteral("3.1"));
        QCOMPARE(int(m.mods.size()), 1);
        // A port on which nothing listens refuses the connection, which has to reach the caller as
        // a transport error and not as an empty manifest.
        config::set_settings(
            {QString(), QString(), QStringLiteral("127.0.0.1:%1").arg(LoopbackServer::unused_port()), {}});
        QVERIFY_THROWS_EXCEPTION(http::HttpTransportError, services::ModpackService(ember()).live_manifest());
    }

    void live_manifest_retries_and_says_so() {
        const Reply busy = Reply::text("busy", 503);
        server->route(QStringLiteral("/emberhollow/modpack.json"),
                      testing::in_turn({busy, busy,
                                        Reply::json({{"packName", "Ember Hollow"},
                                                     {"packVersion", "3.2"},
                                                     {"gameVersion", "1.21.0"},
                                                     {"mods", {{{"name", "A"}, {"modid", "a"}}}}})}));
        QStringList texts;
        const auto progress = [&texts](qint64 done, qint64 total, const QString &text) {
            // A manifest has no measurable progress, so the retry notes carry -1 and 0. The check
            // sits in the callback and records its failure from there.
            QCOMPARE((std::pair{done, total}), (std::pair{qint64(-1), qint64(0)}));
            texts.append(text);
        };
        QCOMPARE(services::ModpackService(ember()).live_manifest({}, progress).pack_version, QStringLiteral("3.2"));
        QCOMPARE(texts,
                 (QStringList{QStringLiteral("Retrying the pack manifest of Ember Hollow (1 of 3, in 1 s)\u2026"),
                              QStringLiteral("Retrying the pack manifest of Ember Hollow (2 of 3, in 2 s)\u2026")}));
    }

    // A status alone decides the text, apart from Retrying, where the message tells which try it
    // is and how long the wait lasts. Versions and reasons in the other messages are left out.
    void mod_progress_texts_data() {
        QTest::addColumn<downloader::ModStatus>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("text");
        using enum downloader::ModStatus;
        QTest::newRow("resolving") << Resolving << ""
                                   << "Resolving: Carry On";
        QTest::newRow("downloading") << Downloading << "v1.2"
                                     << "Downloading: Carry On";
        QTest::newRow("retrying says which and when") << Retrying << "2 of 3, in 2 s"
                                                      << "Retrying: Carry On (2 of 3, in 2 s)";
        QTest::newRow("skipped") << Skipped << "v1.2 present"
                                 << "Skipped: Carry On";
        QTest::newRow("done keeps its detail off the card") << Done << "v1.2"
                                                            << "Done: Carry On";
        QTest::newRow("failed") << Failed << "no release"
                                << "Failed: Carry On";
    }

    void mod_progress_texts() {
        QFETCH(downloader::ModStatus, status);
        QFETCH(QString, message);
        QFETCH(QString, text);
        QCOMPARE(services::detail::mod_progress_text({1, 3, QStringLiteral("Carry On"), status, message}), text);
    }

    // Follows forty mods through a sync with several at work at once, and checks that the reports
    // stay tied to the right mod while their order gets mixed.
    void sync_of_forty_mods() {
        serve_mods(40);
        QVERIFY(!QFileInfo::exists(env->appdata() + QStringLiteral("/VintagestoryData")));
        bool folder_there_first = false;
        std::vector<Report> reports;
        services::ModpackService service(ember());
        QCOMPARE(service.installed_version(), std::nullopt);
        const auto result =
            service.sync(pack(QStringLiteral("3.0"), 40), [&](qint64 done, qint64 total, const QString &text) {
                // The first report must come after the Mods folder has been made. The check above
                // showed that not even its parent existed before the sync.
                if (reports.empty())
                    folder_there_first = QFileInfo(mods()).isDir();
                reports.push_back({done, total, text});
            });
        QVERIFY(folder_there_first);
        QCOMPARE(int(result.installed.size()), 40);
        QVERIFY(result.failed.empty());
        QVERIFY(reports.size() >= 6);
        // Six resolving reports come before any other, in pack order, as the first mods are
        // started in sequence and their answers are still on the way.
        for (int i = 0; i < 6; ++i)
            QCOMPARE(reports[i], (Report{i + 1, 40, QStringLiteral("Resolving: Mod %1").arg(i + 1)}));
        // Every report is the reporting mod's position and its stage; the message never shows.
        const QRegularExpression text(QStringLiteral("^(Resolving|Downloading|Done): Mod (\\d+)$"));
        bool went_back = false;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            const auto match = text.match(reports[i].text);
            QVERIFY2(match.hasMatch(), qPrintable(reports[i].text));
            // The number in the mod's name equals its position in the pack, so a report that
            // paired one mod's name with another's position would be caught here.
            QCOMPARE(reports[i].done, match.captured(2).toLongLong());
            QCOMPARE(reports[i].total, 40);
            went_back = went_back || (i > 0 && reports[i].done < reports[i - 1].done);
        }
        // At least one report must name an earlier position than the one before it. A sync working
        // strictly one after another would never do so.
        QVERIFY(went_back);
        // Three stages for each of forty mods: resolving, downloading and done. Together with the
        // pattern above, 120 rules out retries, skips and failures.
        QCOMPARE(int(reports.size()), 3 * 40);
        QCOMPARE(service.installed_version(), QStringLiteral("3.0"));
        QCOMPARE(read_all(mods() + QStringLiteral("/mod40_1.0.zip")), QByteArray("mod40_1.0.zip"));
    }

    // Mod 2 is present, mod 3's file is gone from the host: the pack is not at the new version.
    void failed_mod_leaves_pack_version_unrecorded() {
        serve_mods(3, 3);
        // An older pack version is recorded beforehand, to tell a version left alone from one
        // never written. The file for mod 2 is empty: its name is enough for the mod to count as
        // present.
        installer::write_installed_pack_version(QStringLiteral("1.0"));
        write_all(mods() + QStringLiteral("/mod2_1.0.zip"), "");
        Recorder rec;
        services::ModpackService service(ember());
        const auto result = service.sync(pack(QStringLiteral("2.0"), 3), rec.fn());
        QCOMPARE(result.installed, std::vector<QString>{QStringLiteral("Mod 1")});
        QCOMPARE(result.skipped, std::vector<QString>{QStringLiteral("Mod 2")});
        QCOMPARE(int(result.failed.size()), 1);
        QCOMPARE(result.failed[0].first, QStringLiteral("Mod 3"));
        QVERIFY(std::count(rec.reports.begin(), rec.reports.end(), Report{2, 3, QStringLiteral("Skipped: Mod 2")}) ==
                1);
        QVERIFY(std::count(rec.reports.begin(), rec.reports.end(), Report{3, 3, QStringLiteral("Failed: Mod 3")}) == 1);
        QCOMPARE(service.installed_version(), QStringLiteral("1.0"));

        // Once the file is back, the next sync completes and records the version.
        serve(QStringLiteral("/files/mod3_1.0.zip"), Reply::text("mod3"));
        // The earlier result does not block a repeat. Mods 1 and 2 now have their files, so what
        // remains is the third, and with no failure left the version moves to 2.0.
        QVERIFY(service.sync(pack(QStringLiteral("2.0"), 3), {}).failed.empty());
        QCOMPARE(service.installed_version(), QStringLiteral("2.0"));
    }

    void unreachable_mod_db_fails_every_mod() {
        config::set_settings({QString(), QString(), QStringLiteral("127.0.0.1"),
                              QStringLiteral("https://127.0.0.1:%1/api").arg(LoopbackServer::unused_port())});
        services::ModpackService service(ember());
        // A host that cannot be reached is no exception here: each of the four mods is listed as
        // failed, and the caller learns it from the result. The pack version stays unset.
        const auto result = service.sync(pack(QStringLiteral("2.0"), 4), {});
        QCOMPARE(int(result.failed.size()), 4);
        QCOMPARE(service.installed_version(), std::nullopt);
    }

    void run_ending_error_reaches_the_caller() {
        serve_mods(2);
        manifest::Manifest m = pack(QStringLiteral("2.0"), 2);
        // The empty id makes this entry unusable, which is a fault of the pack itself. It is
        // thrown to the caller and not listed among the failed mods, although the two mods before
        // it could be served.
        m.mods.push_back({QStringLiteral("Nameless"), QString(), std::nullopt, std::nullopt});
        try {
            services::ModpackService(ember()).sync(m, {});
            QFAIL("expected ValueError");
        } catch (const ValueError &e) {
            QVERIFY2(e.message().contains(QStringLiteral("Nameless")), qPrintable(e.message()));
        }
        QCOMPARE(installer::read_installed_pack_version(), std::nullopt);
    }

    void modpack_play() {
        services::ModpackService service(ember());
        // No game has been placed in the program folders yet, so none is found, and play() has to
        // turn that into its message without trying to start anything.
        QCOMPARE(service.game_exe(), std::nullopt);
        try {
            service.play();
            QFAIL("expected RuntimeError");
        } catch (const RuntimeError &e) {
            QCOMPARE(error_text(e), QStringLiteral("RuntimeError: Vintage Story is not installed."));
        }
        const QString report = env->root() + QStringLiteral("/cwd.txt");
        const QString exe = env->programfiles() + QStringLiteral("/Vintagestory/Vintagestory.exe");
        // The same service object finds the game once the file exists, so the search made before
        // does not stand in the way. The file is written as executable because it is started for
        // real.
        write_all(exe, game_script(report), testing::FileMode::Executable);
        QCOMPARE(service.game_exe(), exe);
        service.play();
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(report).size() > 0; }, 5000));
        QCOMPARE(QString::fromUtf8(read_all(report)).trimmed(), QStringLiteral("game ") + QFileInfo(exe).path());
    }
};

// Runs with a QCoreApplication, which gives timers and network code their event loop without
// needing a display.
QTEST_GUILESS_MAIN(TestServices)
#include "tst_services.moc"
