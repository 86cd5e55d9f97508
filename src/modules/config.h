#pragma once

#include <QString>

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
    bool operator==(const Settings &) const = default;
};

Settings built_in_settings();
// A copy: set_settings may replace them while a reader still uses what it got.
Settings settings();
void set_settings(Settings s);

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
