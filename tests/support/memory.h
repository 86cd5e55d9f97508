#pragma once

#include <QtGlobal>

#include <optional>

namespace thornmere::testing {

// The process's resident memory, in bytes, as the system itself counts it: VmRSS and VmHWM on Linux, the
// working set and its peak on Windows.
struct MemoryUse {
    qint64 current = 0;
    qint64 peak = 0;
    bool operator==(const MemoryUse &) const = default;
};
// Absent where the system gives no figure; a memory check must then fail, not pass on nothing.
std::optional<MemoryUse> memory_use();
// Whether AddressSanitizer runs in this process: it keeps freed memory in quarantine, so the resident size says
// nothing of what the program holds.
bool memory_is_sanitized();

} // namespace thornmere::testing
