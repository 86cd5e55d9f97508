/*
 * Finds out whether a newer launcher exists, checks its package, and swaps a portable copy's files
 * for the new ones. The update file is parsed into packages whose size and hash verify_package
 * later compares with the download. The swap runs in a work folder inside the program folder: a
 * journal goes to disk before the first rename, old files wait under "old", and the newly started
 * process writes a marker to end the wait. Journal and marker are the only state shared between
 * processes, and settle_on_start reads them to choose between undoing a swap and deleting its
 * leftovers.
 */
#include "modules/selfupdate.h"

#include "modules/moddb.h"
#include "platform/archive.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/jsonfile.h"
#include "platform/programs.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QThread>

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

namespace thornmere::selfupdate {

using json::Json;

namespace {

QMutex seam_lock;
// The function-local static is built on first use. Hold seam_lock while touching the returned
// reference.
std::function<void(int)> &step_seam() {
    static std::function<void(int)> seam;
    return seam;
}

// The callback is copied under the lock and called after its release, so it may throw or call
// set_step_seam without deadlocking on the non-recursive mutex.
void step(int number) {
    std::function<void(int)> seam;
    {
        QMutexLocker guard(&seam_lock);
        seam = step_seam();
    }
    if (seam)
        seam(number);
}

QString source_text(const QUrl &source) { return QStringLiteral("The update file from %1").arg(http::host_of(source)); }

// The reason must continue a sentence that starts with the host, as in "The update file from
// example.org names no version". Since this never returns, callers may dereference what they have
// just checked.
[[noreturn]] void refuse(const QUrl &source, const QString &why) {
    throw UpdateFileError(source_text(source) + QLatin1Char(' ') + why);
}

// Checks address, size and hash in that order and throws at the first bad one, so a returned
// Package has all three within their limits.
Package read_package(const Json &value, const char *name, const QUrl &source) {
    const QString which = QStringLiteral("the %1 package").arg(QLatin1String(name));
    if (!value.is_object())
        refuse(source, QStringLiteral("describes %1 with something other than an object").arg(which));
    Package package;

    const auto url = value.find("url");
    if (url == value.end() || !url->is_string() || url->get<std::string>().empty())
        refuse(source, QStringLiteral("gives %1 no address").arg(which));
    const QUrl relative(json::qstr(url->get<std::string>()), QUrl::StrictMode);
    package.url = source.resolved(relative);
    if (!relative.isValid() || !package.url.isValid() || package.url.host().isEmpty() ||
        package.url.scheme() != QLatin1String("https"))
        refuse(source, QStringLiteral("gives %1 an address that is not https: %2")
                           .arg(which, json::quoted(json::qstr(url->get<std::string>()))));

    const auto size = value.find("size");
    if (size == value.end() || !size->is_number_integer())
        refuse(source, QStringLiteral("gives %1 no size in whole bytes").arg(which));
    // The JSON parser stores a negative integer as signed, so -5 fails the first test and is never
    // read as a huge unsigned number. Accepted sizes run from 1 to 2147483648 bytes, which makes
    // the later cast to qint64 lossless.
    const bool positive = size->is_number_unsigned() && size->get<std::uint64_t>() > 0;
    if (!positive || size->get<std::uint64_t>() > std::uint64_t(MAX_PACKAGE_SIZE))
        refuse(source, QStringLiteral("gives %1 a size of %2 bytes, outside 1 byte to %3")
                           .arg(which, json::to_text(*size), files::size_text(MAX_PACKAGE_SIZE)));
    package.size = qint64(size->get<std::uint64_t>());

    const auto sha = value.find("sha256");
    // Lower-cased because verify_package compares it with the output of toHex(), which is lower
    // case. A missing or non-text value becomes an empty digest and fails the length test.
    const QByteArray digest = sha != value.end() && sha->is_string()
                                  ? QByteArray::fromStdString(sha->get<std::string>()).toLower()
                                  : QByteArray();
    const bool hex = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (!hex)
        refuse(source, QStringLiteral("gives %1 no SHA-256 of 64 hex digits").arg(which));
    package.sha256 = digest;
    return package;
}

QString work_dir(const QString &program_dir) { return QDir(program_dir).filePath(QLatin1String(detail::WORK_FOLDER)); }

// QFileInfo::exists() follows links and is false for a dangling one. Such a link still occupies
// the name and would block a rename, so it counts as present.
bool exists(const QString &path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// One of the program folder's names, and on which side of the update it exists.
struct Entry {
    QString name;
    // Taken before any file moves; roll_back relies on it to know that a copy may be waiting in
    // "old".
    bool old_there = false;
    // replace_portable sets this for each entry it records; roll_back reads it only where
    // old_there is false.
    bool new_there = false;
};

// Writes a form such as {"entries": [{"name": "a.dll", "old": true, "new": true}]}. read_journal
// expects exactly these keys and types, so change both together.
void write_journal(const QString &work, const std::vector<Entry> &entries) {
    Json list = Json::array();
    for (const Entry &entry : entries)
        list.push_back(Json{{"name", json::sstr(entry.name)}, {"old", entry.old_there}, {"new", entry.new_there}});
    json::write_file(QDir(work).filePath(QLatin1String(detail::JOURNAL)), Json{{"entries", list}});
}

// One malformed entry rejects the whole journal, since a partial list would lead to a partial
// rollback that looks complete. Absent and damaged journals both give nullopt; settle_on_start
// tells them apart by looking for the file itself.
std::optional<std::vector<Entry>> read_journal(const QString &work) {
    const auto data = json::read_file_or_absent(QDir(work).filePath(QLatin1String(detail::JOURNAL)));
    if (!data || !data->is_object() || !data->contains("entries") || !(*data)["entries"].is_array())
        return std::nullopt;
    std::vector<Entry> entries;
    for (const Json &item : (*data)["entries"]) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string() || !item.contains("old") ||
            !item["old"].is_boolean() || !item.contains("new") || !item["new"].is_boolean())
            return std::nullopt;
        const QString name = json::qstr(item["name"].get<std::string>());
        // Only plain names of the program folder: a damaged journal must never move anything else.
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
            name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
            name == QLatin1String(detail::WORK_FOLDER))
            return std::nullopt;
        entries.push_back({name, item["old"].get<bool>(), item["new"].get<bool>()});
    }
    return entries;
}

