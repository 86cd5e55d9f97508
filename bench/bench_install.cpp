// A 2 GiB game served on loopback, installed by DownloadGameService and fetched by `curl -o` in the same run.
// Goals: throughput at least 0.9 x curl's, peak RSS (VmHWM) below 64 MiB.
//
//   bench_install [size in MiB, default 2048]

#include "services.h"

#include "loopbackserver.h"
#include "memory.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTextStream>

#include <cstdio>

using namespace thornmere;

namespace {

qint64 vm_hwm_kib() {
    const auto use = testing::memory_use();
    return use ? use->peak / 1024 : -1;
}

double mib_per_s(qint64 bytes, qint64 ms) { return ms > 0 ? double(bytes) / 1048576.0 / (double(ms) / 1000.0) : 0.0; }

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const qint64 size = (argc > 1 ? QByteArray(argv[1]).toLongLong() : 2048) * 1048576;
    const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    if (curl.isEmpty()) {
        std::fprintf(stderr, "curl is not installed\n");
        return 2;
    }

    testing::TestEnv env;
    testing::LoopbackServer server(testing::Tls::Trusted);
    testing::Reply reply;
    reply.generated_size = size;
    server.route(QStringLiteral("/game.exe"), [reply](const testing::SeenRequest &) { return reply; });
    const QString url = server.url(QStringLiteral("/game.exe")).toString();
    const qint64 hwm_before = vm_hwm_kib();

    catalog::GameInfo game;
    game.slug = QStringLiteral("bench-game");
    game.title = QStringLiteral("Bench Game");
    game.version = QStringLiteral("1.0");
    game.download_url = url;

    auto run_curl = [&] {
        const QString out = env.root() + QStringLiteral("/curl.bin");
        QProcess p;
        QElapsedTimer t;
        t.start();
        p.start(curl, {QStringLiteral("-s"), QStringLiteral("-S"), QStringLiteral("--fail"), QStringLiteral("--cacert"),
                       testing::test_ca_certificate_path(), QStringLiteral("-o"), out, url});
        p.waitForFinished(-1);
        const qint64 ms = t.elapsed();
        const bool ok = p.exitCode() == 0 && QFileInfo(out).size() == size;
        QFile::remove(out);
        return ok ? ms : qint64(-1);
    };
    auto run_launcher = [&] {
        QElapsedTimer t;
        t.start();
        qint64 reports = 0;
        const QString exe = services::DownloadGameService(game).install([&](qint64, qint64, const QString &) { ++reports; });
        const qint64 ms = t.elapsed();
        const bool ok = QFileInfo(exe).size() == size && reports == 1 + (size + 262143) / 262144;
        QFile::remove(exe);
        return ok ? ms : qint64(-1);
    };

    // Alternate, best of two each, so neither side profits from a warm page cache alone.
    qint64 curl_ms = -1, launcher_ms = -1;
    for (int round = 0; round < 2; ++round) {
        const qint64 c = run_curl();
        const qint64 l = run_launcher();
        if (c < 0 || l < 0) {
            std::fprintf(stderr, "a download failed (curl %lld ms, launcher %lld ms)\n", (long long)c, (long long)l);
            return 1;
        }
        curl_ms = curl_ms < 0 ? c : std::min(curl_ms, c);
        launcher_ms = launcher_ms < 0 ? l : std::min(launcher_ms, l);
    }
    const qint64 hwm = vm_hwm_kib();

    const double ratio = double(curl_ms) / double(launcher_ms);
    std::printf("bench_install: %lld MiB over loopback HTTPS\n", (long long)(size / 1048576));
    std::printf("  curl -o          %7lld ms  %8.1f MiB/s\n", (long long)curl_ms, mib_per_s(size, curl_ms));
    std::printf("  launcher install %7lld ms  %8.1f MiB/s\n", (long long)launcher_ms, mib_per_s(size, launcher_ms));
    std::printf("  throughput ratio launcher/curl: %.2f (goal >= 0.90) %s\n", ratio, ratio >= 0.9 ? "MET" : "MISSED");
    std::printf("  peak RSS (VmHWM): %.1f MiB (before the downloads %.1f MiB; goal < 64 MiB) %s\n", double(hwm) / 1024.0,
                double(hwm_before) / 1024.0, hwm < 64 * 1024 ? "MET" : "MISSED");
    return (ratio >= 0.9 && hwm < 64 * 1024) ? 0 : 1;
}
