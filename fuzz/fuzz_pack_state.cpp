// The installed pack version file: what it reads as survives being written back.
#include "fuzzing.h"

#include "modules/installer.h"

#include <QDir>

using namespace thornmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const QString mods = fuzzing::scratch_dir(QStringLiteral("pack/Mods"));
    fuzzing::put_file(QDir(mods).filePath(QLatin1String(installer::PACK_STATE_FILE)), fuzzing::bytes(data, size));
    const std::optional<QString> version = installer::read_installed_pack_version(mods);
    // Without a version there is nothing to write back, so the input ends here.
    if (!version)
        return 0;
    installer::write_installed_pack_version(*version, mods);
    // The write replaced the input in the same file. Both sides are optionals, so a second read
    // that finds no version fails too.
    FUZZ_CHECK(installer::read_installed_pack_version(mods) == version, *version);
    return 0;
}
