#pragma once

#include "modules/config.h"
#include "platform/http.h"
#include "platform/jsonfile.h"

#include <QString>

#include <chrono>

#include <optional>
#include <utility>
#include <vector>

namespace thornmere::catalog {

// How an entry is installed: a modpack synced into the Mods folder, or a game downloaded. The catalog's word
// for any kind but "modpack" is read as a download entry.
enum class GameKind { Modpack, Download };
QString to_text(GameKind kind);
GameKind game_kind_from_text(const QString &text);

struct GameInfo {
    QString slug;
    QString title;
    QString genre;
    QString platform;
    QString engine;
    QString accent = QStringLiteral("#c9a24a");
    QString version;
    QString tagline;
    std::optional<QString> cover_url;
    std::optional<QString> download_url;
    GameKind kind = GameKind::Download;
    bool operator==(const GameInfo &) const = default;
};

// The games and whether they came from the offline copy. Raises the live error when there is neither, and
// Cancelled (never the cache) once the flag is set.
std::pair<std::vector<GameInfo>, bool> load_catalog(CancelFlag cancel = {});
std::vector<GameInfo> fetch_catalog(http::Seconds timeout = config::Timeouts{}.catalog, CancelFlag cancel = {});
// The games of the offline copy alone, without asking the network; absent when there is none usable.
std::optional<std::vector<GameInfo>> load_cached_catalog();

namespace detail {
inline constexpr const char *FIELDS =
    "slug,title,tagline,short,genre,platform,engine,accent,version,cover_url,download_url,play_url,external_url";
inline constexpr const char *CACHE_FILE = "catalog-cache.json";
std::optional<GameInfo> row_to_game(const json::Json &row);
QString cache_path();
void save_cache(const std::vector<GameInfo> &games);
std::optional<std::vector<GameInfo>> load_cache();
json::Json game_to_json(const GameInfo &game);
} // namespace detail

} // namespace thornmere::catalog
