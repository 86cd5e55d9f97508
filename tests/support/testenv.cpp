/*
 * Prepares what tests run against: fixture files, per-user folders in a temporary place, and
 * conditions a test can impose on a thread, a folder or a volume. Differences between systems are
 * settled by constants and conditional branches here, so a test calls a function and gets an
 * answer or a refusal. CoresHeld, ReadOnlyFolder, TmpfsMount and SmallVolume impose their
 * condition in the constructor and lift it in the destructor, so their scope decides how long it
 * holds. A fixture that cannot be made throws RuntimeError, while a folder that cannot be locked
 * or a mount that fails is recorded for the test to ask about.
 */
#include "testenv.h"

#include "platform/errors.h"
#include "platform/files.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QThread>

#include <limits>
#include <vector>

#ifdef Q_OS_LINUX
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#endif
#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace thornmere::testing {

QByteArray standin_launcher(const QByteArray &behaviour) {
    QStringList places;
    // Qt knows the program's folder only once an application object exists; without one the
    // built-in path is the sole candidate.
    if (QCoreApplication::instance())
        places << QCoreApplication::applicationDirPath() + QStringLiteral("/") +
                      QFileInfo(QStringLiteral(THORNMERE_STANDIN_LAUNCHER)).fileName();
    places << QStringLiteral(THORNMERE_STANDIN_LAUNCHER);
    for (const QString &place : places) {
        QFile file(place);
        if (file.open(QIODevice::ReadOnly))
            return file.readAll() + "\n#standin-launcher: " + behaviour + "\n";
    }
    throw RuntimeError(
        QStringLiteral("Cannot read the stand-in launcher at %1").arg(places.join(QStringLiteral(", "))));
}

// A file that exists but cannot be opened reads as empty too, so an empty result does not prove
// that the file is missing.
QByteArray read_all(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write_all(const QString &path, const QByteArray &bytes, FileMode mode) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // QFile buffers its writes, so the flush is part of the check: a full disk might otherwise
    // show only when the destructor closes the file, where no one sees it.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush())
        throw RuntimeError(QStringLiteral("Cannot write the fixture %1: %2").arg(path, file.errorString()));
    if (mode == FileMode::Executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
}

// Folders are not listed, so an empty one leaves no trace in the result. QDir::System brings in
// pipes on Unix. The sort is needed because the iterator promises no order.
QStringList tree(const QString &dir) {
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(dir).relativeFilePath(it.next());
    out.sort();
    return out;
}

namespace {
#ifdef Q_OS_WIN
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif
#ifdef Q_OS_UNIX
constexpr bool unix_system = true;
#else
constexpr bool unix_system = false;
#endif
#ifdef Q_OS_LINUX
constexpr bool linux_system = true;
#else
constexpr bool linux_system = false;
#endif
} // namespace

// Expects bare \n: on Windows, text that already holds \r\n would come out as \r\r\n.
QByteArray native_lines(QByteArray text) {
    if (windows)
        text.replace("\n", "\r\n");
    return text;
}

bool files_have_exec_bit() { return !windows; }
bool names_ignore_case() { return windows; }
bool empty_variables_exist() { return !windows; }
bool profile_follows_home() { return !windows; }
bool consoles_have_windows() { return windows; }
bool programs_start_in_long_folders() { return !windows; }
QByteArray program_start() { return windows ? "MZ" : "#!"; }

// Overwrites the first bytes and keeps the length: "abcd" becomes "MZcd" on Windows and "#!cd"
// elsewhere. Input shorter than the mark is replaced by the whole mark.
QByteArray as_program(QByteArray bytes) {
    const QByteArray start = program_start();
    if (bytes.size() < start.size())
        return start;
    return bytes.replace(0, start.size(), start);
}

QString not_a_program_reason() {
    return windows ? QStringLiteral("is not a Windows program") : QStringLiteral("is neither a program nor a script");
}

bool unix_processes() { return unix_system; }

bool limit_file_size(qint64 bytes) {
#ifdef Q_OS_UNIX
    // The default action of SIGXFSZ ends the process; once it is ignored, the write itself fails
    // with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    // Both the soft and the hard limit are lowered, so an unprivileged process cannot raise them
    // again; child processes inherit them.
    const rlimit limit{rlim_t(bytes), rlim_t(bytes)};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
#else
    Q_UNUSED(bytes);
    return false;
#endif
}

#ifdef Q_OS_LINUX
struct CoresHeld::Before {
    cpu_set_t set;
};

// Process id 0 means the calling thread, so the count shrinks while a CoresHeld lives on it. A
// failed reading gives 0.
int cores_allowed() {
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
}

CoresHeld::CoresHeld(int cores) {
    if (cores <= 0)
        return;
    // Stays with the constructor until the new mask is in force; before_ is null when nothing was
    // changed, which the destructor checks.
    auto before = std::make_unique<Before>();
    if (sched_getaffinity(0, sizeof before->set, &before->set) != 0)
        throw RuntimeError(QStringLiteral("Cannot read the cores this thread may run on"));
    cpu_set_t held;
    CPU_ZERO(&held);
    // Takes the lowest allowed cores: with 2, 3 and 6 allowed and two asked for, it holds 2 and 3.
    // If fewer are allowed than asked for, all of them are taken without an error.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu) {
        if (CPU_ISSET(cpu, &before->set)) {
            CPU_SET(cpu, &held);
            ++taken;
        }
    }
    if (sched_setaffinity(0, sizeof held, &held) != 0)
        throw RuntimeError(QStringLiteral("Cannot hold this thread to %1 cores").arg(cores));
    before_ = std::move(before);
}

