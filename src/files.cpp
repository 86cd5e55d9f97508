#include "files.h"

#include "errors.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <cerrno>
#include <mutex>

#ifdef Q_OS_WIN
#include "win32.h"
#else
#include <cstdio>
#include <sys/stat.h>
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

} // namespace thornmere::files
