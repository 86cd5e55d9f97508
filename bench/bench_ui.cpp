// How the window holds up with a library of cached games (the catalog server is down). For each catalog size
// (--sizes 50,200,800 by default), five interleaved runs of: start to the first card painted and to the full grid,
// in a fresh process; and the longest UI-thread stall while a Refresh brings the same catalog again, and again
// with a new entry first (every card moves). Then, at --games N (200 by default): one refresh pass of every
// card, and the longest stall of the UI thread's event loop while a sync of 120 mods and a 2 GiB game download
// run against a loopback server on its own thread (--no-jobs leaves that out). Goals: first cards within
// 150 ms at any size, the full grid linear in cards, no Refresh stall over 16 ms, refresh pass within 50 ms,
// no stall over 50 ms during the jobs.
#include "app/app.h"
#include "app/card.h"
#include "app/window.h"

#include "democommunity.h"
#include "loopbackserver.h"
#include "modules/catalog.h"
#include "modules/config.h"
#include "modules/installer.h"
#include "modules/library.h"
#include "testenv.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

using namespace thornmere;

namespace {

int GAMES = 200;           // --games N; the child takes it from GAMES_ENV
int installed_games = 100; // of the download games, recorded in the library; --installed N
constexpr int MODS = 120;
constexpr qint64 MOD_SIZE = 256 * 1024;
constexpr qint64 BIG_SIZE = 2LL << 30;
const char *const SUPABASE_ENV = "BENCH_UI_SUPABASE_URL";
const char *const SITE_ENV = "BENCH_UI_SITE_HOST";
const char *const GAMES_ENV = "BENCH_UI_GAMES";

QElapsedTimer since_start;

QString big_slug() { return QStringLiteral("bigfall"); }

std::vector<catalog::GameInfo> library_of(const QString &origin) {
    std::vector<catalog::GameInfo> games;
    const QString accents[] = {QStringLiteral("#7fae5a"), QStringLiteral("#d9733b"), QStringLiteral("#5b8def"),
                               QStringLiteral("#9b6bd3")};
    for (int i = 0; i < GAMES; ++i) {
        catalog::GameInfo g;
        g.slug = i == 0 ? QStringLiteral("ember-hollow") : i == 1 ? big_slug() : QStringLiteral("game-%1").arg(i);
        g.title = i == 0 ? QStringLiteral("Ember Hollow") : QStringLiteral("Game number %1").arg(i);
        g.genre = QStringLiteral("Roguelite");
        g.platform = QStringLiteral("Windows");
        g.accent = accents[i % 4];
        g.version = QStringLiteral("1.%1").arg(i % 7);
        g.kind = i == 0 ? catalog::GameKind::Modpack : catalog::GameKind::Download;
        g.download_url = i == 0   ? std::nullopt
                         : i == 1 ? std::optional<QString>(origin + QStringLiteral("/games/Bigfall.exe"))
                                  : std::optional<QString>(origin + QStringLiteral("/games/%1.exe").arg(g.slug));
        games.push_back(g);
    }
    return games;
}

nlohmann::ordered_json pack_manifest() {
    nlohmann::ordered_json mods = nlohmann::ordered_json::array();
    for (int i = 1; i <= MODS; ++i)
        mods.push_back({{"name", QStringLiteral("Mod %1").arg(i).toStdString()},
                        {"modid", QStringLiteral("mod%1").arg(i).toStdString()}});
    return {{"packName", "Ember Hollow"}, {"packVersion", "3.0.0"}, {"gameVersion", "1.19.8"}, {"mods", mods}};
}

void serve(testing::LoopbackServer &server) {
    const QString origin = server.origin();
    const auto manifest = pack_manifest();
    server.route(QStringLiteral("/emberhollow/modpack.json"),
                 [manifest](const testing::SeenRequest &) { return testing::Reply::json(manifest); });
    server.route_prefix(QStringLiteral("/api/mod/"), [origin](const testing::SeenRequest &req) {
        const QString ref = req.path.section(QLatin1Char('/'), -1);
        const std::string file = (ref + QStringLiteral("_1.0.zip")).toStdString();
        nlohmann::ordered_json release = {{"modversion", "1.0"},
                                          {"mainfile", origin.toStdString() + "/files/" + file},
                                          {"filename", file},
                                          {"tags", {"1.19.8"}}};
        testing::Reply reply = testing::Reply::json({{"mod", {{"releases", {release}}}}, {"statuscode", "200"}});
        reply.delay_ms = 5;
        return reply;
    });
    const QByteArray body = testing::pattern_bytes(0, MOD_SIZE);
    server.route_prefix(QStringLiteral("/files/"), [body](const testing::SeenRequest &) {
        testing::Reply reply;
        reply.body = body;
        reply.delay_ms = 5;
        return reply;
    });
    server.route(QStringLiteral("/games/Bigfall.exe"), [](const testing::SeenRequest &) {
        testing::Reply reply;
        reply.generated_size = BIG_SIZE;
        reply.generated_start = testing::program_start();
        return reply;
    });
}

void use(const QString &supabase_url, const QString &site_host) {
    config::Settings s;
    s.supabase_url = supabase_url;
    s.supabase_anon_key = QStringLiteral("bench");
    s.site_host = site_host;
    s.moddb_api_base = QStringLiteral("https://") + site_host + QStringLiteral("/api");
    config::set_settings(s);
}

bool populated(const app::MainWindow &window) {
    return window.btn_refresh->isEnabled() && window.grid_complete() && window.cards().size() == std::size_t(GAMES);
}

// Notes when the first card is painted.
class FirstPaint : public QObject {
public:
    double at_ms = -1;
    bool eventFilter(QObject *object, QEvent *event) override {
        if (at_ms < 0 && event->type() == QEvent::Paint && qobject_cast<app::GameCard *>(object))
            at_ms = since_start.nsecsElapsed() / 1e6;
        return QObject::eventFilter(object, event);
    }
};

// Runs the event loop until `done` holds, checking every millisecond.
template <typename Pred> void run_until(Pred done) {
    QEventLoop loop;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(1);
    if (!done())
        loop.exec();
}

// The child: the launcher's own start, timed from this process's main.
int grid_child() {
    GAMES = qEnvironmentVariableIntValue(GAMES_ENV);
    use(qEnvironmentVariable(SUPABASE_ENV), qEnvironmentVariable(SITE_ENV));
    static char program[] = "bench_ui";
    static char *argv[] = {program, nullptr};
    int argc = 1;
    QApplication application(argc, argv);
    // Qt's TLS backend needs the application object.
    testing::trust_test_ca();
    QApplication::setApplicationName(config::APP_NAME);
    app::detail::apply_theme(application);
    const double app_ms = since_start.nsecsElapsed() / 1e6;
    FirstPaint first;
    application.installEventFilter(&first);
    app::MainWindow window;
    window.show();
    run_until([&] { return populated(window) && first.at_ms >= 0; });
    const double grid_ms = since_start.nsecsElapsed() / 1e6;
    window.repaint();
    const double painted_ms = since_start.nsecsElapsed() / 1e6;
    std::printf("child %.1f %.1f %.1f %.1f %s\n", app_ms, first.at_ms, grid_ms, painted_ms,
                qPrintable(window.head_note->text()));
    std::fflush(stdout);
    return 0;
}

struct Stalls {
    double worst_ms = 0;
    int over_50 = 0;
    int ticks = 0;
};

} // namespace

