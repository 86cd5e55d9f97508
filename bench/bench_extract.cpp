// A 1 GiB ZIP of 1,000 members, extracted by the launcher's extraction and by `unzip -q` in the same run.
// Goal: the launcher takes at most 1.25 x unzip's time.
//
//   bench_extract [total MiB, default 1024] [members, default 1000]

#include "archive.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace thornmere;

namespace {

// Text-like data with some noise: deflate gets it to roughly a third, as game assets often are. One pool,
// sliced per member, keeps making the archive quick.
QByteArray make_pool(qint64 size) {
    static const char *words[] = {"ember ", "hollow ", "stone ", "iron ", "copper ", "thorn ", "mere ", "quest ",
                                  "forge ", "lantern ", "\n", "0x3f ", "texture ", "mesh ", "shader ", "sound "};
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

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const qint64 total = (argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024) * 1048576;
    const int members = argc > 2 ? QByteArray(argv[2]).toInt() : 1000;
    const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    if (unzip.isEmpty()) {
        std::fprintf(stderr, "unzip is not installed\n");
        return 2;
    }

    QTemporaryDir tmp;
    const QString zip_path = tmp.path() + QStringLiteral("/game.zip");
    QElapsedTimer make;
    make.start();
    if (!make_archive(zip_path, total, members)) {
        std::fprintf(stderr, "could not make the archive\n");
        return 2;
    }
    std::printf("bench_extract: made %d members, %lld MiB unpacked, %.1f MiB packed, in %.1f s\n", members,
                (long long)(total / 1048576), double(QFileInfo(zip_path).size()) / 1048576.0, double(make.elapsed()) / 1000.0);

    const QString out = tmp.path() + QStringLiteral("/out");
    auto run_unzip = [&] {
        QDir(out).removeRecursively();
        QProcess p;
        QElapsedTimer t;
        t.start();
        p.start(unzip, {QStringLiteral("-q"), QStringLiteral("-o"), zip_path, QStringLiteral("-d"), out});
        p.waitForFinished(-1);
        const qint64 ms = t.elapsed();
        return p.exitCode() == 0 ? ms : qint64(-1);
    };
    auto run_launcher = [&] {
        QDir(out).removeRecursively();
        QDir().mkpath(out);
        QElapsedTimer t;
        t.start();
        archive::extract_zip(zip_path, out);
        return t.elapsed();
    };

    qint64 unzip_ms = -1, launcher_ms = -1;
    for (int round = 0; round < 3; ++round) { // alternate; best of three each
        const qint64 u = run_unzip();
        const qint64 l = run_launcher();
        if (u < 0) {
            std::fprintf(stderr, "unzip failed\n");
            return 1;
        }
        unzip_ms = unzip_ms < 0 ? u : std::min(unzip_ms, u);
        launcher_ms = launcher_ms < 0 ? l : std::min(launcher_ms, l);
    }
    const double ratio = double(launcher_ms) / double(unzip_ms);
    std::printf("  unzip -q            %7lld ms\n", (long long)unzip_ms);
    std::printf("  launcher extraction %7lld ms\n", (long long)launcher_ms);
    std::printf("  time ratio launcher/unzip: %.2f (goal <= 1.25) %s\n", ratio, ratio <= 1.25 ? "MET" : "MISSED");
    return ratio <= 1.25 ? 0 : 1;
}
