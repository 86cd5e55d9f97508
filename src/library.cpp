#include "library.h"

#include "errors.h"
#include "jsonfile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <filesystem>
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
// file on disk is the same one (every write replaces it, so its time stamp and size tell).
struct Snapshot {
    QString path;
    std::filesystem::file_time_type stamp;
    std::uintmax_t size = 0;
    std::shared_ptr<const Json> data;
};
std::mutex snapshot_mutex;
Snapshot snapshot;

std::shared_ptr<const Json> load() {
    static const auto empty = std::make_shared<const Json>(Json::object());
    QString path;
    try {
        path = detail::library_path();
    } catch (const std::exception &) {
        // The state folder cannot be created: nothing is installed as far as we can tell.
        return empty;
    }
    const std::filesystem::path file(path.toStdU16String());
    std::error_code stamp_error, size_error;
    const auto stamp = std::filesystem::last_write_time(file, stamp_error);
    const auto size = std::filesystem::file_size(file, size_error);
    const bool known = !stamp_error && !size_error;
    if (known) {
        std::lock_guard lock(snapshot_mutex);
        if (snapshot.data && snapshot.path == path && snapshot.stamp == stamp && snapshot.size == size)
            return snapshot.data;
    }
    std::optional<Json> data = json::read_file_or_absent(path);
    auto result = (data && data->is_object()) ? std::make_shared<const Json>(std::move(*data)) : empty;
    if (known) {
        std::lock_guard lock(snapshot_mutex);
        snapshot = Snapshot{path, stamp, size, result};
    }
    return result;
}

void save(const Json &library) {
    try {
        json::write_file_quietly(detail::library_path(), library);
    } catch (const std::exception &) {
        // Best effort, as for every small state file.
    }
    std::lock_guard lock(snapshot_mutex);
    snapshot = Snapshot{};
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

bool is_plain_component(const QString &name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':'))
            return false;
    }
    return true;
}

} // namespace detail

QString state_dir() {
    // An empty LOCALAPPDATA counts as missing: the state folder must never land in the working folder.
    const QString local = QDir::fromNativeSeparators(qEnvironmentVariable("LOCALAPPDATA"));
    const QString base = local.isEmpty() ? QDir::homePath() + QStringLiteral("/AppData/Local") : local;
    return make_dir(QDir::cleanPath(base + QStringLiteral("/ThornmereLauncher")), QStringLiteral("launcher folder"));
}

QString games_dir() { return make_dir(QDir(state_dir()).filePath(QStringLiteral("games")), QStringLiteral("games folder")); }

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
    Json library = *load();
    library[json::sstr(slug)] = std::move(record); // an existing slug keeps its place
    save(library);
}

void remove_installed(const QString &slug) {
    std::lock_guard lock(library_mutex);
    Json library = *load();
    if (library.erase(json::sstr(slug)) > 0)
        save(library);
}

} // namespace thornmere::library