// Must run on the thread that made the object, since the mask is put back on the calling thread.
CoresHeld::~CoresHeld() {
    if (before_)
        sched_setaffinity(0, sizeof before_->set, &before_->set);
}
#else
struct CoresHeld::Before {};

int cores_allowed() { return QThread::idealThreadCount(); }

CoresHeld::CoresHeld(int cores) {
    if (cores > 0)
        throw RuntimeError(QStringLiteral("Threads are held to cores the Linux way only"));
}

// Defined here because unique_ptr needs the complete Before to delete it.
CoresHeld::~CoresHeld() = default;
#endif

bool threads_can_be_held_to_cores() { return linux_system; }

bool named_pipes_exist() { return unix_system; }

// The parent folder must exist and the path must be free, as mkfifo does not replace anything.
NamedPipe::NamedPipe(QString path) : path_(std::move(path)) {
#ifdef Q_OS_UNIX
    if (mkfifo(QFile::encodeName(path_).constData(), 0600) == 0)
        return;
    throw RuntimeError(
        QStringLiteral("Cannot make the named pipe %1: %2").arg(path_, QString::fromLocal8Bit(std::strerror(errno))));
#else
    throw RuntimeError(QStringLiteral("Cannot make the named pipe %1: this system has none").arg(path_));
#endif
}

// Closes the descriptor only; the pipe's entry in the folder stays for others to remove.
NamedPipe::~NamedPipe() { close(); }

bool NamedPipe::open() {
#ifdef Q_OS_UNIX
    // Opened without O_NONBLOCK, so this call blocks until a writer appears; the writer has to run
    // on another thread or in another process.
    fd_ = ::open(QFile::encodeName(path_).constData(), O_RDONLY);
#endif
    return fd_ >= 0;
}

qint64 NamedPipe::read(qint64 count) {
    qint64 got = 0;
#ifdef Q_OS_UNIX
    std::vector<char> chunk(65536);
    // The bytes are counted and dropped. Whole chunks are read, so the result may pass the count:
    // asked for 100000, two full chunks give 131072. A huge count drains the pipe until the writer
    // closes.
    while (got < count) {
        const auto n = ::read(fd_, chunk.data(), chunk.size());
        if (n <= 0)
            break;
        got += n;
    }
#else
    Q_UNUSED(count);
#endif
    return got;
}

void NamedPipe::close() {
#ifdef Q_OS_UNIX
    if (fd_ >= 0)
        ::close(fd_);
#endif
    // Lets the destructor call this again after an explicit close.
    fd_ = -1;
}

