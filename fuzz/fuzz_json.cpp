// The strict JSON reader, and the turn of what it accepts back into text (every reader does that).
#include "fuzzing.h"

#include "platform/errors.h"
#include "platform/jsonfile.h"

using namespace thornmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray input = fuzzing::bytes(data, size);
    json::Json value;
    try {
        value = json::parse_strict(input, QStringLiteral("the input"));
    } catch (const JsonError &) {
        return 0;
    }
    // A NUL byte is never part of JSON text, not even inside a string.
    FUZZ_CHECK(!input.contains('\0'), QString::fromUtf8(input.toPercentEncoding()));
    const QByteArray text = json::dump(value);
    json::Json again;
    try {
        again = json::parse_strict(text, QStringLiteral("the written form"));
    } catch (const JsonError &e) {
        fuzzing::fail("what the launcher writes reads back", e.message());
    }
    FUZZ_CHECK(again == value, QString::fromUtf8(text));
    (void)json::to_text(value);
    return 0;
}
