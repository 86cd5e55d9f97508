#pragma once

#include "platform/errors.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDir>
#include <QString>

#include <functional>
#include <optional>

class QFile;
class QFileDevice;

// Replacing, removing and writing files the same way on every system. On Windows another program (a reader
// of ours, an antivirus scanner, an indexer) may hold a file open for a moment; these wait for it briefly
// instead of failing at once or taking a present file for a missing one.
namespace thornmere::files {

// "Cannot write <file>: <the system's reason>" after a failed open, write or flush of `file`.
QString write_error_text(const QFileDevice &file);
// Writes all of `data`; FileError with that text when the system refuses part of it.
void write_all(QFileDevice &file, QByteArrayView data);
// Flushes what Qt still buffers; FileError as above.
void flush(QFileDevice &file);

// Moves `from` over `to` in one step. Absent when done, else the system's reason.
[[nodiscard]] std::optional<QString> replace_file(const QString &from, const QString &to);
// Deletes a file. Absent when it is gone (or never was), else the system's reason.
[[nodiscard]] std::optional<QString> remove_file(const QString &path);
// QFile::open for reading, retried briefly while the file exists but is held busy. Absent when open, else the
// system's reason.
[[nodiscard]] std::optional<QString> open_for_reading(QFile &file);

// What tells one version of a file from the next: its modification time at the system's finest resolution
// (nanoseconds, or 100 ns on Windows) and its size. Absent when nothing is there.
struct Stamp {
    qint64 modified = 0;
    qint64 size = 0;
    bool operator==(const Stamp &) const = default;
};
std::optional<Stamp> stamp_of(const QString &path);

// `text`, written with "\n", with the line breaks of the system's own text files ("\r\n" on Windows).
QByteArray with_native_line_breaks(QByteArray text);

// Lets a file start as a program: its executable bits where files carry them. Windows starts a program by
// its name, so there it leaves the file alone.
void make_executable(const QString &path);

// `path` for C libraries that open files by a narrow name (libzip): UTF-8 on Windows, where they widen it
// themselves, the file-system encoding elsewhere.
QByteArray narrow_path(const QString &path);

// Every entry of a folder, hidden and system ones included, for listings through Qt: MinGW's std::filesystem
// lists the working folder in place of a folder whose path passes 260 characters, where Qt asks Windows
// with a long-path prefix.
inline constexpr QDir::Filters EVERY_ENTRY = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;

// Whether `path` is a folder with nothing in it.
bool is_empty_folder(const QString &path);

// A volume too full for what is to be written on it.
THORNMERE_ERROR(DiskSpaceError, FileError);

// "1023 bytes", "200 MiB", "1.0 GiB": sizes as a player reads them.
QString size_text(quint64 bytes);

// What this user may still write on the volume that holds the folder `folder`. Absent where the system gives no
// reading; a check then lets the write go on, and a full disk shows as the write's own error.
std::optional<qint64> free_space(const QString &folder);

// What a write leaves free on its volume for the system itself (its page file, updates, other programs'
// temporary files), so a launcher filling the disk never takes the machine down with it.
inline constexpr qint64 KEEP_FREE = 256LL * 1024 * 1024;

// DiskSpaceError "Not enough free space to <action>: ..." unless `need` bytes fit in `folder`'s volume with KEEP_FREE
// to spare.
void require_free_space(const QString &folder, qint64 need, const QString &action);

// Keeps a file that is written piece by piece (a download of unknown or untrustworthy size) from filling its
// volume: it stops with DiskSpaceError while KEEP_FREE is still free. The volume is read again only every few
// MiB, and more often as it fills.
class SpaceCheck {
public:
    // `folder` holds the file; `action` completes "Not enough free space to ..." ("download Cinderbrook").
    SpaceCheck(QString folder, QString action);
    // The file is begun (again) with `kept` bytes already in it and `length` more announced (negative: not
    // announced). Checked at once against the announced rest. The texts count the file's own bytes as free,
    // since a download that fails for want of room is removed.
    void begin(qint64 length, qint64 kept = 0);
    // The file is an archive: as much room again must stay free to unpack it. Checked at once, and the texts
    // say `action` from now on.
    void room_to_unpack(QString action);
    // Before `bytes` more are written.
    void writing(qint64 bytes);

private:
    void check(qint64 bytes); // bytes < 0: the announced rest at once

    QString folder_;
    QString action_;
    qint64 length_ = -1;
    qint64 kept_ = 0;
    qint64 written_ = 0;
    qint64 copies_ = 1;    // room taken per byte of the file: 2 while it must also be unpacked
    qint64 allowance_ = 0; // room that may be taken before the volume is read again
};

// Replaces the file's content whole through a sibling temporary, so a failed write (a full disk, a kill)
// leaves the old file as it was. A successful write also removes the temporaries that a killed writer left
// beside this file. FileError naming the file and the system's reason.
void write_atomically(const QString &path, QByteArrayView bytes);

// Folders, waited for as files are above: another program may hold the folder or a file in it for a moment.
// Renames the folder (or file) `from` to `to`, where nothing is yet; a running program's own file may be renamed
// so (Windows lets it be renamed, never replaced). Absent when done, else the system's reason.
[[nodiscard]] std::optional<QString> rename_folder(const QString &from, const QString &to);
// Removes a folder that holds nothing; one that holds something stays. Absent when it is gone (or never was),
// else the system's reason.
[[nodiscard]] std::optional<QString> remove_empty_folder(const QString &path);
// Removes what is at `path`: a folder with everything in it, anything else (a file, a link, never followed) as
// remove_file does. Absent when it is gone, else the reason of the first entry that stayed; all else goes.
[[nodiscard]] std::optional<QString> remove_tree(const QString &path);

namespace detail {
inline constexpr const char *TEMP_INFIX = ".tmp-";
// Whether `name` is one of our temporaries for the file `of` ("library.json.tmp-1a2b3c4d").
bool is_temporary_of(const QString &name, const QString &of);
// Test seams, which the launcher never sets.
// Stands in for another program holding a file open: while the seam answers true for a path, every
// operation above on that path fails as busy. Empty to remove it.
using BusySeam = std::function<bool(const QString &path)>;
void set_busy_seam(BusySeam seam);
// Stands in for the system's free-space reading (a volume the test fills); empty to remove it.
using FreeSpaceSeam = std::function<std::optional<qint64>(const QString &folder)>;
void set_free_space_seam(FreeSpaceSeam seam);
} // namespace detail

} // namespace thornmere::files