ReadOnlyFolder::ReadOnlyFolder(QString path) : path_(std::move(path)) {
    const auto mode = QFile::permissions(path_);
    QFile::setPermissions(path_, QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                     QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
    // Tried with a real file, because setting the mode succeeds for root without stopping root
    // from writing.
    if (refuses_entries()) {
        restore_mode_ = mode;
        how_ = QStringLiteral("mode bits");
        return;
    }
    // The old mode comes back before the attribute is tried, so the destructor has one change to
    // undo, not two.
    QFile::setPermissions(path_, mode);
    if (set_immutable(true) && refuses_entries()) {
        immutable_ = true;
        how_ = QStringLiteral("immutable attribute");
        return;
    }
    // Neither way worked: the attribute is cleared in case it was set without effect, and how_
    // stays empty, so active() is false.
    set_immutable(false);
}

ReadOnlyFolder::~ReadOnlyFolder() {
    if (immutable_)
        set_immutable(false);
    if (restore_mode_)
        QFile::setPermissions(path_, *restore_mode_);
}

// A failure to open the probe for whatever reason counts as a refusal, a missing folder included.
bool ReadOnlyFolder::refuses_entries() const {
    QFile probe(QDir(path_).filePath(QStringLiteral(".write-probe")));
    if (!probe.open(QIODevice::WriteOnly))
        return true;
    probe.close();
    probe.remove();
    return false;
}

bool ReadOnlyFolder::set_immutable(bool on) const {
#ifdef Q_OS_LINUX
    const int fd = ::open(QFile::encodeName(path_).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    // Setting flags replaces the whole set, so the current ones are read first and a single bit is
    // changed.
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
#else
    Q_UNUSED(on);
    return false;
#endif
}

TmpfsMount::TmpfsMount(const QString &folder, qint64 size) {
#ifdef Q_OS_LINUX
    const QByteArray where = QFile::encodeName(folder);
    const QByteArray options = "size=" + QByteArray::number(size);
    if (::mount("tmpfs", where.constData(), "tmpfs", 0, options.constData()) == 0)
        where_ = where;
    else
        why_not_ = QStringLiteral("no small file system can be mounted here");
#else
    Q_UNUSED(folder);
    Q_UNUSED(size);
    why_not_ = QStringLiteral("makes a small file system with mount(2)");
#endif
}

TmpfsMount::~TmpfsMount() {
#ifdef Q_OS_LINUX
    // A lazy unmount goes through even while a file in it is still open, where a plain one would
    // report it busy.
    if (!where_.isEmpty())
        ::umount2(where_.constData(), MNT_DETACH);
#endif
}

// dir_ is declared before base_, so the temporary folder exists when its path is taken. HOME is
// set here once and does not follow go_deep.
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
        if (!root.mkpath(QLatin1String(sub)))
            throw RuntimeError(QStringLiteral("Cannot make the folder %1 in %2").arg(QLatin1String(sub), base_));
    qputenv("APPDATA", appdata().toLocal8Bit());
    qputenv("LOCALAPPDATA", localappdata().toLocal8Bit());
    qputenv("ProgramFiles", programfiles().toLocal8Bit());
}

// Files already written in the earlier folders are not moved, so this belongs before the fixtures.
void TestEnv::go_deep() {
    QString deep = dir_.path();
    // Each of the first ten levels adds 29 characters: a root of 20 characters gets ten of them
    // and ends at 310.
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
    for (QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
         it.hasNext();) {
        it.next();
        used += it.fileInfo().size();
    }
    return used;
}
} // namespace

SmallVolume::SmallVolume(const QString &root, qint64 room) : state_(std::make_shared<State>()) {
    state_->root = root;
    // Starts at the maximum so that the first reading replaces it; with no reading, lowest() gives
    // this value.
    state_->lowest = std::numeric_limits<qint64>::max();
    if (room < 0) {
        files::detail::set_free_space_seam([](const QString &) -> std::optional<qint64> { return std::nullopt; });
        return;
    }
    // With 100 bytes under the root and a room of 50, the first reading is KEEP_FREE + 50; after
    // 30 more bytes are written it is KEEP_FREE + 20.
    state_->capacity = bytes_under(root) + files::KEEP_FREE + room;
    // The function holds its own share of the state, so a copy of it does not depend on this
    // object. The path it is asked about is ignored.
    files::detail::set_free_space_seam([state = state_](const QString &) -> std::optional<qint64> {
        const qint64 free = state->capacity - bytes_under(state->root);
        // Readings may come from several threads: a failed exchange loads the newer minimum into
        // low, and the loop goes on only while this reading is still lower.
        for (qint64 low = state->lowest.load(); free < low && !state->lowest.compare_exchange_weak(low, free);) {
        }
        return free;
    });
}

// Clears the seam instead of restoring an earlier one, so two of these must not overlap.
SmallVolume::~SmallVolume() { files::detail::set_free_space_seam({}); }

} // namespace thornmere::testing
