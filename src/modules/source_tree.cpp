/*
 * Returns the path compiled in through THORNMERE_SOURCE_ROOT, which must be a string literal.
 */
#include "modules/config.h"

namespace thornmere::config {

std::optional<QString> source_root() { return QStringLiteral(THORNMERE_SOURCE_ROOT); }

} // namespace thornmere::config
