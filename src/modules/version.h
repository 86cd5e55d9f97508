#pragma once

#include <QString>

namespace thornmere::config {

// The launcher's own version, as its build names it ("0.1.0").
QString app_version();

} // namespace thornmere::config
