/*
 * Asks the server for the approved games, turns usable rows into GameInfo and keeps a JSON copy on
 * disk for offline use. load_catalog tries fetch_catalog first; a fetch that passes its checks
 * rewrites the copy through save_cache, and a failed one falls back to load_cache unless the
 * caller cancelled. Server rows are read leniently, with fallbacks and skipped entries, while the
 * copy is read strictly, so one unexpected key discards it whole. The modpack slugs come from
 * config, which therefore helps decide how a row is classed.
 */
#include "modules/catalog.h"

#include "modules/config.h"
#include "modules/library.h"
#include "platform/errors.h"
#include "platform/http.h"

#include <QDir>
#include <QUrl>

#include <array>

namespace thornmere::catalog {

using json::Json;
using json::qstr;

namespace {

// The keys load_cache accepts. A new field has to be added here, in game_to_json and in
// read_cache_field together, or the copy just saved is refused on the next load.
constexpr std::array<const char *, 11> GAME_FIELDS = {"slug",      "title",        "genre",   "platform",
                                                      "engine",    "accent",       "version", "tagline",
                                                      "cover_url", "download_url", "kind"};

QString text_of(const Json &row, const char *key) { return json::to_text(row.at(key)); }

QString text_or(const Json &row, const char *key, const QString &fallback) {
    return json::is_present(row, key) ? text_of(row, key) : fallback;
}

std::optional<QString> optional_text(const Json &row, const char *key) {
    if (json::is_present(row, key))
        return text_of(row, key);
    return std::nullopt;
}

bool is_modpack_slug(const QString &slug) {
    for (const auto &[key, url] : config::MODPACK_MANIFESTS())
        if (key == slug)
            return true;
    return false;
}

QByteArray catalog_query() {
    // Encoded like any form query: the commas of the column list go out as %2C.
    const std::array<std::pair<const char *, const char *>, 3> params = {
        {{"status", "eq.approved"}, {"select", detail::FIELDS}, {"order", "title"}}};
    QByteArray query;
    for (const auto &[name, value] : params) {
        if (!query.isEmpty())
            query += '&';
        query += QUrl::toPercentEncoding(QString::fromLatin1(name)) + '=' +
                 QUrl::toPercentEncoding(QString::fromLatin1(value));
    }
    return query;
}

// A cache record's text field: a JSON string, or null where the field may be absent.
bool read_cache_field(const Json &value, const char *key, GameInfo &game) {
    const std::string_view name(key);
    if (name == "cover_url" || name == "download_url") {
        std::optional<QString> &target = name == "cover_url" ? game.cover_url : game.download_url;
        if (value.is_null()) {
            target.reset();
            return true;
        }
        if (!value.is_string())
            return false;
        target = qstr(value.get<std::string>());
        return true;
    }
    if (!value.is_string())
        return false;
    const QString text = qstr(value.get<std::string>());
    if (name == "slug")
        game.slug = text;
    else if (name == "title")
        game.title = text;
    else if (name == "genre")
        game.genre = text;
    else if (name == "platform")
        game.platform = text;
    else if (name == "engine")
        game.engine = text;
    else if (name == "accent")
        game.accent = text;
    else if (name == "version")
        game.version = text;
    else if (name == "tagline")
        game.tagline = text;
    else if (name == "kind")
        game.kind = game_kind_from_text(text);
    else
        return false;
    return true;
}

// One table serves both directions, so a kind saved by to_text comes back unchanged through
// game_kind_from_text.
constexpr std::array<std::pair<GameKind, const char *>, 2> KIND_WORDS = {
    {{GameKind::Modpack, "modpack"}, {GameKind::Download, "download"}}};

} // namespace

QString to_text(GameKind kind) {
    for (const auto &[each, word] : KIND_WORDS)
        if (each == kind)
            return QString::fromLatin1(word);
    return {};
}

GameKind game_kind_from_text(const QString &text) {
    for (const auto &[kind, word] : KIND_WORDS)
        if (text == QLatin1String(word))
            return kind;
    return GameKind::Download;
}

namespace detail {

// The kind is settled first because it decides whether the row is kept. A listed modpack slug wins
// whatever URLs the row carries; otherwise the row needs a download_url and neither play_url nor
// external_url. A row with slug "x", a download_url and a play_url is dropped, while
// "ember-hollow" is kept with no URL at all.
std::optional<GameInfo> row_to_game(const Json &row) {
    if (!row.is_object())
        return std::nullopt;
    GameInfo game;
    game.slug = text_or(row, "slug", QString());
    if (is_modpack_slug(game.slug)) {
        game.kind = GameKind::Modpack;
    } else if (json::is_present(row, "download_url") && !json::is_present(row, "play_url") &&
               !json::is_present(row, "external_url")) {
        game.kind = GameKind::Download;
    } else {
        return std::nullopt;
    }
    game.title = text_or(row, "title", game.slug);
    game.genre = text_or(row, "genre", QString());
    game.platform = text_or(row, "platform", QString());
    game.engine = text_or(row, "engine", QString());
    // game.accent still holds the struct's default colour here, which makes it the fallback.
    game.accent = text_or(row, "accent", game.accent);
    game.version = text_or(row, "version", QString());
    game.tagline = text_or(row, "tagline", text_or(row, "short", QString()));
    game.cover_url = optional_text(row, "cover_url");
    game.download_url = optional_text(row, "download_url");
    return game;
}

Json game_to_json(const GameInfo &game) {
    // An absent URL is written as null, not left out; read_cache_field turns it back into an
    // absent value.
    auto opt = [](const std::optional<QString> &v) { return v ? Json(json::sstr(*v)) : Json(nullptr); };
    Json record = Json::object();
    record["slug"] = json::sstr(game.slug);
    record["title"] = json::sstr(game.title);
    record["genre"] = json::sstr(game.genre);
    record["platform"] = json::sstr(game.platform);
    record["engine"] = json::sstr(game.engine);
    record["accent"] = json::sstr(game.accent);
    record["version"] = json::sstr(game.version);
    record["tagline"] = json::sstr(game.tagline);
    record["cover_url"] = opt(game.cover_url);
    record["download_url"] = opt(game.download_url);
    record["kind"] = json::sstr(to_text(game.kind));
    return record;
}

QString cache_path() { return QDir(library::state_dir()).filePath(QString::fromLatin1(CACHE_FILE)); }

void save_cache(const std::vector<GameInfo> &games) {
    try {
        Json list = Json::array();
        for (const GameInfo &game : games)
            list.push_back(game_to_json(game));
        json::write_file_quietly(cache_path(), list);
    } catch (const std::exception &) {
        // The state folder could not be created: the cache is a convenience, the live list still counts.
    }
}

// All or nothing: one bad record makes the whole copy unusable rather than shortening the list. An
// empty array is still a valid copy and gives an empty list, not an absent one.
std::optional<std::vector<GameInfo>> load_cache() {
    std::optional<Json> data;
    try {
        data = json::read_file_or_absent(cache_path());
    } catch (const std::exception &) {
        return std::nullopt;
    }
    if (!data || !data->is_array())
        return std::nullopt;
    std::vector<GameInfo> games;
    for (const Json &element : *data) {
        // slug and title are required; another known key may be missing and leaves the default
        // from GameInfo, so a record without kind reads as Download.
        if (!element.is_object() || !element.contains("slug") || !element.contains("title"))
            return std::nullopt;
        GameInfo game;
        for (auto it = element.begin(); it != element.end(); ++it) {
            const std::string &key = it.key();
            if (std::find(GAME_FIELDS.begin(), GAME_FIELDS.end(), key) == GAME_FIELDS.end())
                return std::nullopt;
            if (!read_cache_field(it.value(), key.c_str(), game))
                return std::nullopt;
        }
        games.push_back(std::move(game));
    }
    return games;
}

} // namespace detail

std::vector<GameInfo> fetch_catalog(http::Seconds timeout, CancelFlag cancel) {
    QUrl url(config::SUPABASE_URL() + QStringLiteral("/rest/v1/games"));
    // StrictMode takes the text as already percent-encoded, so the %2C of catalog_query is not
    // encoded a second time.
    url.setQuery(QString::fromLatin1(catalog_query()), QUrl::StrictMode);

    http::Request req;
    req.url = url;
    const QByteArray key = config::SUPABASE_ANON_KEY().toUtf8();
    req.headers = {{"apikey", key}, {"Authorization", "Bearer " + key}};
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    // The headers carry the key; with redirects off, a reply cannot send the request on to another
    // host.
    req.follow_redirects = false;
    req.cancel = std::move(cancel);

    const http::Response response = http::get(req);
    const Json data = json::parse_strict(response.body, QStringLiteral("The catalog from %1").arg(http::host_of(url)));
    // The reader takes any JSON value, so a body of another shape has no reader text to pass on: it is told
    // as the reader tells a damaged body, by its kind of error and the host, never the query or the key.
    if (!data.is_array())
        throw JsonError(QStringLiteral("The catalog from %1 is not a list of games").arg(http::host_of(url)));

    std::vector<GameInfo> games;
    for (const Json &row : data) {
        // An entry that is no object fails the whole fetch before the copy is touched; an object
        // that row_to_game cannot use is merely skipped below.
        if (!row.is_object())
            throw JsonError(
                QStringLiteral("The catalog from %1 holds an entry that is not a game").arg(http::host_of(url)));
        if (auto game = detail::row_to_game(row))
            games.push_back(std::move(*game));
    }
    // Runs only once every row has passed, so a failed fetch leaves the earlier copy as it was. An
    // empty list is saved too and replaces that copy.
    detail::save_cache(games);
    return games;
}

std::optional<std::vector<GameInfo>> load_cached_catalog() { return detail::load_cache(); }

std::pair<std::vector<GameInfo>, bool> load_catalog(CancelFlag cancel) {
    try {
        // cancel is passed as a copy because fetch_catalog moves its own into the request, and the
        // handler below still needs the flag.
        return {fetch_catalog(config::timeouts().catalog, cancel), false};
    } catch (const Cancelled &) {
        throw;
    } catch (const std::exception &) {
        // An error that arrives after the flag was set may be just the aborted request, so it is
        // reported as the cancel.
        if (cancel && cancel->load())
            throw Cancelled(QStringLiteral("The catalog load was cancelled"));
        if (auto cached = detail::load_cache())
            return {std::move(*cached), true};
        // A read failure inside load_cache is caught there, so the exception rethrown here is
        // still the one from fetch_catalog.
        throw;
    }
}

} // namespace thornmere::catalog