// Puts the old version's files back as the journal lists them, from wherever a cut-short update left them.
// The new version's files go into the work folder's "failed" part, renamed rather than deleted, since a new
// launcher that still runs cannot have its program file deleted. Absent when all is back, else why not.
std::optional<QString> roll_back(const QString &program_dir, const std::vector<Entry> &entries) {
    const QDir program(program_dir);
    const QDir work(work_dir(program_dir));
    const QString old_dir = work.filePath(QStringLiteral("old"));
    const QString failed_dir = work.filePath(QStringLiteral("failed"));
    std::optional<QString> first_failure;
    // Works from what is on disk, so it can run after a stop at any point and can be repeated. For
    // an entry with old_there: if only the program folder has the name, nothing was moved and it
    // stays; if only "old" has it, it is renamed back; if both do, the new file goes to "failed"
    // first. One entry's failure does not stop the others, and the first is reported.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const QString here = program.filePath(it->name);
        const QString kept = QDir(old_dir).filePath(it->name);
        // The name in the program folder is the new version's once the old one is aside, or when only the new
        // version has it.
        const bool new_in_place = exists(here) && (it->old_there ? exists(kept) : it->new_there);
        // If the new file cannot be moved out, its name is still taken, so the old one stays in
        // "old" for a later try.
        if (new_in_place) {
            QDir().mkpath(failed_dir);
            if (auto failed = files::rename_folder(here, QDir(failed_dir).filePath(it->name))) {
                first_failure = first_failure.value_or(QStringLiteral("%1 (%2)").arg(here, *failed));
                continue;
            }
        }
        if (it->old_there && exists(kept) && !exists(here))
            if (auto failed = files::rename_folder(kept, here))
                first_failure = first_failure.value_or(QStringLiteral("%1 (%2)").arg(here, *failed));
    }
    // Any failure keeps the journal and the work folder for the next start. After success the
    // journal goes before the rest, so if removing the tree stops halfway, a later start sees
    // plain leftovers instead of another rollback.
    if (first_failure)
        return first_failure;
    (void)files::remove_file(work.filePath(QLatin1String(detail::JOURNAL)));
    // What cannot go now (a new launcher that still runs) goes at a later start.
    (void)files::remove_tree(work.path());
    return std::nullopt;
}

// Always throws, whether or not the rollback succeeds; callers rely on control not coming back.
[[noreturn]] void fail_back(const QString &program_dir, const std::vector<Entry> &entries, const QString &why) {
    if (const auto stuck = roll_back(program_dir, entries))
        throw UpdateApplyError(why + QStringLiteral("; and the running version's files could not all be put back: ") +
                               *stuck + QStringLiteral(". The launcher puts them back at its next start."));
    throw UpdateApplyError(why + QStringLiteral("; the running version stays."));
}

} // namespace

