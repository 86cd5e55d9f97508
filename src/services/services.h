#pragma once

#include "modules/catalog.h"
#include "modules/installer.h"
#include "modules/library.h"
#include "modules/manifest.h"
#include "platform/http.h"
#include "services/gamedownload.h"
#include "sync/downloader.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace thornmere::services {

class ModpackService {
public:
    // LookupError when the slug has no configured manifest.
    explicit ModpackService(catalog::GameInfo game);

    // Tried again on a failure worth it, saying so through progress.
    manifest::Manifest live_manifest(CancelFlag cancel = {}, const ProgressFn &progress = {}) const;
    std::optional<QString> installed_version() const;
    // The whole pack-state file: the installed version and what the last sync left missing.
    installer::PackState pack_state() const;
    std::optional<QString> game_exe() const;
    // Runs on a worker thread whose event loop is not running; blocks until the sync is over.
    downloader::DownloadResult sync(const manifest::Manifest &manifest, const ProgressFn &progress,
                                    CancelFlag cancel = {}) const;
    void play() const;

    catalog::GameInfo game;
    QString manifest_url;
};

class DownloadGameService {
public:
    explicit DownloadGameService(catalog::GameInfo game);

    std::optional<library::InstallRecord> installed() const;
    bool update_available() const;
    // The same for a record already read, which spares reading the library again.
    bool update_available(const library::InstallRecord &record) const;
    // The full path of the game's executable. Call off the UI thread.
    QString install(const ProgressFn &progress, CancelFlag cancel = {}) const;
    void play() const;

    catalog::GameInfo game;
};

namespace detail {
inline constexpr const char *SKIP_EXE = "unins|redist|vcredist|dxsetup|crashhandler";
// The largest .exe that is a program and no uninstaller, redistributable or the like.
std::optional<QString> pick_game_exe(const QString &root);
QString download_file_name(const QString &url, const QString &slug);
// Whether the address's last part ends in ".zip", in any letter case, whatever name the download gets.
bool names_a_zip(const QString &url);
QString mod_progress_text(const downloader::ModProgress &event);
// Puts back an earlier install that a launcher killed in the middle of a swap left aside, and removes what
// else a killed launcher left of the game's unpacking.
void recover_swap(const QString &slug, const QString &folder);
// Unpacks the archive into a staging folder and swaps it in for folder (files of folder that the archive
// lacks go along), so until the end the earlier install stays whole. On failure or cancel the earlier
// install is as it was; a cancel also removes the archive. No unpacking folder stays behind.
void unpack_over(const QString &archive_path, const QString &folder, const QString &slug, const QString &title,
                 const CancelFlag &cancel);
} // namespace detail

} // namespace thornmere::services
