/*
 * Turns the JSON description of a modpack into a checked Manifest. File and web sources both end
 * in Manifest::from_dict, which either returns a complete manifest or throws, so callers never
 * hold a half-read one. resolve_manifest() ties the parts together: it tries the first configured
 * address, and if that gives no usable manifest it loads the local copy found by
 * bundled_manifest_path().
 */
#include "modules/manifest.h"

#include "modules/config.h"
#include "modules/installer.h"
#include "platform/errors.h"
#include "platform/http.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace thornmere::manifest {

using json::Json;

namespace {

// How a mod's name appears inside a message: quoted text, or a number as its digits.
QString name_for_message(const Json &name) {
    if (name.is_string())
        return json::quoted(json::qstr(name.get<std::string>()));
    return json::to_text(name);
}

QString text_or_empty(const Json &value) { return value.is_null() ? QString() : json::to_text(value); }

std::optional<QString> optional_text(const Json &object, const char *key) {
    if (json::is_present(object, key))
        return json::to_text(object.at(key));
    return std::nullopt;
}

// Accepts a JSON integer, a float cut toward zero, or a text of digits: 12.9 gives 12 and " +42 "
// gives 42, while "12.5", true and an object throw. The index and name serve only the message.
qint64 whole_number(const Json &value, int index, const Json &name) {
    auto fail = [&] {
        return ValueError(QStringLiteral("mods[%1] (%2) has an 'assetid' that is not a whole number: %3")
                              .arg(index)
                              .arg(name_for_message(name), json::qstr(value.dump())));
    };
    if (value.is_number_integer()) {
        // The JSON library counts unsigned numbers as integers too, so a value above the qint64
        // maximum has to be caught before get<qint64>() could turn it negative.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
            throw fail();
        return value.get<qint64>();
    }
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        // Written as a negated "less than" so that NaN fails as well as infinity. The bound lies
        // just under 2^63 (about 9.223e18), which keeps the cast below within range.
        if (!(std::fabs(d) < 9.2e18))
            throw fail();
        return qint64(d);
    }
    if (value.is_string()) {
        static const QRegularExpression digits(QStringLiteral("^\\s*([+-]?[0-9]+)\\s*$"));
        const auto match = digits.match(json::qstr(value.get<std::string>()));
        // Stays false both when the pattern does not match and when toLongLong overflows, so one
        // check covers the two.
        bool ok = false;
        const qint64 number = match.hasMatch() ? match.captured(1).toLongLong(&ok) : 0;
        if (!ok)
            throw fail();
        return number;
    }
    throw fail();
}

} // namespace

// A modid wins over an assetid, and an empty modid counts as none. from_dict checks only that one
// of the two keys exists, so an entry with an empty modid and a null assetid loads and throws
// here, at first use.
QString ModEntry::ref() const {
    if (modid && !modid->isEmpty())
        return *modid;
    if (assetid)
        return QString::number(*assetid);
    throw ValueError(QStringLiteral("Mod %1 has neither modid nor assetid").arg(json::quoted(name)));
}

// The first bad entry refuses the whole manifest. Indexes in the messages count from zero.
Manifest Manifest::from_dict(const Json &data) {
    if (!data.is_object())
        throw ValueError(QStringLiteral("Manifest root must be a JSON object"));
    for (const char *key : {"packName", "packVersion", "gameVersion", "mods"})
        if (!data.contains(key))
            throw ValueError(
                QStringLiteral("Manifest missing required key: %1").arg(json::quoted(QString::fromLatin1(key))));
    const Json &mods = data.at("mods");
    if (!mods.is_array() || mods.empty())
        throw ValueError(QStringLiteral("Manifest 'mods' must be a non-empty list"));

    Manifest manifest;
    int index = 0;
    for (const Json &mod : mods) {
        if (!mod.is_object() || !json::is_present(mod, "name"))
            throw ValueError(QStringLiteral("mods[%1] must be an object with a 'name'").arg(index));
        const Json &name = mod.at("name");
        if (!mod.contains("modid") && !mod.contains("assetid"))
            throw ValueError(
                QStringLiteral("mods[%1] (%2) needs a 'modid' or 'assetid'").arg(index).arg(name_for_message(name)));
        ModEntry entry;
        entry.name = json::to_text(name).trimmed();
        // Lower case gives spellings that differ only in case the same ref().
        if (json::is_present(mod, "modid"))
            entry.modid = json::to_text(mod.at("modid")).toLower();
        // Null means no assetid; it must not reach whole_number, which would throw on it.
        if (mod.contains("assetid") && !mod.at("assetid").is_null())
            entry.assetid = whole_number(mod.at("assetid"), index, name);
        entry.pinned_version = optional_text(mod, "pinnedVersion");
        manifest.mods.push_back(std::move(entry));
        ++index;
    }
    // The key check above makes at() succeed here. A null value passes that check and becomes
    // empty text.
    manifest.pack_name = text_or_empty(data.at("packName"));
    manifest.pack_version = text_or_empty(data.at("packVersion"));
    manifest.game_version = text_or_empty(data.at("gameVersion"));
    manifest.game_installer_url = optional_text(data, "gameInstallerUrl");
    manifest.dll_file_url = optional_text(data, "dllFileUrl");
    return manifest;
}

Manifest Manifest::load(const QString &path) { return from_dict(json::read_file(path)); }

Manifest Manifest::from_url(const QString &url, http::Seconds timeout, CancelFlag cancel, int retries,
                            http::RetryFn on_retry) {
    http::Request req;
    req.url = QUrl(installer::nextcloud_direct_url(url));
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    req.follow_redirects = true;
    req.cancel = std::move(cancel);
    req.retries = retries;
    req.on_retry = std::move(on_retry);
    const http::Response response = http::get(req);
    return from_dict(json::parse_strict(response.body,
                                        QStringLiteral("The pack manifest from %1").arg(http::host_of(response.url))));
}

// The launcher has one pack, so its manifest is the one the configuration lists.
QString REMOTE_MANIFEST_URL() {
    const config::ManifestMap configured = config::MODPACK_MANIFESTS();
    return configured.empty() ? QString() : configured.front().second;
}

// A copy beside the program comes first, then the source tree. The last path is returned without
// looking whether it exists, so a missing file shows only when it is read.
QString bundled_manifest_path() {
    if (QCoreApplication::instance()) {
        const QString packed = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("modpack.json"));
        if (QFileInfo::exists(packed))
            return packed;
    }
    if (const auto root = config::source_root())
        return QDir(*root).filePath(QStringLiteral("modpack.json"));
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("modpack.json"));
}

// Makes a single remote attempt, since from_url defaults to no retries. A remote manifest that
// from_dict refuses also leads to the local copy, but a failure of that copy reaches the caller.
Manifest resolve_manifest() {
    const QString remote = REMOTE_MANIFEST_URL();
    if (!remote.isEmpty()) {
        try {
            return Manifest::from_url(remote);
        } catch (const std::exception &) {
            // The web site is unreachable or serves garbage: the copy shipped with the program stands in.
        }
    }
    return Manifest::load(bundled_manifest_path());
}

} // namespace thornmere::manifest
