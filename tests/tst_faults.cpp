// Every resource the launcher fetches against every fault a server or the disk can throw at it, through the
// real window offscreen: what the player reads, and that nothing of the earlier good state was lost.
#include "app/card.h"
#include "app/window.h"

#include "democommunity.h"
#include "modules/catalog.h"
#include "modules/config.h"
#include "modules/installer.h"
#include "modules/library.h"
#include "modules/manifest.h"
#include "platform/http.h"
#include "services/services.h"
#include "sync/downloader.h"
#include "testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextDocumentFragment>

#include <chrono>
#include <map>
#include <memory>

using namespace thornmere;
using namespace std::chrono_literals;
using app::GameCard;
using app::MainWindow;
using testing::DemoCommunity;
using testing::LoopbackServer;
using testing::Reply;
using testing::SeenRequest;
using Json = nlohmann::ordered_json;

enum class Resource { Catalog, Manifest, ModFile, GameDownload };
enum class Fault { Refused, Stall, Cut, ServerError, RedirectLoop, TruncatedGzip, Untrusted, Unwritable };
Q_DECLARE_METATYPE(Resource)
Q_DECLARE_METATYPE(Fault)

namespace {

constexpr int LONG = 30000; // generous: CI may have two cores and a debug build
constexpr auto STALL_TIMEOUT = 1s;

using Snapshot = std::map<QString, QByteArray>;

// Every file under the folders, by path relative to `root`.
Snapshot snapshot(const QString &root, const QStringList &folders) {
    Snapshot files;
    for (const QString &folder : folders) {
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            files[QDir(root).relativeFilePath(path)] = testing::read_all(path);
        }
    }
    return files;
}

bool idle_card(const GameCard *card) { return card->bar->isHidden() && card->btn_primary->isEnabled(); }

// The answer of a server with this fault for a resource whose sound body is `body`; `self` is the
// resource's own path, for the loop.
Reply faulty(Fault fault, const QByteArray &body, const QString &self) {
    Reply reply = Reply::text(body, 200, "application/octet-stream");
    switch (fault) {
    case Fault::Stall:
        reply.stall_after = body.size() / 2;
        break;
    case Fault::Cut:
        reply.cut_after = body.size() / 2;
        break;
    case Fault::ServerError:
        return Reply::text("upstream connect error", 503);
    case Fault::RedirectLoop:
        return Reply::redirect(self.toUtf8());
    case Fault::TruncatedGzip:
        // Framed correctly: only the compressed stream itself stops early.
        reply.body = testing::gzip_bytes(body);
        reply.body.truncate(reply.body.size() * 6 / 10);
        reply.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
        break;
    default:
        break;
    }
    return reply;
}

} // namespace

