#pragma once

#include "platform/http.h"

#include <QString>

#include <chrono>

#include <optional>
#include <utility>
#include <vector>

namespace thornmere::config {

inline const QString APP_NAME = QStringLiteral("Thornmere Launcher");

// The deploy-time values. The production build takes them from its build configuration; the demo entry
// and the tests replace them through set_settings before any worker starts.
struct Settings {
    QString supabase_url;
    QString supabase_anon_key;
    QString site_host;
    // Where the Mod DB API lives; absent means the public Mod DB.
    std::optional<QString> moddb_api_base;
    // The https URL of the launcher's update file; empty: the launcher never looks for a newer version.
    QString update_url;
    bool operator==(const Settings &) const = default;
};

Settings built_in_settings();
// A copy: set_settings may replace them while a reader still uses what it got.
Settings settings();
void set_settings(Settings s);

// The per-step network time-out of each resource the launcher asks for (connecting, each read, each write,
// waiting for a free connection; never the exchange as a whole).
struct Timeouts {
    http::Seconds catalog{8.0};
    http::Seconds manifest{6.0};
    std::chrono::milliseconds sync{60000}; // the Mod DB and the mod files, on the sync's shared client
    std::chrono::milliseconds game_download{60000};
    http::Seconds update_check{8.0}; // the launcher's update file
    bool operator==(const Timeouts &) const = default;
};

Timeouts timeouts();
// A test seam: the launcher itself never changes them.
void set_timeouts(Timeouts t);

QString SUPABASE_URL();
QString SUPABASE_ANON_KEY();
QString SITE_HOST();

// Ordered: slug -> manifest URL.
using ManifestMap = std::vector<std::pair<QString, QString>>;
ManifestMap MODPACK_MANIFESTS();
std::optional<QString> manifest_url(const QString &slug);

// The source tree's root, where assets/ and modpack.json live when a program runs from the build tree: known
// to the tests and the demo entry (thornmere_source_tree), none in the packed program (thornmere_packed), which
// must not carry the build machine's paths. Each executable links exactly one of the two.
std::optional<QString> source_root();

} // namespace thornmere::config
