/*
 * Reads the process's own resident memory from the system, through one of two memory_use() bodies
 * picked at compile time, and gives an empty optional rather than a partial or zero figure.
 */
#include "memory.h"

#ifdef Q_OS_WIN
#include "platform/win32.h"
#include <psapi.h>
#else
#include <QByteArray>
#include <QFile>
#endif

namespace thornmere::testing {

#ifdef Q_OS_WIN
std::optional<MemoryUse> memory_use() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) || counters.WorkingSetSize == 0)
        return std::nullopt;
    return MemoryUse{qint64(counters.WorkingSetSize), qint64(counters.PeakWorkingSetSize)};
}
#else
std::optional<MemoryUse> memory_use() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return std::nullopt;
    std::optional<qint64> current, peak;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // "VmRSS:     12345 kB"
        const auto kib = [&line] { return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024; };
        // Both labels are six characters long, which the mid(6) in kib relies on; "VmRSS:
        // 12345 kB" gives 12345 * 1024 = 12641280 bytes.
        if (line.startsWith("VmRSS:"))
            current = kib();
        else if (line.startsWith("VmHWM:"))
            peak = kib();
    }
    // An unparsable number becomes 0, so a garbled VmRSS line ends here too.
    if (!current || !peak || *current <= 0)
        return std::nullopt;
    return MemoryUse{*current, *peak};
}
#endif

// Settled when this file is compiled, not probed at run time.
bool memory_is_sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(THORNMERE_SANITIZED)
    return true;
#else
    return false;
#endif
}

} // namespace thornmere::testing