class TestFaults : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::TestEnv> env;
    std::optional<testing::ScopedTimeouts> timeouts;
    std::unique_ptr<DemoCommunity> demo;
    std::unique_ptr<LoopbackServer> elsewhere; // trusted; for a catalog or manifest moved off the demo
    std::unique_ptr<LoopbackServer> untrusted; // a certificate no one vouches for
    std::unique_ptr<testing::RefusingPort> refusing;
    std::unique_ptr<MainWindow> window;

    QString mods() const { return installer::default_mods_dir(); }

    GameCard *card(const QString &slug) const {
        for (GameCard *c : window->cards())
            if (c->game.slug == slug)
                return c;
        return nullptr;
    }

    bool loaded() const { return window->btn_refresh->isEnabled() && !window->cards().empty(); }

    // An installed pack of eleven mods at 2.3.0, both download games installed and recorded, the catalog cached;
    // Lanternfall recorded one version behind, so the window offers its update.
    void install_earlier_state() {
        Json manifest = demo->manifest();
        manifest["mods"].erase(manifest["mods"].size() - 1); // the one mod the Mod DB does not know
        demo->set_manifest(manifest);
        const std::vector<catalog::GameInfo> games = catalog::fetch_catalog();
        for (const catalog::GameInfo &game : games) {
            if (game.kind == catalog::GameKind::Modpack) {
                const services::ModpackService pack(game);
                const downloader::DownloadResult result = pack.sync(pack.live_manifest(), {});
                QVERIFY(result.failed.empty());
                QCOMPARE(pack.installed_version(), std::optional<QString>(QStringLiteral("2.3.0")));
            } else {
                services::DownloadGameService(game).install({});
            }
        }
        const auto lanternfall = library::get_installed(QStringLiteral("lanternfall"));
        QVERIFY(lanternfall && library::get_installed(QStringLiteral("cinderbrook")));
        library::set_installed(QStringLiteral("lanternfall"), QStringLiteral("1.4.1"), lanternfall->exe);
        QVERIFY(QFileInfo::exists(catalog::detail::cache_path()));
    }

    // Where the fault sits: the host the player's text must name, and the file a refused write must name.
    struct Injected {
        QString folder; // for Unwritable: the folder that refuses writes
        QString host;
        QString part;
    };

    // Routes the resource to the fault.
    Injected inject(Resource resource, Fault fault) {
        const quint16 refused = refusing->port();
        const QString host = QStringLiteral("127.0.0.1:%1");
        config::Settings settings = demo->settings();
        switch (resource) {
        case Resource::Catalog: {
            // The live catalog differs from the cached one, so a body taken wrongly shows in the cache.
            Json rows = demo->catalog_rows();
            for (Json &row : rows)
                if (row["slug"] == "lanternfall")
                    row["version"] = "1.4.3";
            const QByteArray body = QByteArray::fromStdString(rows.dump());
            const QString path = QStringLiteral("/rest/v1/games");
            const testing::Handler sound = [body](const SeenRequest &) {
                return Reply::text(body, 200, "application/json");
            };
            elsewhere->route(path, [fault, body, path](const SeenRequest &) { return faulty(fault, body, path); });
            untrusted->route(path, sound);
            demo->server().route(path, sound);
            settings.supabase_url = fault == Fault::Refused      ? QStringLiteral("https://") + host.arg(refused)
                                    : fault == Fault::Untrusted  ? untrusted->origin()
                                    : fault == Fault::Unwritable ? demo->origin()
                                                                 : elsewhere->origin();
            config::set_settings(settings);
            return {library::state_dir(), {}, {}};
        }
        case Resource::Manifest: {
            const QByteArray body = QByteArray::fromStdString(demo->manifest().dump());
            const QString path = QStringLiteral("/emberhollow/modpack.json");
            elsewhere->route(path, [fault, body, path](const SeenRequest &) { return faulty(fault, body, path); });
            untrusted->route(path, [body](const SeenRequest &) { return Reply::text(body, 200, "application/json"); });
            settings.site_host = fault == Fault::Refused      ? host.arg(refused)
                                 : fault == Fault::Untrusted  ? host.arg(untrusted->port())
                                 : fault == Fault::Unwritable ? settings.site_host
                                                              : host.arg(elsewhere->port());
            config::set_settings(settings);
            return {mods(), settings.site_host, {}};
        }
        case Resource::ModFile:
        case Resource::GameDownload: {
            const bool mod = resource == Resource::ModFile;
            // The file's own address is fixed by the Mod DB or the catalog; a host that refuses or whose
            // certificate is not trusted is reached through a redirect, as a download mirror would be.
            const QString path =
                mod ? QStringLiteral("/files/carryon_1.7.6") : QStringLiteral("/games/lanternfall/Lanternfall.exe");
            const QByteArray body =
                mod ? testing::pattern_bytes(0, 300000) : demo->game_file(QStringLiteral("lanternfall"));
            const QString mirror = QStringLiteral("/mirror/file");
            untrusted->route(mirror, [body](const SeenRequest &) { return Reply::text(body); });
            const QByteArray hop = fault == Fault::Refused
                                       ? (QStringLiteral("https://") + host.arg(refused) + mirror).toUtf8()
                                   : fault == Fault::Untrusted ? untrusted->url(mirror).toEncoded()
                                                               : QByteArray();
            const testing::Handler handler = [fault, body, hop](const SeenRequest &req) {
                return hop.isEmpty() ? faulty(fault, body, req.path) : Reply::redirect(hop);
            };
            if (mod)
                demo->server().route_prefix(path, handler);
            else
                demo->server().route(path, handler);
            const QString folder = mod ? mods() : library::game_dir(QStringLiteral("lanternfall"));
            const QString served_by = fault == Fault::Refused     ? host.arg(refused)
                                      : fault == Fault::Untrusted ? host.arg(untrusted->port())
                                                                  : host.arg(demo->port());
            const QString part = QDir(folder).filePath(mod ? QStringLiteral("carryon_1.7.6.zip.part")
                                                           : QStringLiteral("Lanternfall.exe.part"));
            return {folder, served_by, QDir::toNativeSeparators(part)};
        }
        }
        return {};
    }

private Q_SLOTS:
    void init() {
        env = std::make_unique<testing::TestEnv>();
        installer::detail::reset_game_probe_dirs();
        demo = std::make_unique<DemoCommunity>();
        elsewhere = std::make_unique<LoopbackServer>(testing::Tls::Trusted);
        untrusted = std::make_unique<LoopbackServer>(testing::Tls::SelfSigned);
        refusing = std::make_unique<testing::RefusingPort>();
        config::set_settings(demo->settings());
        testing::trust_test_ca();
        DemoCommunity::install_standin_game(env->appdata());
        timeouts.emplace(config::Timeouts{5s, 5s, 5s, 5s});
        // A hundredth of each retry's wait: the rows look at where a run ends, not at how long it waited.
        http::detail::set_retry_time_scale(0.01);
    }

    void cleanup() {
        window.reset();
        refusing.reset();
        untrusted.reset();
        elsewhere.reset();
        demo.reset();
        env.reset();
        installer::detail::reset_game_probe_dirs();
        config::set_settings(config::built_in_settings());
        timeouts.reset();
        http::detail::set_retry_time_scale(1.0);
    }

    void nothing_lost_data();
    void nothing_lost();
};

