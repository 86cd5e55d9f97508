#pragma once

#include <QString>

#include <optional>

// Starting a program the same way on every system.
namespace thornmere::programs {

// Starts `program` with no arguments in `folder`, not waited for, its input from the null device. A console
// program started from a launcher without a console gets a console window of its own (Windows). Absent when
// it started, else the system's reason ("%1 is not a valid Win32 application.", "Permission denied").
[[nodiscard]] std::optional<QString> start_detached(const QString &program, const QString &folder);

// Whether the file at `path` is a program this system starts: a PE image ("MZ") on Windows, an ELF image or a
// "#!" script elsewhere. Absent when it is, else why not, worded to follow the file's name ("is empty").
[[nodiscard]] std::optional<QString> why_not_a_program(const QString &path);

} // namespace thornmere::programs
