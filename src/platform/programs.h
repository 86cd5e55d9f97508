#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

// Starting a program the same way on every system.
namespace thornmere::programs {

// Starts `program` with no arguments in `folder`, not waited for, its input from the null device. A console
// program started from a launcher without a console gets a console window of its own (Windows). Absent when
// it started, else the system's reason ("%1 is not a valid Win32 application.", "Permission denied").
[[nodiscard]] std::optional<QString> start_detached(const QString &program, const QString &folder);

// A program started with start_watched: it is never waited for and outlives us, but whether it still runs
// can be asked.
class Watched {
public:
    Watched();
    ~Watched();
    Watched(const Watched &) = delete;
    Watched &operator=(const Watched &) = delete;
    // False once the program has ended (or when it never started).
    bool running() const;
    // Ends the program at once, and waits up to `within` for it to be gone; whether it is.
    bool end(std::chrono::milliseconds within);

    struct Handle;

private:
    friend std::optional<QString> start_watched(const QString &, const QStringList &, const QString &, Watched &);
    std::unique_ptr<Handle> handle_;
};

// Starts `program` with `arguments` (each passed as one argument, no shell in between) in `folder`, as
// start_detached does, and lets `watched` see whether it still runs. Absent when it started, else the system's
// reason.
[[nodiscard]] std::optional<QString> start_watched(const QString &program, const QStringList &arguments,
                                                   const QString &folder, Watched &watched);

// Whether the file at `path` is a program this system starts: a PE image ("MZ") on Windows, an ELF image or a
// "#!" script elsewhere. Absent when it is, else why not, worded to follow the file's name ("is empty").
[[nodiscard]] std::optional<QString> why_not_a_program(const QString &path);

namespace detail {
// The Windows command line that hands `arguments` to a program's argv one by one (after the program's own
// quoted name).
std::wstring command_line(const QString &program, const QStringList &arguments);
} // namespace detail

} // namespace thornmere::programs
