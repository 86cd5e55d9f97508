#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

namespace thornmere::testing {

// Whole-file fixture helpers. read_all gives an empty array for a missing file; write_all creates the
// parent folders and records a test failure when the file cannot be written.
QByteArray read_all(const QString &path);
void write_all(const QString &path, const QByteArray &bytes);

// What differs between the systems the tests run on, in one place.
// The launcher's files use the platform's line break: text written with \n, as the file holds it.
QByteArray native_lines(QByteArray text);
// Whether files carry an executable bit (not on Windows).
bool files_have_exec_bit();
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
