// A 1 GiB ZIP of 1,000 members, extracted in the same run by the launcher (one worker, four, and as many as
// the cores this process may use, which is what an install does), by `bsdtar -xf`, by Python's zipfile and by
// `unzip -q`. Every run of another extractor is paired with a bsdtar run right beside it, which of the two goes
// first alternating by round, and its ratio is taken against that partner: on a loaded machine the speed drifts
// between runs further apart. Before each timed run the output folder is removed, dirty pages are written back
// and the archive is read once, so every extractor starts with the page cache in the same state. Prints
// min/median/max per extractor and of the per-pair ratios.
// Goals: four workers take at most 0.6 x bsdtar's time, one worker no more than bsdtar's. Run it under
// `taskset -c N` to see the one-core case, where the default worker count must come down to one.
//
//   bench_extract [total MiB, default 1024] [members, default 1000] [rounds, default 5] [existing archive]
// With an existing archive, the first two numbers are ignored and that archive is measured instead.

#include "platform/archive.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

using namespace thornmere;

namespace {

// Text-like data with some noise: deflate gets it to roughly a third, as game assets often are. One pool,
// sliced per member, keeps making the archive quick.
QByteArray make_pool(qint64 size) {
    static const char *words[] = {"ember ", "hollow ",  "stone ", "iron ", "copper ",  "thorn ", "mere ",   "quest ",
                                  "forge ", "lantern ", "\n",     "0x3f ", "texture ", "mesh ",  "shader ", "sound "};
    QRandomGenerator rng(42);
    QByteArray out;
    out.reserve(size + 64);
    while (out.size() < size) {
        if (rng.bounded(8) == 0) {
            for (int i = 0; i < 12; ++i)
                out.append(char(rng.bounded(256)));
        } else {
            out.append(words[rng.bounded(16)]);
        }
    }
    out.truncate(size);
    return out;
}

bool make_archive(const QString &path, qint64 total, int members) {
    int error = 0;
    zip_t *za = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za)
        return false;
    const qint64 each = total / members;
    const QByteArray pool = make_pool(std::max<qint64>(8 << 20, 2 * each));
    for (int i = 0; i < members; ++i) {
        const qint64 offset = (qint64(i) * 7919 * 4099) % (pool.size() - each);
        void *copy = std::malloc(size_t(each));
        std::memcpy(copy, pool.constData() + offset, size_t(each));
        zip_source_t *src = zip_source_buffer(za, copy, zip_uint64_t(each), 1);
        const QByteArray name = QStringLiteral("Game/data/pack%1/asset%2.bin").arg(i % 10).arg(i).toUtf8();
        const zip_int64_t index = zip_file_add(za, name.constData(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0)
            return false;
        zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_DEFLATE, 1);
    }
    return zip_close(za) == 0;
}

// Dirty pages of the last run are written back, so no run pays for the one before it.
void write_back() {
#ifdef Q_OS_UNIX
    ::sync();
#endif
}

// Reads the whole archive, so each extractor finds it in the page cache.
void warm(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return;
    std::vector<char> buffer(1 << 20);
    while (f.read(buffer.data(), qint64(buffer.size())) > 0) {
    }
}

struct Extractor {
    const char *label;
    std::function<bool()> run; // false on failure
    std::vector<qint64> ms;
    std::vector<qint64> ratio_permille; // against the bsdtar run paired with each run
};

