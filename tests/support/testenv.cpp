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

TestEnv::TestEnv() {
    QDir root(dir_.path());
    for (const char *sub : {"Roaming", "Local", "ProgramFiles", "home"})
        root.mkpath(QLatin1String(sub));
    qputenv("APPDATA", appdata().toLocal8Bit());
    qputenv("LOCALAPPDATA", localappdata().toLocal8Bit());
    qputenv("ProgramFiles", programfiles().toLocal8Bit());
    qputenv("HOME", (dir_.path() + QStringLiteral("/home")).toLocal8Bit());
}

TestEnv::~TestEnv() = default;

QString TestEnv::appdata() const { return dir_.path() + QStringLiteral("/Roaming"); }
QString TestEnv::localappdata() const { return dir_.path() + QStringLiteral("/Local"); }
QString TestEnv::programfiles() const { return dir_.path() + QStringLiteral("/ProgramFiles"); }

} // namespace thornmere::testing
