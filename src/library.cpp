#include "library.h"

#include "errors.h"
#include "jsonfile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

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

Json load() {
    std::optional<Json> data;
    try {
        data = json::read_file_or_absent(detail::library_path());
    } catch (const std::exception &) {
        // The state folder cannot be created: nothing is installed as far as we can tell.
    }
    if (!data || !data->is_object())
        return Json::object();
    return std::move(*data);
}

void save(const Json &library) {
    try {
        json::write_file_quietly(detail::library_path(), library);
    } catch (const std::exception &) {
        // Best effort, as for every small state file.
    }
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
    const Json library = load();
    auto it = library.find(json::sstr(slug));
    if (it == library.end() || !it->is_object() || it->empty())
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
    Json library = load();
    library[json::sstr(slug)] = std::move(record); // an existing slug keeps its place
    save(library);
}

void remove_installed(const QString &slug) {
    std::lock_guard lock(library_mutex);
    Json library = load();
    if (library.erase(json::sstr(slug)) > 0)
        save(library);
}

} // namespace thornmere::library
