// Catalog rows as the service sends them, and the cache that keeps the games they give.
#include "fuzzing.h"

#include "modules/catalog.h"
#include "platform/errors.h"

using namespace thornmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    json::Json rows;
    try {
        rows = json::parse_strict(fuzzing::bytes(data, size), QStringLiteral("the catalog"));
    } catch (const JsonError &) {
        return 0;
    }
    if (!rows.is_array())
        rows = json::Json::array({rows});
    std::vector<catalog::GameInfo> games;
    for (const json::Json &row : rows)
        if (auto game = catalog::detail::row_to_game(row))
            games.push_back(std::move(*game));
    // Offline, the player sees exactly the games the last live list gave.
    catalog::detail::save_cache(games);
    const auto cached = catalog::detail::load_cache();
    FUZZ_CHECK(cached.has_value(), QStringLiteral("%1 games").arg(games.size()));
    FUZZ_CHECK(*cached == games, QStringLiteral("%1 games, %2 cached").arg(games.size()).arg(cached->size()));
    return 0;
}
