/*
 * Keeps the process-wide settings and time-outs behind one read-write lock and hands them out as
 * copies. The settings start from build-time values and are replaced whole; the single-value
 * accessors and the manifest list read them afresh on each call, so a replacement shows at the
 * next call.
 */
#include "modules/config.h"

#include <QReadWriteLock>

namespace thornmere::config {

namespace {
QReadWriteLock lock;
// Call with the lock held, since the reference leads to the shared object. Several readers may
// arrive first together; the language still initialises the static once.
Settings &current() {
    static Settings s = built_in_settings();
    return s;
}
Timeouts &current_timeouts() {
    static Timeouts t;
    return t;
}
} // namespace

Settings built_in_settings() {
    return Settings{QStringLiteral(THORNMERE_SUPABASE_URL), QStringLiteral(THORNMERE_SUPABASE_ANON_KEY),
                    QStringLiteral(THORNMERE_SITE_HOST), std::nullopt, QStringLiteral(THORNMERE_UPDATE_URL)};
}

Settings settings() {
    QReadLocker guard(&lock);
    return current();
}

void set_settings(Settings s) {
    QWriteLocker guard(&lock);
    current() = std::move(s);
}

Timeouts timeouts() {
    QReadLocker guard(&lock);
    return current_timeouts();
}

void set_timeouts(Timeouts t) {
    QWriteLocker guard(&lock);
    current_timeouts() = t;
}

QString SUPABASE_URL() { return settings().supabase_url; }
QString SUPABASE_ANON_KEY() { return settings().supabase_anon_key; }
QString SITE_HOST() { return settings().site_host; }

ManifestMap MODPACK_MANIFESTS() {
    return {{QStringLiteral("ember-hollow"),
             QStringLiteral("https://") + SITE_HOST() + QStringLiteral("/emberhollow/modpack.json")}};
}

std::optional<QString> manifest_url(const QString &slug) {
    for (const auto &[key, url] : MODPACK_MANIFESTS())
        if (key == slug)
            return url;
    return std::nullopt;
}

} // namespace thornmere::config
