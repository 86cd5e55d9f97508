#include "platform/files.h"

#include "platform/errors.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>

#ifdef Q_OS_WIN
#include "platform/win32.h"
#else
#include <cstdio>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace thornmere::files {

namespace {

struct Outcome {
    bool ok = true;
    bool busy = false; // another program holds the file: worth another try
    QString reason;
};

std::mutex seam_mutex;
detail::BusySeam busy_seam;
detail::FreeSpaceSeam free_space_seam;

bool seam_says_busy(const QString &path) {
    std::lock_guard lock(seam_mutex);
    return busy_seam && busy_seam(path);
}

const QString BUSY_REASON = QStringLiteral("the file is in use by another program");

#ifdef Q_OS_WIN
// With MinGW, Qt keeps a regular expression JIT stack in a thread_local that libstdc++'s emulated TLS tears down
// when each thread that matched ends; that tear-down crashed in pcre2_jit_stack_free and hung programs after
// their last window closed (under Wine). Without the JIT, Qt never touches that thread_local; our patterns are
// tiny. Qt reads the setting once, when the first pattern is made ready, and a namespace-scope pattern made ready
// while the program starts could come first: so this runs before every other initializer of the program.
#if defined(__GNUC__)
__attribute__((constructor(101)))
#endif
void keep_regex_jit_off() {
    if (qEnvironmentVariableIsEmpty("QT_ENABLE_REGEXP_JIT"))
        qputenv("QT_ENABLE_REGEXP_JIT", "0");
}
#if !defined(__GNUC__)
Q_CONSTRUCTOR_FUNCTION(keep_regex_jit_off)
#endif

std::wstring native(const QString &path) { return QDir::toNativeSeparators(path).toStdWString(); }

bool busy_code(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

Outcome os_replace(const QString &from, const QString &to) {
    if (MoveFileExW(native(from).c_str(), native(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return {};
    const DWORD code = GetLastError();
    return {false, busy_code(code), qt_error_string(int(code))};
}

Outcome os_remove(const QString &path) {
    if (DeleteFileW(native(path).c_str()))
        return {};
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        return {};
    return {false, busy_code(code), qt_error_string(int(code))};
}

// Opens the way QFile does, to learn why QFile could not. A denied access is not a passing state here.
bool os_held_busy(const QString &path) {
    HANDLE handle = CreateFileW(native(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        return true; // it opens now: worth another try
    }
    const DWORD code = GetLastError();
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

std::optional<Stamp> os_stamp(const QString &path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(native(path).c_str(), GetFileExInfoStandard, &data))
        return std::nullopt;
    const auto wide = [](DWORD high, DWORD low) { return qint64((quint64(high) << 32) | low); };
    return Stamp{wide(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime),
                 wide(data.nFileSizeHigh, data.nFileSizeLow)};
}

std::optional<qint64> os_free_space(const QString &folder) {
    // The volume's root, so a folder that is a mount point of another volume counts that one.
    const std::wstring path = native(folder);
    std::wstring root(std::max<std::size_t>(path.size() + 2, MAX_PATH), L'\0');
    const wchar_t *asked =
        GetVolumePathNameW(path.c_str(), root.data(), DWORD(root.size())) ? root.c_str() : path.c_str();
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(asked, &available, nullptr, nullptr))
        return std::nullopt;
    return qint64(std::min<quint64>(available.QuadPart, quint64(std::numeric_limits<qint64>::max())));
}

// Qt opens files by name with a native handle and no C runtime descriptor; MOVEFILE_WRITE_THROUGH orders the
// rename after the data.
bool os_sync(QFile &) { return true; }
#else
Outcome os_replace(const QString &from, const QString &to) {
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return {};
    return {false, false, qt_error_string(errno)};
}

Outcome os_remove(const QString &path) {
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return {};
    return {false, false, qt_error_string(errno)};
}

bool os_held_busy(const QString &) { return false; }

std::optional<Stamp> os_stamp(const QString &path) {
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
#ifdef Q_OS_DARWIN
    const timespec &modified = info.st_mtimespec;
#else
    const timespec &modified = info.st_mtim;
#endif
    return Stamp{qint64(modified.tv_sec) * 1000000000 + modified.tv_nsec, qint64(info.st_size)};
}

std::optional<qint64> os_free_space(const QString &folder) {
    struct statvfs info;
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0)
        return std::nullopt;
    const quint64 bytes = quint64(info.f_bavail) * quint64(info.f_frsize);
    return qint64(std::min<quint64>(bytes, quint64(std::numeric_limits<qint64>::max())));
}

bool os_sync(QFile &file) {
#ifdef Q_OS_LINUX
    return ::fdatasync(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}
#endif

// About a second in all: long enough for a scanner or a reader to let go, short enough for a card refresh.
template <typename Op> Outcome retry_while_busy(Op op) {
    QDeadlineTimer deadline(1000);
    int delay_ms = 5;
    for (;;) {
        Outcome outcome = op();
        if (outcome.ok || !outcome.busy || deadline.hasExpired())
            return outcome;
        QThread::msleep(qMin<qint64>(delay_ms, qMax<qint64>(1, deadline.remainingTime())));
        delay_ms = qMin(delay_ms * 2, 100);
    }
}

QString shown(const QString &path) { return QDir::toNativeSeparators(path); }

FileError write_failure(const QString &path, const QString &reason) {
    return FileError(QStringLiteral("Cannot write %1: %2").arg(shown(path), reason));
}

// A device that reports no error failed in a way Qt did not record; errno still holds the reason.
QString failure_reason(const QFileDevice &file) {
    return file.error() == QFileDevice::NoError ? qt_error_string(errno) : file.errorString();
}

// Writers of one process never take each other's temporary for a killed writer's.
std::mutex writers_mutex;

} // namespace

namespace detail {

bool is_temporary_of(const QString &name, const QString &of) {
    const QString prefix = of + QLatin1String(TEMP_INFIX);
    if (name.size() != prefix.size() + 8 || !name.startsWith(prefix))
        return false;
    for (QChar c : QStringView(name).mid(prefix.size()))
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    return true;
}

void set_busy_seam(BusySeam seam) {
    std::lock_guard lock(seam_mutex);
    busy_seam = std::move(seam);
}

void set_free_space_seam(FreeSpaceSeam seam) {
    std::lock_guard lock(seam_mutex);
    free_space_seam = std::move(seam);
}

} // namespace detail

QString write_error_text(const QFileDevice &file) {
    return QStringLiteral("Cannot write %1: %2").arg(shown(file.fileName()), failure_reason(file));
}

void write_all(QFileDevice &file, QByteArrayView data) {
    // The system may take part of a write and refuse the rest; only the next write learns why, and a short
    // write leaves Qt with no reason to give ("Unknown error").
    qint64 done = 0;
    int empty_writes = 0;
    while (done < data.size()) {
        const qint64 n = file.write(data.data() + done, data.size() - done);
        if (n < 0 || (n == 0 && ++empty_writes > 1))
            throw FileError(write_error_text(file));
        done += n;
    }
}

void flush(QFileDevice &file) {
    // As above: a flush that wrote part of the buffer keeps the rest, and the second try says why.
    if (!file.flush() && !file.flush())
        throw FileError(write_error_text(file));
}

std::optional<Stamp> stamp_of(const QString &path) { return os_stamp(path); }

QString size_text(quint64 bytes) {
    constexpr quint64 KIB = 1024, MIB = KIB * 1024, GIB = MIB * 1024;
    if (bytes >= GIB)
        return QStringLiteral("%1 GiB").arg(double(bytes) / double(GIB), 0, 'f', 1);
    if (bytes >= MIB)
        return QStringLiteral("%1 MiB").arg(bytes / MIB);
    if (bytes >= KIB)
        return QStringLiteral("%1 KiB").arg(bytes / KIB);
    return QStringLiteral("%1 bytes").arg(bytes);
}

std::optional<qint64> free_space(const QString &folder) {
    detail::FreeSpaceSeam seam;
    {
        std::lock_guard lock(seam_mutex);
        seam = free_space_seam;
    }
    return seam ? seam(folder) : os_free_space(folder);
}

namespace {

DiskSpaceError space_error(const QString &folder, const QString &action, const QString &need, qint64 free) {
    return DiskSpaceError(
        QStringLiteral("Not enough free space to %1: needs %2, %3 free on %4 (%5 are kept free for the system)")
            .arg(action, need, size_text(quint64(std::max<qint64>(free, 0))), shown(folder),
                 size_text(quint64(KEEP_FREE))));
}

// Past this, what was written since the last reading is read again: other programs write to the volume too.
constexpr qint64 RECHECK_EVERY = 32LL * 1024 * 1024;

} // namespace

void require_free_space(const QString &folder, qint64 need, const QString &action) {
    const auto free = free_space(folder);
    if (free && *free - KEEP_FREE < need)
        throw space_error(folder, action, size_text(quint64(std::max<qint64>(need, 0))), *free);
}

SpaceCheck::SpaceCheck(QString folder, QString action) : folder_(std::move(folder)), action_(std::move(action)) {}

void SpaceCheck::begin(qint64 length, qint64 kept) {
    length_ = length;
    kept_ = kept;
    written_ = 0;
    check(-1);
    allowance_ = 0;
}

void SpaceCheck::room_to_unpack(QString action) {
    copies_ = 2;
    action_ = std::move(action);
    check(-1);
    allowance_ = 0;
}

void SpaceCheck::writing(qint64 bytes) {
    if (allowance_ < copies_ * bytes)
        check(bytes);
    else
        allowance_ -= copies_ * bytes;
    written_ += bytes;
}

void SpaceCheck::check(qint64 bytes) {
    const auto free = free_space(folder_);
    if (!free) {
        allowance_ = std::numeric_limits<qint64>::max();
        return;
    }
    const bool whole = bytes < 0;
    const bool announced = length_ >= 0 && (whole || written_ + bytes <= length_);
    // What is still to be written now, and how large the file is then.
    const qint64 to_write = whole ? (announced ? std::max<qint64>(length_ - written_, 0) : 0) : bytes;
    const qint64 size = kept_ + written_ + to_write;
    // Beside what the volume gives up now, the room to unpack what the file will hold.
    const qint64 slack = *free - KEEP_FREE - to_write - (copies_ - 1) * size;
    if (slack < 0) {
        const QString needs = announced ? size_text(quint64(copies_ * (kept_ + length_)))
                                        : QStringLiteral("at least %1").arg(size_text(quint64(copies_ * size)));
        throw space_error(folder_, action_, needs, *free + kept_ + written_);
    }
    allowance_ = std::min(slack, RECHECK_EVERY);
}

bool is_empty_folder(const QString &path) { return QFileInfo(path).isDir() && QDir(path).isEmpty(EVERY_ENTRY); }

QByteArray with_native_line_breaks(QByteArray text) {
#ifdef Q_OS_WIN
    text.replace("\n", "\r\n");
#endif
    return text;
}

void make_executable(const QString &path) {
#ifndef Q_OS_WIN
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner | QFileDevice::ExeUser);
#else
    Q_UNUSED(path);
#endif
}

QByteArray narrow_path(const QString &path) {
#ifdef Q_OS_WIN
    return path.toUtf8();
#else
    return QFile::encodeName(path);
#endif
}

std::optional<QString> replace_file(const QString &from, const QString &to) {
    const Outcome outcome = retry_while_busy([&] {
        if (seam_says_busy(to) || seam_says_busy(from))
            return Outcome{false, true, BUSY_REASON};
        return os_replace(from, to);
    });
    if (outcome.ok)
        return std::nullopt;
    return outcome.reason;
}

std::optional<QString> remove_file(const QString &path) {
    const Outcome outcome = retry_while_busy([&] {
        if (seam_says_busy(path))
            return Outcome{false, true, BUSY_REASON};
        return os_remove(path);
    });
    if (outcome.ok)
        return std::nullopt;
    return outcome.reason;
}

std::optional<QString> open_for_reading(QFile &file) {
    const QString path = file.fileName();
    const Outcome outcome = retry_while_busy([&] {
        if (seam_says_busy(path))
            return Outcome{false, true, BUSY_REASON};
        if (file.open(QIODevice::ReadOnly))
            return Outcome{};
        return Outcome{false, os_held_busy(path), file.errorString()};
    });
    if (outcome.ok)
        return std::nullopt;
    return outcome.reason;
}

void write_atomically(const QString &path, QByteArrayView bytes) {
    std::lock_guard lock(writers_mutex);
    const QFileInfo target(path);
    const QString name = target.fileName();
    const QDir dir = target.dir();

    QFile temp;
    for (int attempt = 0; !temp.isOpen(); ++attempt) {
        const quint32 tag = QRandomGenerator::global()->generate();
        temp.setFileName(dir.filePath(name + QLatin1String(detail::TEMP_INFIX) +
                                      QStringLiteral("%1").arg(tag, 8, 16, QLatin1Char('0'))));
        // NewOnly: never write through a name someone planted (a link would lead the write elsewhere).
        if (!temp.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered) &&
            (attempt >= 8 || temp.exists() == false))
            throw write_failure(path, temp.errorString());
    }
    const auto discard = [&temp] {
        temp.close();
        (void)remove_file(temp.fileName());
    };
    try {
        write_all(temp, bytes);
    } catch (const FileError &) {
        const QString reason = failure_reason(temp);
        discard();
        throw write_failure(path, reason);
    }
    if (!os_sync(temp)) {
        const QString reason = qt_error_string(errno);
        discard();
        throw write_failure(path, reason);
    }
    temp.close();
    if (const auto reason = replace_file(temp.fileName(), path)) {
        (void)remove_file(temp.fileName());
        throw write_failure(path, *reason);
    }

    // Without a name filter: Qt turns one into a regular expression, and with MinGW the clean-up of its
    // per-thread JIT stack crashes when a plain std::thread ends (seen under Wine).
    QStringList leftovers;
    for (QDirIterator it(dir.path(), QDir::Files | QDir::Hidden | QDir::System); it.hasNext();) {
        const QString found = QFileInfo(it.next()).fileName();
        if (detail::is_temporary_of(found, name))
            leftovers << found;
    }
    for (const QString &leftover : leftovers)
        (void)remove_file(dir.filePath(leftover));
}

namespace {

#ifdef Q_OS_WIN
Outcome os_rename(const QString &from, const QString &to) {
    if (MoveFileExW(native(from).c_str(), native(to).c_str(), 0))
        return {};
    const DWORD code = GetLastError();
    return {false, busy_code(code), qt_error_string(int(code))};
}

Outcome os_remove_folder(const QString &path) {
    if (RemoveDirectoryW(native(path).c_str()))
        return {};
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
        return {};
    return {false, busy_code(code), qt_error_string(int(code))};
}
#else
// rename() replaces a folder only where one that holds nothing is in the way.
Outcome os_rename(const QString &from, const QString &to) { return os_replace(from, to); }

Outcome os_remove_folder(const QString &path) {
    if (::rmdir(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return {};
    return {false, false, qt_error_string(errno)};
}
#endif

// The system's step on `paths`, tried again while one of them is busy. Absent when done, else the reason.
template <typename Step> std::optional<QString> waiting_on(std::initializer_list<QString> paths, Step step) {
    const Outcome outcome = retry_while_busy([&] {
        for (const QString &path : paths)
            if (seam_says_busy(path))
                return Outcome{false, true, BUSY_REASON};
        return step();
    });
    if (outcome.ok)
        return std::nullopt;
    return outcome.reason;
}

} // namespace

std::optional<QString> rename_folder(const QString &from, const QString &to) {
    return waiting_on({from, to}, [&] { return os_rename(from, to); });
}

std::optional<QString> remove_empty_folder(const QString &path) {
    return waiting_on({path}, [&] { return os_remove_folder(path); });
}

std::optional<QString> remove_tree(const QString &path) {
    const QFileInfo entry(path);
    if (!entry.isDir() || entry.isSymLink()) {
        // Windows refuses to delete a read-only file, which would then keep its folder.
        if (entry.isFile() && !entry.isSymLink() && !(entry.permissions() & QFile::WriteUser))
            (void)QFile::setPermissions(path, entry.permissions() | QFile::WriteUser);
        return remove_file(path);
    }
    std::optional<QString> first;
    // Listed whole first: on Windows an open listing holds its folder.
    const QDir folder(path);
    for (const QString &name : folder.entryList(EVERY_ENTRY)) {
        auto reason = remove_tree(folder.filePath(name));
        if (reason && !first)
            first = std::move(reason);
    }
    return first ? first : remove_empty_folder(path);
}

} // namespace thornmere::files