namespace detail {
void set_step_seam(std::function<void(int step)> seam) {
    QMutexLocker guard(&seam_lock);
    step_seam() = std::move(seam);
}
} // namespace detail

UpdateInfo parse_update_file(const QByteArray &body, const QUrl &source) {
    const Json data = json::parse_strict(body, source_text(source));
    if (!data.is_object())
        refuse(source, QStringLiteral("is not a JSON object"));
    UpdateInfo info;

    const auto version = data.find("version");
    if (version == data.end() || !version->is_string())
        refuse(source, QStringLiteral("names no version"));
    info.version = json::qstr(version->get<std::string>());
    // The length is checked first, and the message quotes at most 64 characters, so an overlong
    // version cannot flood it.
    if (info.version.size() > 64 || moddb::parse_version(info.version) == moddb::VersionKey::unparseable())
        refuse(source, QStringLiteral("names a version that is none: %1").arg(json::quoted(info.version.left(64))));

    if (const auto changes = data.find("changes"); changes != data.end()) {
        if (!changes->is_string())
            refuse(source, QStringLiteral("gives what changed as something other than text"));
        info.changes = json::qstr(changes->get<std::string>()).trimmed();
    }

    const auto packages = data.find("packages");
    if (packages == data.end() || !packages->is_object())
        refuse(source, QStringLiteral("lists no packages"));
    if (const auto setup = packages->find("setup"); setup != packages->end())
        info.setup = read_package(*setup, "setup", source);
    if (const auto portable = packages->find("portable"); portable != packages->end())
        info.portable = read_package(*portable, "portable", source);
    // Either package may be missing, but not both. package_for raises later if the kind this copy
    // needs is the missing one.
    if (!info.setup && !info.portable)
        refuse(source, QStringLiteral("lists neither a setup nor a portable package"));
    return info;
}

UpdateInfo fetch_update_file(const QString &url, http::Seconds timeout, CancelFlag cancel) {
    const QUrl address(url, QUrl::StrictMode);
    if (!address.isValid() || address.scheme() != QLatin1String("https") || address.host().isEmpty())
        throw http::InsecureUrlError(
            QStringLiteral("The launcher's update file must be fetched over https, not from %1")
                .arg(json::quoted(url)));
    http::Request req;
    req.url = address;
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    req.follow_redirects = true;
    req.cancel = std::move(cancel);
    req.refused_past = MAX_UPDATE_FILE;
    const http::Response response = http::get(req, MAX_UPDATE_FILE);
    // Relative package addresses resolve against the address asked for, not the one a redirect led
    // to.
    return parse_update_file(response.body, address);
}

std::optional<UpdateInfo> newer_version(const QString &running, CancelFlag cancel) {
    const QString url = config::settings().update_url;
    if (url.isEmpty())
        return std::nullopt;
    UpdateInfo info = fetch_update_file(url, config::timeouts().update_check, std::move(cancel));
    // An equal version compares as 0 and is not offered, so a launcher does not update to itself;
    // an older one is dropped too.
    if (moddb::compare_versions(info.version, running) <= 0)
        return std::nullopt;
    return info;
}

bool is_installed_copy(const QString &program_dir) {
    return QFileInfo(QDir(program_dir).filePath(QStringLiteral("Uninstall.exe"))).isFile();
}

Package package_for(const UpdateInfo &info, bool installed) {
    const std::optional<Package> &package = installed ? info.setup : info.portable;
    if (!package)
        throw UpdateFileError(QStringLiteral("Launcher %1 comes with no %2 package, which this copy needs")
                                  .arg(info.version, installed ? QStringLiteral("setup") : QStringLiteral("portable")));
    return *package;
}

// The size comparison comes first because it settles most mismatches without reading the file. The
// hash then takes 1 MiB at a time, so memory use stays flat for a package of up to 2 GiB, and a
// cancel is noticed between pieces.
void verify_package(const QString &path, const Package &package, CancelFlag cancel) {
    const QString name = package.url.fileName().isEmpty() ? QFileInfo(path).fileName() : package.url.fileName();
    QFile file(path);
    if (const auto reason = files::open_for_reading(file))
        throw FileError(QStringLiteral("Cannot read %1: %2").arg(path, *reason));
    if (file.size() != package.size)
        throw PackageCheckError(QStringLiteral("The download %1 is %2 bytes where the update file says %3; it is not "
                                               "the published package")
                                    .arg(name)
                                    .arg(file.size())
                                    .arg(package.size));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (;;) {
        if (cancel && cancel->load())
            throw Cancelled(QStringLiteral("The update was cancelled"));
        const qint64 got = file.read(piece.data(), piece.size());
        // A read error is negative and the end of the file is 0. Treating both as the end would
        // report a disk fault as a hash mismatch.
        if (got < 0)
            throw FileError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
        if (got == 0)
            break;
        hash.addData(QByteArrayView(piece.constData(), got));
    }
    if (hash.result().toHex() != package.sha256)
        throw PackageCheckError(QStringLiteral("The download %1 does not match the SHA-256 the update file gives "
                                               "for it; it was damaged or replaced on the way")
                                    .arg(name));
}

