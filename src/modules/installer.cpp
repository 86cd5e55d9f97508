/*
 * Locates the game's folders, records which modpack version the mods folder holds, moves existing
 * mods aside and starts programs. The functions that take an optional mods folder fall back to the
 * default one under APPDATA. The pack's state file is shared by its readers and writers: a
 * complete sync leaves only packVersion in it, an incomplete one adds the attempted version and
 * the missing mods. The list of places to look for the game is built once and kept behind a mutex.
 */
#include "modules/installer.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/jsonfile.h"
#include "platform/programs.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <mutex>
#include <system_error>

namespace thornmere::installer {

namespace {

// Paths are built with "/" so the same code serves Windows; an empty base stays relative on purpose.
QString join(const QString &base, const QString &name) {
    // Without this an empty base would turn "Mods" into "/Mods", a path from the root.
    if (base.isEmpty())
        return name;
    return QDir::cleanPath(base + QLatin1Char('/') + name);
}

// A variable that is set but empty gives an empty text, not an absent one. appdata() passes it on,
// and join then yields a relative path; game_probe_dirs skips it.
std::optional<QString> env_folder(const char *name) {
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    return QDir::fromNativeSeparators(qEnvironmentVariable(name));
}

QString mods_or_default(const std::optional<QString> &mods_dir) { return mods_dir.value_or(default_mods_dir()); }

QString os_reason(const std::error_code &ec) { return QString::fromLocal8Bit(ec.message()); }

std::mutex probe_mutex;
std::optional<std::vector<QString>> probe_dirs;

} // namespace

namespace detail {

QString appdata() {
    if (auto set = env_folder("APPDATA"))
        return *set;
    return join(QDir::homePath(), QStringLiteral("AppData/Roaming"));
}

// The order is the search order of detect_game_install, which takes the first hit. The environment
// is read on the first call only; later changes show after reset_game_probe_dirs. The returned
// reference outlives the lock, so a reset must not run while a caller is still using the list.
const std::vector<QString> &game_probe_dirs() {
    std::lock_guard lock(probe_mutex);
    if (!probe_dirs) {
        std::vector<QString> dirs{default_game_dir()};
        for (const char *var : {"LOCALAPPDATA", "ProgramFiles"}) {
            const auto base = env_folder(var);
            if (base && !base->isEmpty())
                dirs.push_back(join(*base, QStringLiteral("Vintagestory")));
        }
        probe_dirs = std::move(dirs);
    }
    return *probe_dirs;
}

void reset_game_probe_dirs() {
    std::lock_guard lock(probe_mutex);
    probe_dirs.reset();
}

} // namespace detail

QString default_data_dir() { return join(detail::appdata(), QStringLiteral("VintagestoryData")); }
QString default_mods_dir() { return join(default_data_dir(), QStringLiteral("Mods")); }
QString default_game_dir() { return join(detail::appdata(), QStringLiteral("Vintagestory")); }

// Unlike read_pack_state, this lets an error from reading the file reach the caller.
std::optional<QString> read_installed_pack_version(const std::optional<QString> &mods_dir) {
    const auto data = json::read_file_or_absent(join(mods_or_default(mods_dir), QLatin1String(PACK_STATE_FILE)));
    if (!data || !json::is_present(*data, "packVersion"))
        return std::nullopt;
    return json::to_text((*data)["packVersion"]);
}

// Writes a fresh object instead of editing the old one, so the lastSync entries of an earlier
// incomplete sync disappear. If the folder cannot be made, nothing is recorded and no error is
// raised.
void write_installed_pack_version(const QString &version, const std::optional<QString> &mods_dir) {
    const QString dir = mods_or_default(mods_dir);
    if (!QDir().mkpath(dir))
        return;
    json::Json state = json::Json::object();
    state["packVersion"] = json::sstr(version);
    json::write_file_quietly(join(dir, QLatin1String(PACK_STATE_FILE)), state);
}

// packVersion stands by itself, but the lastSync entries count only as a whole. If the third of
// three missing mods has no reason, synced_version and missing both stay unset while pack_version
// is still returned.
PackState read_pack_state(const std::optional<QString> &mods_dir) {
    PackState state;
    std::optional<json::Json> data;
    try {
        data = json::read_file_or_absent(join(mods_or_default(mods_dir), QLatin1String(PACK_STATE_FILE)));
    } catch (const std::exception &) {
        return state;
    }
    if (!data || !data->is_object())
        return state;
    if (json::is_present(*data, "packVersion"))
        state.pack_version = json::to_text((*data)["packVersion"]);
    const auto synced = data->find("lastSyncVersion");
    const auto missing = data->find("lastSyncMissing");
    if (synced == data->end() || !synced->is_string() || synced->get_ref<const std::string &>().empty() ||
        missing == data->end() || !missing->is_array() || missing->empty())
        return state;
    // Filled apart from state, so that a bad entry halfway leaves no partial list in the result.
    std::vector<std::pair<QString, QString>> mods;
    for (const json::Json &mod : *missing) {
        const auto name = mod.is_object() ? mod.find("name") : mod.end();
        const auto reason = mod.is_object() ? mod.find("reason") : mod.end();
        if (!mod.is_object() || name == mod.end() || !name->is_string() || reason == mod.end() || !reason->is_string())
            return state;
        mods.emplace_back(json::qstr(name->get<std::string>()), json::qstr(reason->get<std::string>()));
    }
    state.synced_version = json::qstr(synced->get<std::string>());
    state.missing = std::move(mods);
    return state;
}

// An incomplete sync must not pass for an installed version, so packVersion keeps its earlier
// value. With "1.2" recorded and "1.3" synced with one mod missing, the file holds packVersion
// "1.2", lastSyncVersion "1.3" and one lastSyncMissing entry; with none missing it holds
// packVersion "1.3" alone.
void record_pack_sync(const QString &version, const std::vector<std::pair<QString, QString>> &missing,
                      const std::optional<QString> &mods_dir) {
    if (missing.empty()) {
        write_installed_pack_version(version, mods_dir);
        return;
    }
    const QString dir = mods_or_default(mods_dir);
    if (!QDir().mkpath(dir))
        return;
    const QString path = join(dir, QLatin1String(PACK_STATE_FILE));
    json::Json state = json::Json::object();
    try {
        // The earlier value exactly as it was, whatever its JSON type: older readers go on seeing it.
        if (const auto earlier = json::read_file_or_absent(path);
            earlier && earlier->is_object() && earlier->contains("packVersion"))
            state["packVersion"] = (*earlier)["packVersion"];
    } catch (const std::exception &) {
        // A damaged file recorded nothing readable; the new record stands alone.
    }
    state["lastSyncVersion"] = json::sstr(version);
    json::Json mods = json::Json::array();
    for (const auto &[name, reason] : missing)
        mods.push_back(json::Json{{"name", json::sstr(name)}, {"reason", json::sstr(reason)}});
    state["lastSyncMissing"] = std::move(mods);
    json::write_file_quietly(path, state);
}

std::optional<QString> detect_game_install() {
    for (const QString &dir : detail::game_probe_dirs()) {
        const QString exe = join(dir, QStringLiteral("Vintagestory.exe"));
        if (QFileInfo::exists(exe))
            return exe;
    }
    return std::nullopt;
}

QString ensure_mods_dir(const std::optional<QString> &mods_dir) {
    const QString dir = mods_or_default(mods_dir);
    if (!QDir().mkpath(dir) || !QFileInfo(dir).isDir())
        throw FileError(QStringLiteral("Cannot create the mods folder %1").arg(QDir::toNativeSeparators(dir)));
    return dir;
}

// Returns the backup's path, or nothing when the folder is absent or empty. After a successful
// move an empty mods folder stands in the old place.
std::optional<QString> backup_existing_mods(const std::optional<QString> &mods_dir) {
    const QString dir = mods_or_default(mods_dir);
    const QString shown = QDir::toNativeSeparators(dir);
    if (!QFileInfo(dir).isDir())
        return std::nullopt;

    // Listed through Qt (see files::EVERY_ENTRY); the listing is closed before the move, which Windows refuses
    // while one is open.
    if (!QFileInfo(dir).isReadable())
        throw FileError(QStringLiteral("Cannot list the mods folder %1: %2")
                            .arg(shown, os_reason(std::make_error_code(std::errc::permission_denied))));
    if (files::is_empty_folder(dir))
        return std::nullopt;

    // The backup goes beside the mods folder, not inside it, so the whole folder can be moved by a
    // rename.
    const QString parent = QFileInfo(dir).absolutePath();
    const QString stem =
        QStringLiteral("Mods.backup-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // Two backups within one second get "-2", "-3", ...: a backup never replaces or joins another one.
    for (int n = 1;; ++n) {
        const QString backup = join(parent, n == 1 ? stem : QStringLiteral("%1-%2").arg(stem).arg(n));
        if (QFileInfo::exists(backup))
            continue;
        if (const auto reason = files::rename_folder(dir, backup)) {
            if (QFileInfo::exists(backup))
                continue; // taken by someone else between the test and the move
            throw FileError(QStringLiteral("Cannot move the mods folder %1 to %2: %3")
                                .arg(shown, QDir::toNativeSeparators(backup), *reason));
        }
        // The move is already done at this point: if this fails, the mods remain in the backup
        // folder.
        if (!QDir().mkpath(dir))
            throw FileError(QStringLiteral("Cannot create the mods folder %1 again after backing it up").arg(shown));
        return backup;
    }
}

void run_installer(const QString &path) { start_detached_in_own_folder(path); }

void start_detached_in_own_folder(const QString &program) {
    const QFileInfo info(program);
    const QString shown = QDir::toNativeSeparators(info.absoluteFilePath());
    // The start is tried first and the file examined only after a failure, to replace the system's
    // reason with a plainer one. The program's own folder becomes its working folder.
    if (auto reason = programs::start_detached(info.absoluteFilePath(), info.absolutePath())) {
        if (!info.exists())
            reason = QStringLiteral("the file does not exist");
        else if (info.isDir())
            reason = QStringLiteral("it is a folder, not a program");
        throw ProcessStartError(QStringLiteral("Cannot start %1: %2").arg(shown, *reason));
    }
}

// Makes a share link point at the file itself: "host/s/abc/" becomes "host/s/abc/download". Text
// without "/s/" comes back merely trimmed, and an absent link gives an empty text.
QString nextcloud_direct_url(const std::optional<QString> &url) {
    const QString trimmed = url.value_or(QString()).trimmed();
    QString stripped = trimmed;
    while (stripped.endsWith(QLatin1Char('/')))
        stripped.chop(1);
    // The test uses the text without trailing slashes, so "host/s/abc/download/" is recognised as
    // direct and gets no second "/download"; it is returned with its slash.
    if (trimmed.contains(QLatin1String("/s/")) && !stripped.endsWith(QLatin1String("/download")))
        return stripped + QStringLiteral("/download");
    return trimmed;
}

} // namespace thornmere::installer
