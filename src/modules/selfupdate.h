#pragma once

#include "modules/config.h"
#include "platform/cancel.h"
#include "platform/errors.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

// The launcher's own updates: the file a community publishes about its newest launcher, the packages it
// names, and putting a portable copy's new files in place.
namespace thornmere::selfupdate {

// The update file is damaged or says something it must not.
THORNMERE_ERROR(UpdateFileError, Error);
// A downloaded package is not the one the update file describes.
THORNMERE_ERROR(PackageCheckError, Error);
// The new version could not be put in place, or did not start; the running version stays.
THORNMERE_ERROR(UpdateApplyError, Error);

// Far above any launcher package, far below what fills a player's disk by mistake.
inline constexpr qint64 MAX_PACKAGE_SIZE = 2LL << 30;
inline constexpr qint64 MAX_UPDATE_FILE = 64 * 1024;

struct Package {
    QUrl url; // https, resolved against the update file's own address
    qint64 size = 0;
    QByteArray sha256; // 64 lower-case hex digits
    bool operator==(const Package &) const = default;
};

struct UpdateInfo {
    QString version;
    QString changes;
    std::optional<Package> setup;    // for an installed copy
    std::optional<Package> portable; // for a copy unpacked from the zip
    bool operator==(const UpdateInfo &) const = default;
};

// Reads the update file that came from `source`. UpdateFileError naming the host and what is wrong.
UpdateInfo parse_update_file(const QByteArray &body, const QUrl &source);
// Fetches and reads the file at `url` (https only; redirects followed, never to http).
UpdateInfo fetch_update_file(const QString &url, http::Seconds timeout, CancelFlag cancel = {});
// What the configured update file offers when it names a version newer than `running`; absent when it names
// none, or when no update file is configured.
std::optional<UpdateInfo> newer_version(const QString &running, CancelFlag cancel = {});

// Whether the launcher in `program_dir` was installed by the setup (which leaves its uninstaller beside it),
// rather than unpacked from the zip.
bool is_installed_copy(const QString &program_dir);
// The package for such a copy; UpdateFileError when the file offers none for it.
Package package_for(const UpdateInfo &info, bool installed);
// PackageCheckError unless the file at `path` has the package's size and SHA-256.
void verify_package(const QString &path, const Package &package, CancelFlag cancel = {});

// The argument that marks a start as the first of a version just put in place.
inline constexpr const char *JUST_UPDATED = "--just-updated";

struct Replacement {
    QString program_dir; // the running launcher's folder
    QString exe_name;    // its program file's name there
    // How long the new version has to say it started before the old one comes back.
    std::chrono::milliseconds confirm_within{20000};
    CancelFlag cancel;
};

// Unpacks the portable package beside the running launcher, moves the running version's files aside (into
// the work folder), moves the new ones in and starts the new launcher with JUST_UPDATED. Returns once it said
// it started cleanly; otherwise the old files are put back and UpdateApplyError (or the extraction's error)
// says why. Only the program's own files move: whatever else the folder holds stays where it is.
// `check_program` is given the new program file before anything moves, and may refuse it by raising.
void replace_portable(const QString &zip, const Replacement &replacement,
                      const std::function<void(const QString &new_program)> &check_program = {});

// At every start: a finished update's old files are removed, an update cut short (killed midway, or whose new
// version never confirmed) is undone. A just-updated start leaves that to the next start, since the old
// version may still be running from there. Returns what it did for the log, empty when nothing.
QString settle_on_start(const QString &program_dir, bool just_updated);
// Called by a just-updated launcher once its window is shown: the old one then quits.
void confirm_started(const QString &program_dir);

namespace detail {
inline constexpr const char *WORK_FOLDER = ".thornmere-update";
inline constexpr const char *JOURNAL = "journal.json";
inline constexpr const char *STARTED = "started";
// A test seam: called after each step of moving files, with its number from 1; it may raise to stand in for
// a kill or a failed rename there.
void set_step_seam(std::function<void(int step)> seam);
} // namespace detail

} // namespace thornmere::selfupdate
