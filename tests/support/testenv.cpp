#include "testenv.h"

#include "platform/files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <limits>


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

namespace {
qint64 bytes_under(const QString &root) {
    qint64 used = 0;
    for (QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories); it.hasNext();) {
        it.next();
        used += it.fileInfo().size();
    }
    return used;
}
} // namespace

SmallVolume::SmallVolume(const QString &root, qint64 room) : state_(std::make_shared<State>()) {
    state_->root = root;
    state_->lowest = std::numeric_limits<qint64>::max();
    if (room < 0) {
        files::detail::set_free_space_seam([](const QString &) -> std::optional<qint64> { return std::nullopt; });
        return;
    }
    state_->capacity = bytes_under(root) + files::KEEP_FREE + room;
    files::detail::set_free_space_seam([state = state_](const QString &) -> std::optional<qint64> {
        const qint64 free = state->capacity - bytes_under(state->root);
        for (qint64 low = state->lowest.load(); free < low && !state->lowest.compare_exchange_weak(low, free);) {
        }
        return free;
    });
}

SmallVolume::~SmallVolume() { files::detail::set_free_space_seam({}); }

} // namespace thornmere::testing