qint64 median(std::vector<qint64> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool run_tool(const QString &program, const QStringList &args) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const qint64 total = (argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024) * 1048576;
    const int members = argc > 2 ? QByteArray(argv[2]).toInt() : 1000;
    const int rounds = std::max(1, argc > 3 ? QByteArray(argv[3]).toInt() : 5);
    const QString bsdtar = QStandardPaths::findExecutable(QStringLiteral("bsdtar"));
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    if (bsdtar.isEmpty()) {
        std::fprintf(stderr, "bsdtar is not installed (libarchive-tools; scripts/install-deps.sh)\n");
        return 2;
    }

    QTemporaryDir tmp;
    const QString zip_path = argc > 4 ? QString::fromLocal8Bit(argv[4]) : tmp.path() + QStringLiteral("/game.zip");
    QElapsedTimer make;
    make.start();
    if (argc <= 4 && !make_archive(zip_path, total, members)) {
        std::fprintf(stderr, "could not make the archive\n");
        return 2;
    }
    std::printf(
        "bench_extract: %d members, %lld MiB unpacked, %.1f MiB packed (made in %.1f s); %d cores seen; %d rounds\n",
        members, (long long)(total / 1048576), double(QFileInfo(zip_path).size()) / 1048576.0,
        double(make.elapsed()) / 1000.0, QThread::idealThreadCount(), rounds);

    const QString out = tmp.path() + QStringLiteral("/out");
    auto launcher = [&](int threads) {
        return [&, threads] {
            try {
                archive::extract_zip(zip_path, out, {QString(), {}, threads});
                return true;
            } catch (const std::exception &e) {
                std::fprintf(stderr, "launcher extraction failed: %s\n", e.what());
                return false;
            }
        };
    };
    std::vector<Extractor> extractors;
    extractors.push_back({"bsdtar -xf",
                          [&] {
                              return run_tool(bsdtar, {QStringLiteral("-xf"), zip_path, QStringLiteral("-C"), out});
                          },
                          {},
                          {}});
    extractors.push_back({"launcher, 1 worker", launcher(1), {}, {}});
    extractors.push_back({"launcher, 4 workers", launcher(4), {}, {}});
    extractors.push_back({"launcher, per core", launcher(0), {}, {}});
    if (!python.isEmpty())
        extractors.push_back({"python3 -m zipfile",
                              [&] {
                                  return run_tool(python, {QStringLiteral("-m"), QStringLiteral("zipfile"),
                                                           QStringLiteral("-e"), zip_path, out});
                              },
                              {},
                              {}});
    if (!unzip.isEmpty())
        extractors.push_back({"unzip -q",
                              [&] {
                                  return run_tool(unzip, {QStringLiteral("-q"), QStringLiteral("-o"), zip_path,
                                                          QStringLiteral("-d"), out});
                              },
                              {},
                              {}});

    auto timed = [&](Extractor &x) {
        QDir(out).removeRecursively();
        QDir().mkpath(out);
        write_back();
        warm(zip_path);
        QElapsedTimer t;
        t.start();
        if (!x.run()) {
            std::fprintf(stderr, "%s failed\n", x.label);
            return qint64(-1);
        }
        const qint64 ms = t.elapsed();
        x.ms.push_back(ms);
        return ms;
    };
    Extractor &anchor = extractors[0];
    const std::size_t others = extractors.size() - 1;
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < others; ++k) {
            Extractor &x = extractors[1 + (k + std::size_t(round)) % others]; // who goes first rotates
            const bool anchor_first = round % 2 == 0;
            const qint64 first = timed(anchor_first ? anchor : x);
            const qint64 second = first < 0 ? -1 : timed(anchor_first ? x : anchor);
            if (second < 0)
                return 1;
            const qint64 anchor_ms = anchor_first ? first : second;
            const qint64 x_ms = anchor_first ? second : first;
            x.ratio_permille.push_back(anchor_ms > 0 ? x_ms * 1000 / anchor_ms : 0);
        }
    }

    std::printf("  %-22s %8s %8s %8s   %s\n", "", "min ms", "median", "max ms",
                "time / paired bsdtar run (min median max)");
    for (const Extractor &x : extractors) {
        std::printf("  %-22s %8lld %8lld %8lld", x.label, (long long)*std::min_element(x.ms.begin(), x.ms.end()),
                    (long long)median(x.ms), (long long)*std::max_element(x.ms.begin(), x.ms.end()));
        if (x.ratio_permille.empty()) {
            std::printf("   (the anchor, %zu runs)\n", x.ms.size());
            continue;
        }
        std::printf("   %.2f %.2f %.2f\n",
                    double(*std::min_element(x.ratio_permille.begin(), x.ratio_permille.end())) / 1000.0,
                    double(median(x.ratio_permille)) / 1000.0,
                    double(*std::max_element(x.ratio_permille.begin(), x.ratio_permille.end())) / 1000.0);
    }
    const double one = double(median(extractors[1].ratio_permille)) / 1000.0;
    const double four = double(median(extractors[2].ratio_permille)) / 1000.0;
    const bool one_met = one <= 1.0;
    if (QThread::idealThreadCount() < 4) {
        // Four workers on fewer cores only share them; the one-core goal is what counts here.
        const double per_core = double(median(extractors[3].ratio_permille)) / 1000.0;
        std::printf("  goal on %d core(s): 1 worker <= 1.00 x bsdtar: %.2f %s; per core <= 1.00 x bsdtar: %.2f %s\n",
                    QThread::idealThreadCount(), one, one_met ? "MET" : "MISSED", per_core,
                    per_core <= 1.0 ? "MET" : "MISSED");
        return one_met && per_core <= 1.0 ? 0 : 1;
    }
    std::printf("  goal: 4 workers <= 0.60 x bsdtar: %.2f %s; 1 worker <= 1.00 x bsdtar: %.2f %s\n", four,
                four <= 0.6 ? "MET" : "MISSED", one, one_met ? "MET" : "MISSED");
    return four <= 0.6 && one_met ? 0 : 1;
}