void TestFaults::nothing_lost_data() {
    QTest::addColumn<Resource>("resource");
    QTest::addColumn<Fault>("fault");
    // Patterns for what the player reads: the header note and a card's line, or the card that ran the job. In
    // them {host} is the host at fault, {part} the part file, {denied} the system's refusal, {any} any text.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("detail"); // the failed mods the card names; empty: none named

    struct Failure {
        Fault fault;
        const char *tag;
        const char *type;
        const char *message;
    };
    const Failure failures[] = {
        {Fault::Refused, "refused", "HttpTransportError", "{host} refused the connection"},
        {Fault::Stall, "stall", "HttpTimeoutError", "The download from {host} stalled for 1 s and was stopped"},
        {Fault::Cut, "cut mid-body", "HttpTransportError",
         "{host} closed the connection before the download was complete"},
        {Fault::ServerError, "503", "HttpStatusError", "HTTP 503 Service Unavailable from {host}"},
        {Fault::RedirectLoop, "redirect loop", "HttpRedirectError", "{host} redirected too many times"},
        {Fault::TruncatedGzip, "truncated gzip", "HttpBodyError",
         "The answer from {host} ended early: its compressed data is cut off"},
        {Fault::Untrusted, "untrusted certificate", "HttpTlsError", "Secure connection to {host} failed: {any}"},
        {Fault::Unwritable, "unwritable folder", "FileError", "Cannot write {part}: {denied}"},
    };
    static_assert(STALL_TIMEOUT == 1s, "the stall row's text names the time-out");

    for (const Failure &f : failures) {
        const bool unwritable = f.fault == Fault::Unwritable;
        const QString failed = QStringLiteral("Failed: %1: %2").arg(QLatin1String(f.type), QLatin1String(f.message));
        // The live list still shows when only its copy cannot be kept; otherwise the cached one, and with it
        // the version the cache knows.
        QTest::addRow("catalog, %s", f.tag)
            << Resource::Catalog << f.fault
            << (unwritable ? QStringLiteral("3 games | Update available: v1.4.1 \u2192 v1.4.3")
                           : QStringLiteral("3 games  \u00b7  offline \u2014 showing cached library | "
                                            "Update available: v1.4.1 \u2192 v1.4.2"))
            << QString();
        // A folder that refuses writes does not stop a sync with nothing to download: the version it could
        // not record stays the earlier one, and the pack is offered again.
        QTest::addRow("manifest, %s", f.tag)
            << Resource::Manifest << f.fault << (unwritable ? QStringLiteral("Already up to date.") : failed)
            << QString();
        QTest::addRow("mod file, %s", f.tag)
            << Resource::ModFile << f.fault << QStringLiteral("Already up to date. 1 failed.")
            << QStringLiteral("Carry On: ") + QLatin1String(f.message);
        QTest::addRow("game download, %s", f.tag) << Resource::GameDownload << f.fault << failed << QString();
    }
}

namespace {

bool matches(const QString &pattern, const QString &host, const QString &part, const QString &text) {
    QString re = QRegularExpression::escape(pattern);
    re.replace(QStringLiteral("\\{host\\}"), QRegularExpression::escape(host));
    re.replace(QStringLiteral("\\{part\\}"), QRegularExpression::escape(part));
    re.replace(QStringLiteral("\\{denied\\}"), QStringLiteral("(Permission denied|Operation not permitted)"));
    re.replace(QStringLiteral("\\{any\\}"), QStringLiteral(".+"));
    return QRegularExpression(QRegularExpression::anchoredPattern(re)).match(text).hasMatch();
}

} // namespace