// Everything that can refuse the package comes before the first move, when deleting the work
// folder is a complete undo. Once moves begin, each handled failure must go through fail_back,
// because the work folder then holds the running version's files.
void replace_portable(const QString &zip, const Replacement &r,
                      const std::function<void(const QString &new_program)> &check_program) {
    const QDir program(r.program_dir);
    const QString work = work_dir(r.program_dir);
    // A previous update's leftovers are settled first: undone when cut short, removed when finished.
    if (const QString settled = settle_on_start(r.program_dir, false);
        QFileInfo::exists(QDir(work).filePath(QLatin1String(detail::JOURNAL))))
        throw UpdateApplyError(QStringLiteral("An earlier update is unfinished: %1").arg(settled));
    // Leftovers must go before a new attempt: an old "started" marker would end the wait below at
    // once, and stale files in "old" would pass for this update's kept ones.
    if (exists(work))
        if (auto failed = files::remove_tree(work))
            throw UpdateApplyError(
                QStringLiteral("A previous update's files in %1 cannot be removed: %2").arg(work, *failed));
    // Unpacking inside the program folder lets the files later move by rename instead of a slow
    // copy that could stop halfway.
    const QString staging = QDir(work).filePath(QStringLiteral("staging"));
    if (!QDir().mkpath(staging))
        throw UpdateApplyError(QStringLiteral("Cannot create %1 beside the launcher").arg(staging));

    // The cancel flag is used for unpacking only; later steps run to success or rollback. Errors
    // here leave with their own type once the work folder is removed.
    try {
        archive::extract_zip(zip, staging, {QStringLiteral("the launcher update"), r.cancel});
    } catch (...) {
        (void)files::remove_tree(work);
        throw;
    }
    // The zip holds one folder with the program's files; a zip of the files alone is taken as well.
    QString root = staging;
    const QStringList top = QDir(staging).entryList(files::EVERY_ENTRY);
    // A zip holding just "app/" makes staging/app the root. Two or more entries, or a single file,
    // leave staging itself as the root.
    if (top.size() == 1 && QFileInfo(QDir(staging).filePath(top.front())).isDir())
        root = QDir(staging).filePath(top.front());
    const QString new_program = QDir(root).filePath(r.exe_name);
    // Call this only before files move, since it deletes the work folder. It always throws, so the
    // code after a call may assume the check passed.
    auto refuse_package = [&](const QString &why) {
        (void)files::remove_tree(work);
        throw UpdateApplyError(QStringLiteral("The downloaded launcher %1; the running version stays.").arg(why));
    };
    if (!QFileInfo(new_program).isFile())
        refuse_package(QStringLiteral("holds no %1").arg(r.exe_name));
    if (const auto why = programs::why_not_a_program(new_program))
        refuse_package(QStringLiteral("holds a %1 that %2").arg(r.exe_name, *why));
    if (check_program) {
        try {
            check_program(new_program);
        } catch (...) {
            (void)files::remove_tree(work);
            throw;
        }
    }

    std::vector<Entry> entries;
    const QStringList names = QDir(root).entryList(files::EVERY_ENTRY);
    for (const QString &name : names) {
        // Compared without regard to case because on Windows such a name would be the work folder
        // itself, and the swap would try to move that folder into itself.
        if (name.compare(QLatin1String(detail::WORK_FOLDER), Qt::CaseInsensitive) == 0)
            refuse_package(QStringLiteral("holds a file named %1").arg(name));
        entries.push_back({name, exists(program.filePath(name)), true});
    }
    // Old files outside the new package stay, as anything else in the folder does: only names the new version
    // brings are taken as the program's.
    try {
        // The journal must be on disk before the first rename, so that a kill at any later point
        // leaves a record to undo from. If writing fails, nothing has moved and the package can
        // simply be dropped.
        write_journal(work, entries);
    } catch (const std::exception &e) {
        refuse_package(QStringLiteral("cannot be put in place: %1").arg(error_message(e)));
    }

    const QString old_dir = QDir(work).filePath(QStringLiteral("old"));
    QDir().mkpath(old_dir);
    // Each entry takes two numbers, even when it has no old file to move: entry k uses 2k-1 after
    // the move aside and 2k after the move in, so three entries run from 1 to 6.
    int number = 0;
    try {
        for (const Entry &entry : entries) {
            const QString here = program.filePath(entry.name);
            if (entry.old_there)
                if (auto failed = files::rename_folder(here, QDir(old_dir).filePath(entry.name)))
                    throw UpdateApplyError(QStringLiteral("Cannot move %1 aside: %2").arg(here, *failed));
            step(++number);
            if (auto failed = files::rename_folder(QDir(root).filePath(entry.name), here))
                throw UpdateApplyError(QStringLiteral("Cannot move the new %1 in: %2").arg(entry.name, *failed));
            step(++number);
        }
    } catch (const std::exception &e) {
        // This throws, so a half-moved set of files is never started.
        fail_back(r.program_dir, entries, error_message(e));
    }
    (void)files::remove_tree(staging);

    programs::Watched started;
    if (auto failed = programs::start_watched(program.filePath(r.exe_name), {QLatin1String(JUST_UPDATED)},
                                              r.program_dir, started))
        fail_back(r.program_dir, entries, QStringLiteral("The new launcher did not start: %1").arg(*failed));
    // The new process writes this through confirm_started; it is the only sign of success accepted
    // here. A process that merely runs does not count.
    const QString marker = QDir(work).filePath(QLatin1String(detail::STARTED));
    // The steady clock keeps a change of the system time from cutting the wait short or stretching
    // it.
    const auto deadline = std::chrono::steady_clock::now() + r.confirm_within;
    for (;;) {
        if (QFileInfo::exists(marker))
            return;
        // The marker is looked for again because the process may have written it and ended between
        // the check above and this one.
        if (!started.running()) {
            if (QFileInfo::exists(marker))
                return;
            fail_back(r.program_dir, entries, QStringLiteral("The new launcher ended before its window was shown"));
        }
        // The process is ended before the rollback, which has to rename files it may hold open.
        if (std::chrono::steady_clock::now() >= deadline) {
            // A new version that hangs must not come to life later over the old files.
            started.end(std::chrono::seconds(5));
            fail_back(r.program_dir, entries,
                      QStringLiteral("The new launcher did not show its window within %1 s")
                          .arg(std::chrono::duration_cast<std::chrono::seconds>(r.confirm_within).count()));
        }
        QThread::msleep(50);
    }
}

