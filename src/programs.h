#pragma once

#include <QString>

#include <optional>

// Starting a program the same way on every system.
namespace thornmere::programs {

// Starts `program` with no arguments in `folder`, not waited for, its input from the null device. A console
// program started from a launcher without a console gets a console window of its own (Windows). Absent when
// it started, else the system's reason ("%1 is not a valid Win32 application.", "Permission denied").
[[nodiscard]] std::optional<QString> start_detached(const QString &program, const QString &folder);

} // namespace thornmere::programs
