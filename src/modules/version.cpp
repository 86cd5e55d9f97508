/*
 * Returns the version compiled in through THORNMERE_APP_VERSION, which must be a string literal.
 */
#include "modules/version.h"

namespace thornmere::config {

QString app_version() { return QStringLiteral(THORNMERE_APP_VERSION); }

} // namespace thornmere::config
