// A pack of mods (--mods N, 120 by default) against a loopback Mod DB and file host that delay every answer
// (--delay MS, 25 by default), over http and https in interleaved runs; or against any Mod DB stand-in at
// --moddb URL (its API base, e.g. https://host:port/api), whose answers name mods mod1..modN.
// Prints min/median/max of 5 runs of the first sync and of the second (everything present) against the design
// floor, and, on loopback, the peak memory with one 200 MiB mod.
// Then (alone with --memory-only) the peak memory of a 12-mod sync, each run a process of its own, against a
// Mod DB whose every answer is a gzip bomb, a huge body, an endless body or the costliest JSON that the answer's
// caps let in, beside the same sync against an honest Mod DB, interleaved.
// The loopback servers run in a process of their own (this program with --serve), so their handshakes,
// encryption and wake-ups take no CPU or scheduling from the launcher's side; --in-process-server keeps them
// in this process, for comparison. After each first sync, curl fetches the same answers six at a time from
// the same server: what the server and the machine allow, against which the sync is compared pair by pair.
#include "certs.h"
#include "loopbackserver.h"
#include "memory.h"
#include "modules/config.h"
#include "sync/downloader.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <optional>
#include <tuple>
#include <utility>

using namespace thornmere;

namespace {

int MODS = 120;
int DELAY_MS = 25;
constexpr qint64 MOD_SIZE = 256 * 1024;
constexpr qint64 BIG_SIZE = 200LL * 1024 * 1024;

std::atomic<int> big_mod{-1}; // the mod whose newest release is the big one, -1 for none

qint64 peak_rss_kib() {
    const auto use = testing::memory_use();
    return use ? use->peak / 1024 : -1;
}

double run(const manifest::Manifest &pack, const QString &mods_dir, downloader::DownloadResult &result) {
    QElapsedTimer timer;
    timer.start();
    result = http::run_blocking(downloader::download_modpack(pack, mods_dir, {}, 6, {}, true));
    return double(timer.nsecsElapsed()) / 1e9;
}

bool all_installed(const downloader::DownloadResult &r, std::size_t installed, std::size_t skipped) {
    if (!r.failed.empty())
        std::fprintf(stderr, "failed: %s: %s\n", qPrintable(r.failed[0].first), qPrintable(r.failed[0].second));
    return r.failed.empty() && r.installed.size() == installed && r.skipped.size() == skipped;
}

void serve(testing::LoopbackServer &server) {
    const QString origin = server.origin();
    server.route_prefix(QStringLiteral("/api/mod/"), [origin](const testing::SeenRequest &req) {
        const int n = req.path.section(QLatin1Char('/'), -1).mid(3).toInt();
        const bool big = big_mod.load() == n;
        const std::string file = QStringLiteral("mod%1_%2.zip").arg(n).arg(big ? u"2.0"_qs : u"1.0"_qs).toStdString();
        nlohmann::ordered_json release = {{"modversion", big ? "2.0" : "1.0"},
                                          {"mainfile", origin.toStdString() + "/files/" + file},
                                          {"filename", file},
                                          {"tags", {"1.21.0"}}};
        testing::Reply reply = testing::Reply::json({{"mod", {{"releases", {release}}}}, {"statuscode", "200"}});
        reply.delay_ms = DELAY_MS;
        return reply;
    });
    // Small bodies are shared bytes, so the server's own byte generator does not weigh on the figures; the
    // big one is generated while it is sent, so the server holds none of it in memory.
    const QByteArray small_body = testing::pattern_bytes(0, MOD_SIZE);
    server.route_prefix(QStringLiteral("/files/"), [small_body](const testing::SeenRequest &req) {
        testing::Reply reply;
        if (req.path.contains(QLatin1String("_2.0.zip")))
            reply.generated_size = BIG_SIZE;
        else
            reply.body = small_body;
        reply.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/zip")));
        reply.delay_ms = DELAY_MS;
        return reply;
    });
}

// Mod DBs that answer every mod with the same hostile body, under /hostile/<kind>/api.
void serve_hostile(testing::LoopbackServer &server) {
    // 4 GiB of spaces, about 4 MB on the wire.
    testing::Reply bomb =
        testing::Reply::text(testing::gzip_bytes(QByteArray(1 << 20, ' '), 4096), 200, "application/json");
    bomb.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    testing::Reply huge; // 1 GiB, chunked: nothing says how much is coming
    huge.generated_size = 1LL << 30;
    huge.chunked = true;
    testing::Reply endless; // ends only with the connection
    endless.generated_size = 1LL << 40;
    endless.omit_content_length = true;
    // Valid JSON within both of the answer's caps (its size and its count of values), of the shapes that take the
    // most memory once parsed: empty strings, and releases that are empty objects.
    const qint64 values = moddb::detail::MAX_VALUES - 16;
    QByteArray dense = R"({"statuscode":"200","mod":{"releases":[],"padding":[)";
    for (qint64 i = 1; i < values; ++i)
        dense += R"("",)";
    dense += R"(""]}})";
    const testing::Reply dense_reply = testing::Reply::text(dense, 200, "application/json");
    QByteArray many = R"({"statuscode":"200","mod":{"releases":[)";
    for (qint64 i = 1; i < values; ++i)
        many += "{},";
    many += "{}]}}";
    const testing::Reply many_reply = testing::Reply::text(many, 200, "application/json");
    for (const auto &[kind, reply] : {std::pair{"bomb", bomb}, std::pair{"huge", huge}, std::pair{"endless", endless},
                                      std::pair{"dense", dense_reply}, std::pair{"releases", many_reply}})
        server.route_prefix(QStringLiteral("/hostile/%1/api/mod/").arg(QLatin1String(kind)),
                            [reply = reply](const testing::SeenRequest &) { return reply; });
}

void use_mod_db(const QString &api_base) {
    auto settings = config::settings();
    settings.moddb_api_base = api_base;
    config::set_settings(settings);
}

struct Figures {
    std::vector<double> first, second;
    std::vector<double> curl; // the same answers fetched by curl, six at a time, right after each first sync
    bool ok = true;
};

// curl as the anchor: the pack's 2 x N answers (every Mod DB answer and every file, delayed alike) through
// six connections, so its floor is the sync's; its time includes starting the process. -1 when it failed.
double run_curl(const QString &curl, const QString &config) {
    QProcess p;
    QElapsedTimer timer;
    timer.start();
    p.start(curl, {QStringLiteral("-s"), QStringLiteral("-S"), QStringLiteral("--fail"), QStringLiteral("--parallel"),
                   QStringLiteral("--parallel-max"), QStringLiteral("6"), QStringLiteral("--parallel-immediate"),
                   QStringLiteral("--cacert"), testing::test_ca_certificate_path(), QStringLiteral("-K"), config});
    p.waitForFinished(-1);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? seconds : -1;
}

QString curl_config(const QString &dir, int t, const QString &origin) {
    const QString path = QDir(dir).filePath(QStringLiteral("curl%1.cfg").arg(t));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    for (int i = 1; i <= MODS; ++i)
        file.write(QStringLiteral("url = \"%1/api/mod/mod%2\"\noutput = /dev/null\n"
                                  "url = \"%1/files/mod%2_1.0.zip\"\noutput = /dev/null\n")
                       .arg(origin)
                       .arg(i)
                       .toUtf8());
    return path;
}

// First sync into an empty folder, then a second one with everything present.
void measure(Figures &f, const manifest::Manifest &pack, const QString &mods_dir) {
    downloader::DownloadResult result;
    f.first.push_back(run(pack, mods_dir, result));
    f.ok = f.ok && all_installed(result, MODS, 0);
    f.second.push_back(run(pack, mods_dir, result));
    f.ok = f.ok && all_installed(result, 0, MODS);
}

QString min_median_max(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return QStringLiteral("%1 / %2 / %3")
        .arg(v.front(), 0, 'f', 3)
        .arg(v[v.size() / 2], 0, 'f', 3)
        .arg(v.back(), 0, 'f', 3);
}

QString spread(std::vector<double> v, double floor) {
    std::sort(v.begin(), v.end());
    return QStringLiteral("%1 / %2 / %3 s (floor %4 s; median %5 x floor)")
        .arg(v.front(), 0, 'f', 3)
        .arg(v[v.size() / 2], 0, 'f', 3)
        .arg(v.back(), 0, 'f', 3)
        .arg(floor, 0, 'f', 3)
        .arg(v[v.size() / 2] / floor, 0, 'f', 3);
}

void print(const QString &what, const Figures &f, double first_floor, double second_floor) {
    std::printf("%s\n  first sync:  %s%s\n  second sync: %s\n", qPrintable(what),
                qPrintable(spread(f.first, first_floor)), f.ok ? "" : "  [RUN INCOMPLETE]",
                qPrintable(spread(f.second, second_floor)));
    if (f.curl.size() != f.first.size() || std::any_of(f.curl.begin(), f.curl.end(), [](double c) { return c <= 0; }))
        return;
    std::vector<double> ratios, curl_floor;
    for (std::size_t i = 0; i < f.curl.size(); ++i) {
        ratios.push_back(f.first[i] / f.curl[i]);
        curl_floor.push_back(f.curl[i] / first_floor);
    }
    std::printf("  curl, the same answers six at a time: %s (x floor: %s)\n  first sync / curl, pair by pair: %s\n",
                qPrintable(min_median_max(f.curl)), qPrintable(min_median_max(curl_floor)),
                qPrintable(min_median_max(ratios)));
}

// Serves the Mod DB and file host over http and https until stdin closes; the first line out names both origins.
int serve_until_eof() {
    testing::LoopbackServer plain(testing::Tls::None);
    testing::LoopbackServer tls(testing::Tls::Trusted);
    serve(plain);
    serve(tls);
    serve_hostile(tls);
    std::printf("%s %s\n", qPrintable(plain.origin()), qPrintable(tls.origin()));
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}

// The same servers in a child process: their two origins, or nothing when it did not start.
std::optional<std::pair<QString, QString>> start_server_process(QProcess &child) {
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--serve"), QStringLiteral("--delay"), QString::number(DELAY_MS)});
    const QDeadlineTimer deadline(10000);
    while (!child.canReadLine() && child.state() != QProcess::NotRunning && !deadline.hasExpired())
        child.waitForReadyRead(int(deadline.remainingTime()));
    const QStringList origins = QString::fromLatin1(child.readLine()).trimmed().split(QLatin1Char(' '));
    if (origins.size() != 2)
        return std::nullopt;
    return std::pair(origins[0], origins[1]);
}

constexpr int MEMORY_MODS = 12;

// One sync of MEMORY_MODS mods against the Mod DB at `api_base`, in this process alone: prints its peak RSS in KiB
// and how many mods were installed and failed.
int memory_run(const QString &api_base) {
    testing::trust_test_ca();
    testing::TestEnv env;
    use_mod_db(api_base);
    manifest::Manifest pack{QStringLiteral("Bench"), QStringLiteral("1.0"), QStringLiteral("1.21.0"), {}, {}, {}};
    for (int i = 1; i <= MEMORY_MODS; ++i)
        pack.mods.push_back(
            {QStringLiteral("Mod %1").arg(i), QStringLiteral("mod%1").arg(i), std::nullopt, std::nullopt});
    downloader::DownloadResult result;
    run(pack, env.root() + QStringLiteral("/Mods"), result);
    std::printf("%lld %zu %zu\n", peak_rss_kib(), result.installed.size(), result.failed.size());
    return 0;
}

// The peak memory of a sync whatever the Mod DB sends, each run a process of its own, the honest Mod DB
// interleaved with the hostile ones as the anchor.
bool measure_memory(const QString &tls_origin, int reps) {
    struct Scenario {
        const char *what;
        QString api_base;
        std::size_t installed; // what every run must end with
        std::vector<double> peaks_mib;
        bool ok = true;
    };
    std::vector<Scenario> scenarios{
        {"honest Mod DB (anchor)", tls_origin + QStringLiteral("/api"), std::size_t(MEMORY_MODS), {}},
        {"gzip bombs (4 GiB of spaces each)", tls_origin + QStringLiteral("/hostile/bomb/api"), 0, {}},
        {"huge bodies (1 GiB, chunked)", tls_origin + QStringLiteral("/hostile/huge/api"), 0, {}},
        {"endless bodies (no length)", tls_origin + QStringLiteral("/hostile/endless/api"), 0, {}},
        {"most values the caps let in", tls_origin + QStringLiteral("/hostile/dense/api"), 0, {}},
        {"most releases the caps let in", tls_origin + QStringLiteral("/hostile/releases/api"), 0, {}},
    };
    for (int r = 0; r < reps; ++r) {
        for (Scenario &sc : scenarios) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--memory-run"), sc.api_base});
            child.waitForFinished(300000);
            const QList<QByteArray> out = child.readAllStandardOutput().trimmed().split(' ');
            const qint64 peak = out.value(0).toLongLong();
            const bool ok = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 && out.size() == 3 &&
                            peak > 0 && out[1].toULongLong() == sc.installed &&
                            out[2].toULongLong() == MEMORY_MODS - sc.installed;
            sc.ok = sc.ok && ok;
            if (peak > 0)
                sc.peaks_mib.push_back(double(peak) / 1024.0);
        }
    }
    std::printf("peak RSS of a %d-mod sync, 6 at a time over https, each run its own process; min / median / max of %d "
                "interleaved runs (MiB), and the median against the honest Mod DB's:\n",
                MEMORY_MODS, reps);
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double anchor = median(scenarios.front().peaks_mib);
    bool ok = true;
    for (const Scenario &sc : scenarios) {
        if (sc.peaks_mib.empty()) {
            std::printf("  %-36s no figure [RUN INCOMPLETE]\n", sc.what);
            ok = false;
            continue;
        }
        const double m = median(sc.peaks_mib);
        std::printf("  %-36s %s  (median %+.1f MiB, %.2f x)%s\n", sc.what, qPrintable(min_median_max(sc.peaks_mib)),
                    m - anchor, anchor > 0 ? m / anchor : 0.0, sc.ok ? "" : "  [RUN INCOMPLETE]");
        ok = ok && sc.ok;
    }
    return ok;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QString external; // --moddb URL
    bool serve_only = false, in_process = false, memory_only = false;
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--serve") == 0)
            serve_only = true;
        else if (qstrcmp(argv[i], "--in-process-server") == 0)
            in_process = true;
        else if (qstrcmp(argv[i], "--memory-only") == 0)
            memory_only = true;
        else if (qstrcmp(argv[i], "--memory-run") == 0 && i + 1 < argc)
            return memory_run(QString::fromLocal8Bit(argv[i + 1]));
        else if (i + 1 == argc)
            break;
        else if (qstrcmp(argv[i], "--mods") == 0)
            MODS = std::max(1, QByteArray(argv[++i]).toInt());
        else if (qstrcmp(argv[i], "--delay") == 0)
            DELAY_MS = std::max(0, QByteArray(argv[++i]).toInt());
        else if (qstrcmp(argv[i], "--moddb") == 0)
            external = QString::fromLocal8Bit(argv[++i]);
    }
    if (serve_only)
        return serve_until_eof();
    testing::TestEnv env;
    testing::LoopbackServer plain(testing::Tls::None);
    testing::LoopbackServer tls(testing::Tls::Trusted);
    serve(plain);
    serve(tls);
    serve_hostile(tls);
    constexpr int MEMORY_REPS = 5;
    if (memory_only)
        return measure_memory(tls.origin(), MEMORY_REPS) ? 0 : 1;

    manifest::Manifest pack{QStringLiteral("Bench"), QStringLiteral("1.0"), QStringLiteral("1.21.0"), {}, {}, {}};
    for (int i = 1; i <= MODS; ++i)
        pack.mods.push_back(
            {QStringLiteral("Mod %1").arg(i), QStringLiteral("mod%1").arg(i), std::nullopt, std::nullopt});

    // Six at a time, each mod one Mod DB answer and one file, both delayed; the second sync asks the Mod DB only.
    const double rounds = std::ceil(double(MODS) / 6.0);
    const double first_floor = std::max(1e-3, rounds * 2 * DELAY_MS / 1000.0);
    const double second_floor = std::max(1e-3, rounds * DELAY_MS / 1000.0);
    constexpr int REPS = 5;

    struct Target {
        QString what;
        QString api_base;
        Figures figures;
        QString curl_config; // empty: no curl anchor
    };
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    std::vector<Target> targets;
    QProcess server_process;
    if (!external.isEmpty()) {
        targets.push_back({QStringLiteral("against ") + external, external, {}});
    } else {
        QString plain_origin = plain.origin(), tls_origin = tls.origin();
        QString where = QStringLiteral("server in this process");
        if (!in_process) {
            const auto origins = start_server_process(server_process);
            if (!origins) {
                std::fprintf(stderr, "the server process did not start\n");
                return 1;
            }
            std::tie(plain_origin, tls_origin) = *origins;
            where = QStringLiteral("server in its own process");
        }
        targets.push_back({QStringLiteral("over loopback http (%1):").arg(where),
                           plain_origin + QStringLiteral("/api"),
                           {},
                           curl.isEmpty() ? QString() : curl_config(env.root(), 0, plain_origin)});
        targets.push_back({QStringLiteral("over loopback https (%1; fresh TLS handshakes per run):").arg(where),
                           tls_origin + QStringLiteral("/api"),
                           {},
                           curl.isEmpty() ? QString() : curl_config(env.root(), 1, tls_origin)});
        if (curl.isEmpty())
            std::fprintf(stderr, "curl is not installed: no curl anchor\n");
    }
    // Interleaved: each run goes through every target, so a change in the machine's load falls on all alike.
    for (int r = 0; r < REPS; ++r) {
        for (std::size_t t = 0; t < targets.size(); ++t) {
            use_mod_db(targets[t].api_base);
            measure(targets[t].figures, pack, env.root() + QStringLiteral("/t%1/rep%2/Mods").arg(t).arg(r));
            if (!targets[t].curl_config.isEmpty())
                targets[t].figures.curl.push_back(run_curl(curl, targets[t].curl_config));
        }
    }
    std::printf("%d mods, every answer delayed %d ms on loopback, 6 at a time; min / median / max of %d interleaved "
                "runs; goal <= 1.05 x floor over https\n",
                MODS, DELAY_MS, REPS);
    bool ok = true;
    for (const Target &t : targets) {
        print(t.what, t.figures, first_floor, second_floor);
        ok = ok && t.figures.ok;
    }
    if (server_process.state() != QProcess::NotRunning) {
        server_process.closeWriteChannel();
        server_process.waitForFinished(10000);
    }
    if (!external.isEmpty())
        return ok ? 0 : 1;

    // The peak memory, over TLS as the launcher downloads: one mod of the pack present grows to 200 MiB. The
    // server here is this process's own, which sends the big body as it generates it.
    use_mod_db(tls.origin() + QStringLiteral("/api"));
    big_mod.store((MODS + 1) / 2);
    const QString mods_dir = env.root() + QStringLiteral("/t1/rep0/Mods");
    downloader::DownloadResult result;
    const double big_time = run(pack, mods_dir, result);
    const bool big_ok =
        all_installed(result, 1, MODS - 1) &&
        QFileInfo(QDir(mods_dir).filePath(QStringLiteral("mod%1_2.0.zip").arg((MODS + 1) / 2))).size() == BIG_SIZE;
    const double peak_mib = double(peak_rss_kib()) / 1024.0;
    std::printf("peak RSS of the process after a sync with one 200 MiB mod (%.2f s): %.1f MiB (goal < 64)%s\n",
                big_time, peak_mib, big_ok ? "" : "  [RUN INCOMPLETE]");
    const bool memory_ok = measure_memory(tls.origin(), MEMORY_REPS);
    return ok && big_ok && memory_ok ? 0 : 1;
}
