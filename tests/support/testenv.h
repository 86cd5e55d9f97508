#pragma once

#include "modules/config.h"

#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <optional>

namespace thornmere::testing {

// Whole-file fixture helpers. read_all gives an empty array for a missing file. write_all creates the parent
// folders; an executable file may be run by its owner where files carry that bit. A file that cannot be written
// throws RuntimeError, which ends a test program with the reason.
QByteArray read_all(const QString &path);
enum class FileMode { Plain, Executable };
void write_all(const QString &path, const QByteArray &bytes, FileMode mode = FileMode::Plain);
// Every file under `dir`, hidden and system ones too, by relative path, sorted.
QStringList tree(const QString &dir);

// The stand-in launcher built with the tests (standin_launcher.cpp), made to behave as `behaviour` says ("ok",
// "fail", "hang").
QByteArray standin_launcher(const QByteArray &behaviour);

// What differs between the systems the tests run on, in one place: the facts a test compares against, and the
// helpers that do what only some systems can, each saying where it works. A test asks them instead of holding
// an #ifdef of its own, and skips with its reason where a helper cannot.
// The launcher's files use the platform's line break: text written with \n, as the file holds it.
QByteArray native_lines(QByteArray text);
// Whether files carry an executable bit (not on Windows).
bool files_have_exec_bit();
// Whether file names ignore letter case (Windows), as the launcher takes them by default.
bool names_ignore_case();
// Whether an environment variable can be set and empty (Windows removes a variable set to "").
bool empty_variables_exist();
// Whether the profile folder (QDir::homePath) follows HOME; on Windows it comes from the account.
bool profile_follows_home();
// Whether a console program's console has a window (on Windows).
bool consoles_have_windows();
// Whether a program can be started in a folder whose path is longer than 258 characters (not on Windows).
bool programs_start_in_long_folders();
// How a program of this system starts ("MZ" on Windows, "#!" elsewhere), and `bytes` made to start so: a
// download that passes for a game where it is never started (the stand-in game is one that runs).
QByteArray program_start();
QByteArray as_program(QByteArray bytes);
// What the launcher says of a file that is no program of this system, after the file's name.
QString not_a_program_reason();

// Whether child processes are Unix ones (not on Windows): held to a file size limit with setrlimit, killed with
// SIGKILL wherever they are.
bool unix_processes();
// Holds this process to files of at most `bytes`, a write past the limit failing with EFBIG instead of ending
// the process. False where processes have no such limit.
bool limit_file_size(qint64 bytes);

// The number of cores this process may run on (its affinity mask on Linux, the core count elsewhere).
int cores_allowed();
// Whether a thread can be held to some of them (Linux).
bool threads_can_be_held_to_cores();
// Holds the calling thread to the first `cores` cores it may run on while it lives; 0 leaves it as it is. Throws
// RuntimeError where that cannot be done.
class CoresHeld {
public:
    explicit CoresHeld(int cores);
    ~CoresHeld();
    CoresHeld(const CoresHeld &) = delete;
    CoresHeld &operator=(const CoresHeld &) = delete;

private:
    struct Before;
    std::unique_ptr<Before> before_;
};

// Whether named pipes exist (POSIX).
bool named_pipes_exist();
// A named pipe at `path` that the test reads while the code under test writes into it as into a file. Throws
// RuntimeError where it cannot be made.
class NamedPipe {
public:
    explicit NamedPipe(QString path);
    ~NamedPipe();
    NamedPipe(const NamedPipe &) = delete;
    NamedPipe &operator=(const NamedPipe &) = delete;
    QString path() const { return path_; }
    // Opens the reading end, waiting for a writer to open the other.
    bool open();
    // Reads until at least `count` bytes came or the writer closed its end; how many came.
    qint64 read(qint64 count);
    void close();

private:
    QString path_;
    int fd_ = -1;
};

// A folder that refuses new entries, renames and deletions for as long as this object lives. Mode bits stop
// nothing for root, so there the folder is made immutable instead (Linux; needs CAP_LINUX_IMMUTABLE).
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(QString path);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder &) = delete;
    ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;
    // Whether any way made it refuse writes here.
    bool active() const { return !how_.isEmpty(); }

private:
    bool refuses_entries() const;
    bool set_immutable(bool on) const;
    QString path_;
    QString how_;
    std::optional<QFileDevice::Permissions> restore_mode_;
    bool immutable_ = false;
};

// A file system of its own, `size` bytes of memory, mounted on `folder` while this object lives (tmpfs through
// mount(2): Linux, with the right to mount).
class TmpfsMount {
public:
    TmpfsMount(const QString &folder, qint64 size);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;
    // Empty once mounted, else why it is not, for a QSKIP.
    QString why_not() const { return why_not_; }

private:
    QByteArray where_;
    QString why_not_;
};

// Points APPDATA, LOCALAPPDATA, ProgramFiles and HOME at fresh folders inside one temporary folder.
class TestEnv {
public:
    TestEnv();
    ~TestEnv();
    QString root() const { return dir_.path(); }
    QString appdata() const;
    QString localappdata() const;
    QString programfiles() const;
    // Moves the per-user folders (APPDATA, LOCALAPPDATA, ProgramFiles) deep below the root, so that every path
    // in them is longer than the 260 characters Windows once allowed.
    void go_deep();

private:
    void point_variables_at(const QString &base);
    QTemporaryDir dir_;
    QString base_;
};

// While it lives, the launcher's free-space reading sees a volume that holds the files under `root` and has
// `room` bytes beyond files::KEEP_FREE still free when it is made; what is written under `root` takes from
// that room. A negative room gives no reading at all, as where the system has none.
// The launcher's network time-outs set to `timeouts` while it lives, the earlier ones put back after.
class ScopedTimeouts {
public:
    explicit ScopedTimeouts(const config::Timeouts &timeouts) : before_(config::timeouts()) {
        config::set_timeouts(timeouts);
    }
    ~ScopedTimeouts() { config::set_timeouts(before_); }
    ScopedTimeouts(const ScopedTimeouts &) = delete;
    ScopedTimeouts &operator=(const ScopedTimeouts &) = delete;

private:
    config::Timeouts before_;
};

// Every retry wait multiplied by `scale` while it lives, as meant (1) after.
class ScopedRetryTimeScale {
public:
    explicit ScopedRetryTimeScale(double scale) { http::detail::set_retry_time_scale(scale); }
    ~ScopedRetryTimeScale() { http::detail::set_retry_time_scale(1.0); }
    ScopedRetryTimeScale(const ScopedRetryTimeScale &) = delete;
    ScopedRetryTimeScale &operator=(const ScopedRetryTimeScale &) = delete;
};

class SmallVolume {
public:
    SmallVolume(const QString &root, qint64 room);
    ~SmallVolume();
    SmallVolume(const SmallVolume &) = delete;
    SmallVolume &operator=(const SmallVolume &) = delete;
    // The least free space a reading gave.
    qint64 lowest() const { return state_->lowest.load(); }

private:
    struct State {
        QString root;
        qint64 capacity = 0;
        std::atomic<qint64> lowest{0};
    };
    std::shared_ptr<State> state_;
};

} // namespace thornmere::testing
