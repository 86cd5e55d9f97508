#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>


namespace thornmere::testing {

QByteArray read_all(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write_all(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

namespace {
#ifdef Q_OS_WIN
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif
} // namespace

QByteArray native_lines(QByteArray text) {
    if (windows)
        text.replace("\n", "\r\n");
    return text;
}

bool files_have_exec_bit() { return !windows; }
bool empty_variables_exist() { return !windows; }
bool profile_follows_home() { return !windows; }
bool consoles_have_windows() { return windows; }
bool programs_start_in_long_folders() { return !windows; }
QByteArray program_start() { return windows ? "MZ" : "#!"; }

QByteArray as_program(QByteArray bytes) {
    const QByteArray start = program_start();
    if (bytes.size() < start.size())
        return start;
    return bytes.replace(0, start.size(), start);
}

TestEnv::TestEnv() : base_(dir_.path()) {
    QDir(dir_.path()).mkpath(QStringLiteral("home"));
    point_variables_at(base_);
    qputenv("HOME", (dir_.path() + QStringLiteral("/home")).toLocal8Bit());
}

TestEnv::~TestEnv() = default;

void TestEnv::point_variables_at(const QString &base) {
    base_ = base;
    QDir root(base_);
    for (const char *sub : {"Roaming", "Local", "ProgramFiles"})
        QVERIFY(root.mkpath(QLatin1String(sub)));
    qputenv("APPDATA", appdata().toLocal8Bit());
    qputenv("LOCALAPPDATA", localappdata().toLocal8Bit());
    qputenv("ProgramFiles", programfiles().toLocal8Bit());
}

void TestEnv::go_deep() {
    QString deep = dir_.path();
    for (int level = 0; deep.size() < 300; ++level)
        deep += QStringLiteral("/a folder far down the tree %1").arg(level);
    point_variables_at(deep);
}

QString TestEnv::appdata() const { return base_ + QStringLiteral("/Roaming"); }
QString TestEnv::localappdata() const { return base_ + QStringLiteral("/Local"); }
QString TestEnv::programfiles() const { return base_ + QStringLiteral("/ProgramFiles"); }

} // namespace thornmere::testing
