#include "modules/library.h"

#include "platform/errors.h"
#include "platform/filenames.h"
#include "platform/files.h"
#include "platform/jsonfile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <memory>
#include <mutex>

namespace thornmere::library {

namespace {

using json::Json;

// Every change is a read-modify-write of the whole file; two installs finishing together must both stay.
std::mutex library_mutex;

QString make_dir(const QString &path, const QString &what) {
    if (!QDir().mkpath(path) || !QFileInfo(path).isDir())
        throw FileError(QStringLiteral("Cannot create the %1 %2").arg(what, QDir::toNativeSeparators(path)));
    return path;
}

// Card refreshes ask for one record at a time, hundreds per pass; the parsed file is kept for as long as the
// file on disk is the same one. Our own writes bump a counter, so even a rewrite of the same size within the
// time stamp's resolution is seen; another program's rewrite shows in the size or the time stamp.
struct Snapshot {
    QString path;
    std::uint64_t generation = 0;
    files::Stamp stamp;
    std::shared_ptr<const Json> data;
};
std::mutex snapshot_mutex;
Snapshot snapshot;
std::atomic<std::uint64_t> writes{0};

const std::shared_ptr<const Json> &empty_library() {
    static const auto empty = std::make_shared<const Json>(Json::object());
    return empty;
}

std::shared_ptr<const Json> load() {
    QString path;
    try {
        path = detail::library_path();
    } catch (const std::exception &) {
        // The state folder cannot be created: nothing is installed as far as we can tell.
        return empty_library();
    }
    // Taken before the file is looked at: a write that lands meanwhile makes this snapshot stale at once.
    const std::uint64_t generation = writes.load();
    const std::optional<files::Stamp> stamp = files::stamp_of(path);
    if (stamp) {
        std::lock_guard lock(snapshot_mutex);
        if (snapshot.data && snapshot.path == path && snapshot.generation == generation && snapshot.stamp == *stamp)
            return snapshot.data;
    }
    std::shared_ptr<const Json> result = empty_library();
    bool readable = true;
    try {
        Json data = json::read_file(path);
        if (data.is_object())
            result = std::make_shared<const Json>(std::move(data));
    } catch (const JsonError &) {
        // Damaged: counts as empty, and stays so until the file changes.
    } catch (const FileError &) {
        // Unreadable for now (held open, or gone meanwhile): asked again next time.
        readable = false;
    }
    if (stamp && readable) {
        std::lock_guard lock(snapshot_mutex);
        snapshot = Snapshot{path, generation, *stamp, result};
    }
    return result;
}

// The library a change starts from. A missing or damaged file gives an empty one, but a file that is there
// and cannot be read must not be written over with the change alone.
Json load_for_change(const QString &path) {
    try {
        Json data = json::read_file(path);
        return data.is_object() ? data : Json::object();
    } catch (const JsonError &) {
        return Json::object();
    } catch (const FileError &) {
        if (QFileInfo::exists(path))
            throw;
        return Json::object();
    }
}

void save(const QString &path, const Json &library) {
    struct Bump {
        ~Bump() { ++writes; } // also after a failed write, which may have replaced the file all the same
    } bump;
    json::write_file(path, library);
}

std::optional<QString> text_member(const Json &record, const char *key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string())
        return std::nullopt;
    return json::qstr(it->get<std::string>());
}

} // namespace

namespace detail {

QString library_path() { return QDir(state_dir()).filePath(QLatin1String(LIBRARY_FILE)); }

bool is_plain_component(const QString &name) { return filenames::is_plain_name(name); }

} // namespace detail

QString state_dir() {
    // An empty LOCALAPPDATA counts as missing: the state folder must never land in the working folder.
    const QString local = QDir::fromNativeSeparators(qEnvironmentVariable("LOCALAPPDATA"));
    const QString base = local.isEmpty() ? QDir::homePath() + QStringLiteral("/AppData/Local") : local;
    return make_dir(QDir::cleanPath(base + QStringLiteral("/ThornmereLauncher")), QStringLiteral("launcher folder"));
}

QString games_dir() {
    return make_dir(QDir(state_dir()).filePath(QStringLiteral("games")), QStringLiteral("games folder"));
}

QString game_dir(const QString &slug) {
    if (!detail::is_plain_component(slug))
        throw ValueError(QStringLiteral("The game %1 cannot be installed: its name is not usable as a folder name")
                             .arg(json::quoted(slug)));
    return make_dir(QDir(games_dir()).filePath(slug), QStringLiteral("game folder"));
}

std::optional<InstallRecord> get_installed(const QString &slug) {
    const auto library = load();
    auto it = library->find(json::sstr(slug));
    if (it == library->end() || !it->is_object() || it->empty())
        return std::nullopt;
    InstallRecord record;
    record.version = text_member(*it, "version").value_or(QString());
    record.exe = text_member(*it, "exe");
    record.installed_at = text_member(*it, "installedAt").value_or(QString());
    if (record.exe && !record.exe->isEmpty() && !QFileInfo::exists(*record.exe))
        return std::nullopt;
    return record;
}

void set_installed(const QString &slug, const QString &version, const std::optional<QString> &exe) {
    Json record = Json::object();
    record["version"] = json::sstr(version);
    record["exe"] = exe ? Json(json::sstr(*exe)) : Json(nullptr);
    record["installedAt"] = json::sstr(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")));

    std::lock_guard lock(library_mutex);
    const QString path = detail::library_path();
    Json library = load_for_change(path);
    library[json::sstr(slug)] = std::move(record); // an existing slug keeps its place
    save(path, library);
}

void remove_installed(const QString &slug) {
    std::lock_guard lock(library_mutex);
    const QString path = detail::library_path();
    Json library = load_for_change(path);
    if (library.erase(json::sstr(slug)) > 0)
        save(path, library);
}

} // namespace thornmere::library
