// Version texts: each gives a key, and the keys order every three texts consistently.
// Input: up to three texts, one a line.
#include "fuzzing.h"

#include "modules/moddb.h"

using namespace thornmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    QByteArray rest = fuzzing::bytes(data, size);
    const QString a = QString::fromUtf8(fuzzing::take_line(rest));
    const QString b = QString::fromUtf8(fuzzing::take_line(rest));
    // The third text is all that remains, further line breaks included.
    const QString c = QString::fromUtf8(rest);

    for (const QString &text : {a, b, c}) {
        const moddb::VersionKey key = moddb::parse_version(text);
        // An unparseable text skips the range checks only; it still takes part in the comparisons
        // below, so it needs a consistent place in the order.
        if (key == moddb::VersionKey::unparseable())
            continue;
        FUZZ_CHECK(key.major() >= 0 && key.minor() >= 0 && key.patch() >= 0 && key.channel_num() >= 0, text);
        FUZZ_CHECK(key.channel_rank() >= 0 && key.channel_rank() <= moddb::detail::STABLE_RANK, text);
        FUZZ_CHECK(moddb::compare_versions(text, text) == 0, text);
    }
    const int ab = moddb::compare_versions(a, b);
    const int bc = moddb::compare_versions(b, c);
    // Swapping the arguments must give the exact negation, so 1 one way requires -1 the other, and
    // 0 stays 0.
    FUZZ_CHECK(ab == -moddb::compare_versions(b, a), a + QStringLiteral(" | ") + b);
    // If a is not above b and b is not above c, a may not be above c; other orders are left
    // unchecked for this input.
    if (ab <= 0 && bc <= 0)
        FUZZ_CHECK(moddb::compare_versions(a, c) <= 0, a + QStringLiteral(" | ") + b + QStringLiteral(" | ") + c);
    return 0;
}
