#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace thornmere::installer {

inline const QString OFFICIAL_DOWNLOAD_URL = QStringLiteral("https://www.vintagestory.at/store/");
inline const QString OFFICIAL_ACCOUNT_URL = QStringLiteral("https://account.vintagestory.at/");

QString default_data_dir();
QString default_mods_dir();
QString default_game_dir();

std::optional<QString> read_installed_pack_version(const std::optional<QString> &mods_dir = std::nullopt);
void write_installed_pack_version(const QString &version, const std::optional<QString> &mods_dir = std::nullopt);
std::optional<QString> detect_game_install();
QString ensure_mods_dir(const std::optional<QString> &mods_dir = std::nullopt);
std::optional<QString> backup_existing_mods(const std::optional<QString> &mods_dir = std::nullopt);
void run_installer(const QString &path);

// A Nextcloud public share link made a direct download; anything else trimmed and returned unchanged.
QString nextcloud_direct_url(const std::optional<QString> &url);

// Starts a program with no arguments in its own folder, not waited for; ProcessStartError on failure.
void start_detached_in_own_folder(const QString &program);

namespace detail {
inline constexpr const char *PACK_STATE_FILE = ".emberhollow-pack.json";
QString appdata();
// Fixed at first use from the environment of that moment.
const std::vector<QString> &game_probe_dirs();
// For tests, which change the environment between cases.
void reset_game_probe_dirs();
} // namespace detail

} // namespace thornmere::installer