int main(int argc, char **argv) {
    since_start.start();
    if (argc > 1 && qstrcmp(argv[1], "--grid") == 0)
        return grid_child();
    bool with_jobs = true;
    int main_games = 200;
    QString grab_dir; // --grab DIR: only save screenshots there
    std::vector<int> sizes = {50, 200, 800};
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--no-jobs") == 0)
            with_jobs = false;
        else if (qstrcmp(argv[i], "--installed") == 0 && i + 1 < argc)
            installed_games = QByteArray(argv[++i]).toInt();
        else if (qstrcmp(argv[i], "--games") == 0 && i + 1 < argc)
            main_games = std::max(2, QByteArray(argv[++i]).toInt());
        else if (qstrcmp(argv[i], "--grab") == 0 && i + 1 < argc)
            grab_dir = QString::fromLocal8Bit(argv[++i]);
        else if (qstrcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
            sizes.clear();
            for (const QByteArray &n : QByteArray(argv[++i]).split(','))
                sizes.push_back(std::max(2, n.toInt()));
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static char program[] = "bench_ui";
    static char *qargv[] = {program, nullptr};
    int qargc = 1;
    QApplication application(qargc, qargv);
    const QString self = QCoreApplication::applicationFilePath();

    testing::TestEnv env;
    testing::LoopbackServer server(testing::Tls::Trusted);
    serve(server);
    const QString down = QStringLiteral("https://127.0.0.1:%1").arg(testing::LoopbackServer::unused_port());
    const QString site = QStringLiteral("127.0.0.1:%1").arg(server.port());
    use(down, site);

    // The cached library of GAMES entries, of the download games `installed_games` recorded in the library, and the
    // base game for the pack.
    auto prepare = [&](int games_count) {
        GAMES = games_count;
        const int installed = std::clamp(installed_games, 0, GAMES - 2);
        const auto games = library_of(server.origin());
        catalog::detail::save_cache(games);
        for (int i = 2; i < 2 + installed; ++i) {
            const QString dir = library::game_dir(games[i].slug);
            QFile exe(dir + QStringLiteral("/game.exe"));
            exe.open(QIODevice::WriteOnly);
            exe.write("MZ");
            exe.close();
            library::set_installed(games[i].slug, i % 3 ? games[i].version : QStringLiteral("0.9"), exe.fileName());
        }
        return games;
    };
    testing::DemoCommunity::install_standin_game(env.appdata());
    app::detail::apply_theme(application);

    if (!grab_dir.isEmpty()) {
        // The window as a player sees it, at a few catalog sizes, for comparing looks pixel for pixel.
        for (const int size : {3, 7, 200}) {
            prepare(size);
            app::MainWindow window;
            window.show();
            run_until([&] { return populated(window); });
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            window.grab().save(grab_dir + QStringLiteral("/window-%1.png").arg(size));
        }
        return 0;
    }

    // Start, in a fresh process: (first card painted, full grid), from the child's main.
    auto start_run = [&](double &first_ms, double &grid_ms) {
        QProcess child;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QString::fromLatin1(SUPABASE_ENV), down);
        e.insert(QString::fromLatin1(SITE_ENV), site);
        e.insert(QString::fromLatin1(GAMES_ENV), QString::number(GAMES));
        child.setProcessEnvironment(e);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(self, {QStringLiteral("--grid")});
        while (child.state() != QProcess::NotRunning && !child.canReadLine())
            child.waitForReadyRead(10000);
        const QList<QByteArray> line = child.readLine().trimmed().split(' ');
        child.waitForFinished(10000);
        if (line.size() < 5 || line[0] != "child")
            return false;
        first_ms = line[2].toDouble();
        grid_ms = line[3].toDouble();
        return true;
    };
    // Refresh as the player presses it (the catalog comes from the cache): the longest the UI thread's event
    // loop is kept from running, from the click until the grid is back and settled, probed every millisecond.
    auto refresh_stall = [&](app::MainWindow &window, double *click_to_grid_ms = nullptr) {
        double worst = 0;
        QElapsedTimer since_tick, total;
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            worst = std::max(worst, since_tick.nsecsElapsed() / 1e6 - 1.0);
            since_tick.restart();
        });
        since_tick.start();
        probe.start(1);
        QCoreApplication::processEvents();
        since_tick.restart();
        worst = 0;
        total.start();
        window.btn_refresh->click();
        run_until([&] { return populated(window); });
        if (click_to_grid_ms)
            *click_to_grid_ms = total.nsecsElapsed() / 1e6;
        // Cards shown and painted after the load belong to the Refresh too.
        QElapsedTimer settle;
        settle.start();
        run_until([&] { return settle.elapsed() > 300; });
        probe.stop();
        return worst;
    };

    struct Row {
        std::vector<double> first, grid, stall, moved_stall;
    };
    std::map<int, Row> rows;
    for (int run = 0; run < 5; ++run) {
        for (const int size : sizes) {
            prepare(size);
            double first_ms = 0, grid_ms = 0;
            if (start_run(first_ms, grid_ms)) {
                rows[size].first.push_back(first_ms);
                rows[size].grid.push_back(grid_ms);
            } else {
                std::printf("%d cards, run %d: the child gave no figures\n", size, run);
            }
            app::MainWindow window;
            window.resize(1280, 800);
            window.show();
            run_until([&] { return populated(window); });
            rows[size].stall.push_back(refresh_stall(window));
            // A new entry first moves every card to another place in the grid.
            auto changed = library_of(server.origin());
            catalog::GameInfo added = changed.back();
            added.slug = QStringLiteral("newcomer");
            added.title = QStringLiteral("Newcomer");
            changed.insert(changed.begin(), added);
            catalog::detail::save_cache(changed);
            ++GAMES;
            rows[size].moved_stall.push_back(refresh_stall(window));
        }
    }
    auto spread = [](std::vector<double> v) {
        if (v.empty())
            return QStringLiteral("no figures");
        std::sort(v.begin(), v.end());
        return QStringLiteral("%1 / %2 / %3")
            .arg(v.front(), 0, 'f', 1)
            .arg(v[v.size() / 2], 0, 'f', 1)
            .arg(v.back(), 0, 'f', 1);
    };
    std::printf("cached cards, min / median / max ms of 5 interleaved runs (start times from the process's main)\n");
    std::printf("%6s  %-24s  %-24s  %-24s  %-24s\n", "cards", "first card painted", "full grid",
                "Refresh: longest stall", "the same, a new entry first");
    for (const int size : sizes)
        std::printf("%6d  %-24s  %-24s  %-24s  %-24s\n", size, qPrintable(spread(rows[size].first)),
                    qPrintable(spread(rows[size].grid)), qPrintable(spread(rows[size].stall)),
                    qPrintable(spread(rows[size].moved_stall)));
    std::printf("goals: first card <= 150 ms at any size, full grid linear in cards, no Refresh stall over 16 ms\n");

    const auto games = prepare(main_games);
    std::printf("\n%d cards, %d download games installed\n", GAMES, std::clamp(installed_games, 0, GAMES - 2));
    app::MainWindow window;
    window.resize(1280, 800);
    window.show();
    run_until([&] { return populated(window); });
    auto median = [](std::vector<double> v) {
        if (v.empty())
            return -1.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };

    // One refresh pass of every card.
    std::vector<double> passes;
    for (int rep = 0; rep < 9; ++rep) {
        QElapsedTimer t;
        t.start();
        for (app::GameCard *card : window.cards())
            window.refresh_card(card);
        passes.push_back(t.nsecsElapsed() / 1e6);
        QCoreApplication::processEvents();
    }
    std::printf("refresh pass of %d cards: median %.2f ms, worst %.2f ms; goal <= 50 ms\n", GAMES, median(passes),
                *std::max_element(passes.begin(), passes.end()));
    std::vector<double> click_to_grid;
    for (int rep = 0; rep < 5; ++rep) {
        double ms = 0;
        refresh_stall(window, &ms);
        click_to_grid.push_back(ms);
    }
    std::printf("Refresh of %d cached cards: click to complete grid %s ms\n", GAMES, qPrintable(spread(click_to_grid)));

    if (!with_jobs)
        return 0;

    // 4. The event loop's lateness while both jobs run.
    Stalls stalls;
    QElapsedTimer tick;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const double late = tick.nsecsElapsed() / 1e6 - 5.0;
        tick.restart();
        ++stalls.ticks;
        stalls.worst_ms = std::max(stalls.worst_ms, late);
        if (late > 50)
            ++stalls.over_50;
    });
    app::GameCard *pack = nullptr, *big = nullptr;
    for (app::GameCard *card : window.cards()) {
        if (card->game.slug == QLatin1String("ember-hollow"))
            pack = card;
        if (card->game.slug == big_slug())
            big = card;
    }
    tick.start();
    probe.start(5);
    QElapsedTimer jobs;
    jobs.start();
    pack->btn_primary->click();
    big->btn_primary->click();
    double pack_s = -1, big_s = -1;
    run_until([&] {
        if (pack_s < 0 && !window.job_running(pack->game.slug))
            pack_s = jobs.nsecsElapsed() / 1e9;
        if (big_s < 0 && !window.job_running(big->game.slug))
            big_s = jobs.nsecsElapsed() / 1e9;
        return pack_s >= 0 && big_s >= 0;
    });
    probe.stop();
    std::printf("sync of %d mods: %.2f s, \"%s\"\n", MODS, pack_s, qPrintable(pack->status->text()));
    std::printf("download of %.0f GiB: %.2f s, \"%s\"\n", double(BIG_SIZE) / (1 << 30), big_s,
                qPrintable(big->status->text()));
    std::printf("UI event loop while both ran: %d ticks of 5 ms, worst lateness %.1f ms, %d over 50 ms; goal: none "
                "over 50 ms\n",
                stalls.ticks, stalls.worst_ms, stalls.over_50);
    return 0;
}
