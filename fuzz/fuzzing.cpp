/*
 * Gives the fuzz targets their shared process setup and file helpers. LLVMFuzzerInitialize runs
 * first and creates the scratch folder that the path helpers build on; each run then cuts its
 * parameters off the input, writes the rest to a file and checks the outcome. A broken check ends
 * in fail(), which aborts the process.
 */
#include "fuzzing.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace thornmere::fuzzing {

namespace {

std::unique_ptr<QTemporaryDir> scratch_folder;
qint64 next_stamp = 0;

} // namespace

// Valid only after LLVMFuzzerInitialize has set the folder, so targets call it from inside a run,
// not from namespace-scope initialisers.
QString scratch() { return scratch_folder->path(); }

QString scratch_dir(const QString &name) {
    const QString path = QDir(scratch()).filePath(name);
    if (!QDir().mkpath(path))
        fail("QDir().mkpath(path)", path);
    return path;
}

void put_file(const QString &path, const QByteArray &content) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        fail("the input file is written", path + QStringLiteral(": ") + file.errorString());
    file.close();
    // Whole seconds from 2001 on: distinct on every file system, whatever its time stamp resolution.
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(978307200 + next_stamp++, Qt::UTC);
    // The stamp is set after the close above, because flushing buffered content later would move
    // the modification time again.
    if (!file.open(QIODevice::ReadWrite) || !file.setFileTime(stamp, QFileDevice::FileModificationTime))
        fail("the input file gets its time stamp", path + QStringLiteral(": ") + file.errorString());
}

QByteArray file_content(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QByteArray take_line(QByteArray &rest) {
    // "a\nb\nc" gives "a" and leaves "b\nc"; without a line break the whole input is the line and
    // rest becomes empty.
    const qsizetype end = rest.indexOf('\n');
    QByteArray line = end < 0 ? rest : rest.left(end);
    rest = end < 0 ? QByteArray() : rest.mid(end + 1);
    return line;
}

void fail(const char *check, const QString &detail) {
    std::fprintf(stderr, "fuzz check failed: %s\n  %s\n", check, qUtf8Printable(detail));
    std::fflush(stderr);
    std::abort();
}

} // namespace thornmere::fuzzing

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static QCoreApplication app(*argc, *argv);
    using namespace thornmere::fuzzing;
    scratch_folder = std::make_unique<QTemporaryDir>(QDir::temp().filePath(QStringLiteral("thornmere-fuzz-XXXXXX")));
    if (!scratch_folder->isValid())
        fail("a scratch folder exists", scratch_folder->errorString());
    qputenv("LOCALAPPDATA", QFile::encodeName(scratch_dir(QStringLiteral("local"))));
    qputenv("APPDATA", QFile::encodeName(scratch_dir(QStringLiteral("roaming"))));
    // Registered after app was built, so it runs before app is destroyed. An abort skips it, and
    // the folder then stays on disk.
    std::atexit([] { scratch_folder.reset(); });
    return 0;
}
