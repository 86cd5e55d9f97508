/*
 * Gives callers an empty optional, so they must handle having no path.
 */
#include "modules/config.h"

namespace thornmere::config {

std::optional<QString> source_root() { return std::nullopt; }

} // namespace thornmere::config
