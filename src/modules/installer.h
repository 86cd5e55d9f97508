#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace thornmere::installer {

inline const QString OFFICIAL_DOWNLOAD_URL = QStringLiteral("https://www.vintagestory.at/store/");
inline const QString OFFICIAL_ACCOUNT_URL = QStringLiteral("https://account.vintagestory.at/");

// The pack-state file, directly in a Mods folder: the installed pack version and what the last sync left missing.
inline constexpr const char *PACK_STATE_FILE = ".emberhollow-pack.json";

QString default_data_dir();
QString default_mods_dir();
QString default_game_dir();

std::optional<QString> read_installed_pack_version(const std::optional<QString> &mods_dir = std::nullopt);
void write_installed_pack_version(const QString &version, const std::optional<QString> &mods_dir = std::nullopt);

// The pack-state file as a whole. `packVersion` is recorded only by a sync that brought in every mod, so
// launchers that read nothing else keep offering the pack until it is complete; a sync that left mods
// missing records its version and those mods beside it, under keys such readers ignore.
struct PackState {
    std::optional<QString> pack_version;              // packVersion
    std::optional<QString> synced_version;            // lastSyncVersion, only while mods are missing
    std::vector<std::pair<QString, QString>> missing; // lastSyncMissing: (name, reason)
    bool operator==(const PackState &) const = default;
};
// Never fails: a missing or damaged file, or damaged new keys, read as nothing recorded there.
PackState read_pack_state(const std::optional<QString> &mods_dir = std::nullopt);
// After a completed sync: with nothing missing the file is exactly the old three lines; otherwise the earlier
// packVersion stays as it was and the sync is recorded beside it. Never fails.
void record_pack_sync(const QString &version, const std::vector<std::pair<QString, QString>> &missing,
                      const std::optional<QString> &mods_dir = std::nullopt);
std::optional<QString> detect_game_install();
QString ensure_mods_dir(const std::optional<QString> &mods_dir = std::nullopt);
std::optional<QString> backup_existing_mods(const std::optional<QString> &mods_dir = std::nullopt);
void run_installer(const QString &path);

// A Nextcloud public share link made a direct download; anything else trimmed and returned unchanged.
QString nextcloud_direct_url(const std::optional<QString> &url);

// Starts a program with no arguments in its own folder, not waited for; ProcessStartError on failure.
void start_detached_in_own_folder(const QString &program);

namespace detail {
QString appdata();
// Fixed at first use from the environment of that moment.
const std::vector<QString> &game_probe_dirs();
// For tests, which change the environment between cases.
void reset_game_probe_dirs();
} // namespace detail

} // namespace thornmere::installer
