// A pack of 120 mods against a loopback Mod DB and file host that delay every answer by 25 ms.
// Prints the first sync, the second sync (everything present) and the peak memory with one 200 MiB mod.
#include "config.h"
#include "downloader.h"
#include "loopbackserver.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

using namespace thornmere;

namespace {

constexpr int MODS = 120;
constexpr int DELAY_MS = 25;
constexpr qint64 MOD_SIZE = 256 * 1024;
constexpr qint64 BIG_SIZE = 200LL * 1024 * 1024;

std::atomic<int> big_mod{-1}; // the mod whose newest release is the big one, -1 for none

qint64 peak_rss_kib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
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

void use_mod_db(const testing::LoopbackServer &server) {
    auto settings = config::settings();
    settings.moddb_api_base = server.origin() + QStringLiteral("/api");
    config::set_settings(settings);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Figures {
    double first = 0;
    double second = 0;
    bool ok = true;
};

// First sync into an empty folder, then a second one with everything present; the median of `reps`.
Figures measure(const manifest::Manifest &pack, const QString &root, int reps) {
    std::vector<double> first, second;
    Figures f;
    downloader::DownloadResult result;
    for (int r = 0; r < reps; ++r) {
        const QString mods_dir = root + QStringLiteral("/rep%1/Mods").arg(r);
        first.push_back(run(pack, mods_dir, result));
        f.ok = f.ok && all_installed(result, MODS, 0);
        second.push_back(run(pack, mods_dir, result));
        f.ok = f.ok && all_installed(result, 0, MODS);
    }
    f.first = median(first);
    f.second = median(second);
    return f;
}

void print(const char *what, const Figures &f, double first_floor, double second_floor) {
    std::printf("%s\n  first sync:  %.3f s (floor %.3f s, %.3f x floor, goal <= 1.10)%s\n"
                "  second sync: %.3f s (floor %.3f s, %.3f x floor, goal <= 1.10)\n",
                what, f.first, first_floor, f.first / first_floor, f.ok ? "" : "  [RUN INCOMPLETE]", f.second,
                second_floor, f.second / second_floor);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    testing::TestEnv env;
    testing::LoopbackServer plain(testing::Tls::None);
    testing::LoopbackServer tls(testing::Tls::Trusted);
    serve(plain);
    serve(tls);

    manifest::Manifest pack{QStringLiteral("Bench"), QStringLiteral("1.0"), QStringLiteral("1.21.0"), {}, {}, {}};
    for (int i = 1; i <= MODS; ++i)
        pack.mods.push_back({QStringLiteral("Mod %1").arg(i), QStringLiteral("mod%1").arg(i), std::nullopt, std::nullopt});

    const double rounds = std::ceil(double(MODS) / 6.0);
    const double first_floor = rounds * 2 * DELAY_MS / 1000.0;
    const double second_floor = rounds * DELAY_MS / 1000.0;
    constexpr int REPS = 5;

    use_mod_db(plain);
    const Figures over_http = measure(pack, env.root() + QStringLiteral("/http"), REPS);
    use_mod_db(tls);
    const Figures over_tls = measure(pack, env.root() + QStringLiteral("/tls"), REPS);

    // The peak memory, over TLS as the launcher downloads: one mod of the pack present pack grows to 200 MiB.
    big_mod.store(MODS / 2);
    const QString mods_dir = env.root() + QStringLiteral("/tls/rep0/Mods");
    downloader::DownloadResult result;
    const double big_time = run(pack, mods_dir, result);
    const bool big_ok = all_installed(result, 1, MODS - 1) &&
                        QFileInfo(QDir(mods_dir).filePath(QStringLiteral("mod%1_2.0.zip").arg(MODS / 2))).size() == BIG_SIZE;
    const double peak_mib = double(peak_rss_kib()) / 1024.0;

    std::printf("%d mods of %lld KiB, every answer delayed %d ms, 6 at a time; median of %d runs\n", MODS,
                (long long)(MOD_SIZE / 1024), DELAY_MS, REPS);
    print("over loopback http:", over_http, first_floor, second_floor);
    print("over loopback https (6 fresh TLS handshakes per run):", over_tls, first_floor, second_floor);
    std::printf("peak RSS of the process after a sync with one 200 MiB mod (%.2f s): %.1f MiB (goal < 64)%s\n",
                big_time, peak_mib, big_ok ? "" : "  [RUN INCOMPLETE]");
    return over_http.ok && over_tls.ok && big_ok ? 0 : 1;
}
