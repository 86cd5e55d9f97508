// The catalog cache file as found on disk.
#include "fuzzing.h"

#include "modules/catalog.h"

using namespace thornmere;

// Whatever load_cache accepts from arbitrary bytes must come back equal after a save and a second
// load; input it turns down ends the run without a check.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzzing::put_file(catalog::detail::cache_path(), fuzzing::bytes(data, size));
    const auto games = catalog::detail::load_cache();
    if (!games)
        return 0;
    catalog::detail::save_cache(*games);
    const auto again = catalog::detail::load_cache();
    FUZZ_CHECK(again.has_value() && *again == *games, QStringLiteral("%1 games").arg(games->size()));
    return 0;
}
