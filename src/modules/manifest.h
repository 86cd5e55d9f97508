#pragma once

#include "modules/config.h"
#include "platform/http.h"
#include "platform/jsonfile.h"

#include <QString>

#include <optional>
#include <vector>

namespace thornmere::manifest {

struct ModEntry {
    QString name;
    std::optional<QString> modid;
    std::optional<qint64> assetid;
    std::optional<QString> pinned_version;
    // The text by which the Mod DB is asked for the mod; ValueError when there is neither identifier.
    QString ref() const;
    bool operator==(const ModEntry &) const = default;
};

struct Manifest {
    QString pack_name;
    QString pack_version;
    QString game_version;
    std::vector<ModEntry> mods;
    std::optional<QString> game_installer_url;
    std::optional<QString> dll_file_url;

    static Manifest from_dict(const json::Json &data);
    static Manifest load(const QString &path);
    // Tried again `retries` more times on a failure worth it (see http::Request), on_retry told before each wait.
    static Manifest from_url(const QString &url, http::Seconds timeout = config::Timeouts{}.manifest,
                             CancelFlag cancel = {}, int retries = 0, http::RetryFn on_retry = {});
    bool operator==(const Manifest &) const = default;
};

QString REMOTE_MANIFEST_URL();
QString bundled_manifest_path();
Manifest resolve_manifest();

} // namespace thornmere::manifest