void TestFaults::nothing_lost() {
    QFETCH(Resource, resource);
    QFETCH(Fault, fault);
    QFETCH(QString, text);
    QFETCH(QString, detail);

    install_earlier_state();
    if (QTest::currentTestFailed())
        return;
    if (resource == Resource::Manifest || resource == Resource::ModFile)
        demo->set_pack_version(QStringLiteral("2.4.0"));
    if (resource == Resource::ModFile)
        demo->publish_release(QStringLiteral("carryon"), QStringLiteral("1.7.6"), {QStringLiteral("1.19.8")});
    const QStringList kept{env->appdata(), env->localappdata()};
    const Snapshot before = snapshot(env->root(), kept);
    const QString pack_state = QStringLiteral("Roaming/VintagestoryData/Mods/.emberhollow-pack.json");
    QVERIFY(before.count(pack_state) &&
            before.count(QStringLiteral("Roaming/VintagestoryData/Mods/.emberhollow-managed.json")));

    // Only the stalled resource's own time-out is short; a mod's shares its client with the Mod DB lookups.
    if (fault == Fault::Stall) {
        config::Timeouts short_one = config::timeouts();
        switch (resource) {
        case Resource::Catalog:
            short_one.catalog = STALL_TIMEOUT;
            break;
        case Resource::Manifest:
            short_one.manifest = STALL_TIMEOUT;
            break;
        case Resource::ModFile:
            short_one.sync = STALL_TIMEOUT;
            break;
        case Resource::GameDownload:
            short_one.game_download = STALL_TIMEOUT;
            break;
        }
        timeouts.emplace(short_one);
    }

    // Whoever refuses writes is made so once the window is up, except for the catalog's own folder.
    const bool early = resource == Resource::Catalog;
    Injected injected;
    std::unique_ptr<testing::ReadOnlyFolder> read_only;
    auto refuse_writes = [&] {
        if (fault == Fault::Unwritable)
            read_only = std::make_unique<testing::ReadOnlyFolder>(injected.folder);
        return !read_only || read_only->active();
    };
    if (early) {
        injected = inject(resource, fault);
        if (!refuse_writes())
            QSKIP("no way to make a folder refuse writes here");
    }
    window = std::make_unique<MainWindow>();
    window->show();
    QTRY_VERIFY_WITH_TIMEOUT(loaded(), LONG);

    QString seen;
    QString seen_detail;
    if (early) {
        seen = window->head_note->text() + QStringLiteral(" | ") + card(QStringLiteral("lanternfall"))->status->text();
    } else {
        injected = inject(resource, fault);
        if (!refuse_writes())
            QSKIP("no way to make a folder refuse writes here");
        GameCard *job =
            card(resource == Resource::GameDownload ? QStringLiteral("lanternfall") : QStringLiteral("ember-hollow"));
        QVERIFY(job);
        QCOMPARE(job->btn_primary->text(), QStringLiteral("Update"));
        job->btn_primary->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle_card(job), LONG);
        seen = job->status->text();
        // The earlier version stays playable and the update stays on offer.
        QCOMPARE(job->btn_primary->text(), QStringLiteral("Update"));
        QCOMPARE(job->btn_secondary->text(), QStringLiteral("Play"));
        QVERIFY(!job->btn_secondary->isHidden());
        if (resource == Resource::ModFile) {
            // The line counts the failures; its tooltip and the Details box name them.
            QVERIFY(job->btn_details && !job->btn_details->isHidden());
            seen_detail = QTextDocumentFragment::fromHtml(job->status->toolTip()).toPlainText();
        }
    }
    window.reset();
    read_only.reset();

    QVERIFY2(matches(text, injected.host, injected.part, seen), qPrintable(seen));
    if (!detail.isEmpty())
        QVERIFY2(matches(detail, injected.host, injected.part, seen_detail), qPrintable(seen_detail));

    // Nothing of the earlier state changed. A game download may keep what arrived in its part file.
    // A sync that left a mod missing says so beside the version it keeps, where the folder takes writes.
    const bool sync_recorded = resource == Resource::ModFile && fault != Fault::Unwritable;
    if (sync_recorded) {
        const installer::PackState state = installer::read_pack_state();
        QCOMPARE(state.pack_version, std::optional<QString>(QStringLiteral("2.3.0")));
        QCOMPARE(state.synced_version, std::optional<QString>(QStringLiteral("2.4.0")));
        QCOMPARE(state.missing.size(), std::size_t(1));
        QCOMPARE(state.missing.front().first + QStringLiteral(": ") + state.missing.front().second, seen_detail);
    }
    const Snapshot after = snapshot(env->root(), kept);
    for (const auto &[path, bytes] : before) {
        if (sync_recorded && path == pack_state)
            continue;
        const auto now = after.find(path);
        QVERIFY2(now != after.end(), qPrintable(path + QStringLiteral(" was deleted")));
        QVERIFY2(now->second == bytes, qPrintable(path + QStringLiteral(" changed")));
    }
    const QByteArray game = demo->game_file(QStringLiteral("lanternfall"));
    for (const auto &[path, bytes] : after) {
        if (before.count(path))
            continue;
        const bool part = resource == Resource::GameDownload && path.endsWith(QLatin1String("/Lanternfall.exe.part"));
        QVERIFY2(part, qPrintable(path + QStringLiteral(" was left behind")));
        QVERIFY2(game.startsWith(bytes), "the part file holds what did not arrive");
    }
}

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
