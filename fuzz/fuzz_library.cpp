// library.json as found on disk: every lookup answers, and recording one game loses no other record.
// Input: a game's slug, a line break, the file.
#include "fuzzing.h"

#include "modules/library.h"
#include "platform/jsonfile.h"

using namespace thornmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    QByteArray rest = fuzzing::bytes(data, size);
    const QString slug = QString::fromUtf8(fuzzing::take_line(rest));
    const QString path = library::detail::library_path();
    fuzzing::put_file(path, rest);
    (void)library::get_installed(slug);

    const std::optional<json::Json> before = json::read_file_or_absent(path);
    library::set_installed(slug, QStringLiteral("9.9.9"), std::nullopt);
    const std::optional<json::Json> after = json::read_file_or_absent(path);
    FUZZ_CHECK(after && after->is_object(), slug);
    const auto record = library::get_installed(slug);
    FUZZ_CHECK(record && record->version == QStringLiteral("9.9.9"), slug);
    if (before && before->is_object()) {
        for (auto it = before->begin(); it != before->end(); ++it) {
            if (it.key() == json::sstr(slug))
                continue;
            FUZZ_CHECK(after->contains(it.key()) && after->at(it.key()) == it.value(), json::qstr(it.key()));
        }
    }
    return 0;
}