// Checks run from the most finished state to the least: confirmed, journalled, damaged journal,
// then unpacked only.
QString settle_on_start(const QString &program_dir, bool just_updated) {
    const QString work = work_dir(program_dir);
    // A just-updated start must leave the folder alone: the launcher that started it is still
    // waiting for the marker there and may yet need the journal to roll back.
    if (just_updated || !exists(work))
        return {};
    // Must come before the journal is read. A confirmed update still has its journal, so the other
    // order would put the old version back over a working new one.
    if (QFileInfo::exists(QDir(work).filePath(QLatin1String(detail::STARTED)))) {
        if (auto failed = files::remove_tree(work))
            return QStringLiteral("The previous version's files in %1 stay for now: %2").arg(work, *failed);
        return QStringLiteral("Removed the previous version's files");
    }
    if (const auto entries = read_journal(work)) {
        if (auto stuck = roll_back(program_dir, *entries))
            return QStringLiteral("An unfinished update could not be undone yet: %1").arg(*stuck);
        return QStringLiteral("Undid an unfinished update");
    }
    // The work folder may hold the only copies of the old files, so an unreadable journal means
    // nothing is deleted. With no journal at all, no moves are waiting to be undone and the folder
    // can go.
    if (QFileInfo::exists(QDir(work).filePath(QLatin1String(detail::JOURNAL))))
        return QStringLiteral("An unfinished update's journal in %1 is damaged; its files stay as they are").arg(work);
    (void)files::remove_tree(work);
    return QStringLiteral("Removed an unfinished update's unpacked files");
}

// Without a journal there is no swap to confirm, so starting by hand with the just-updated
// argument leaves no marker behind. Calling this before the window is up would give away the
// chance to roll back.
void confirm_started(const QString &program_dir) {
    const QDir work(work_dir(program_dir));
    if (QFileInfo::exists(work.filePath(QLatin1String(detail::JOURNAL))))
        files::write_atomically(work.filePath(QLatin1String(detail::STARTED)), "started");
}

} // namespace thornmere::selfupdate
