// The pack manifest as a file: read, checked and turned into entries.
#include "fuzzing.h"

#include "modules/manifest.h"
#include "platform/errors.h"

#include <QDir>

using namespace thornmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const QString path = QDir(fuzzing::scratch()).filePath(QStringLiteral("modpack.json"));
    fuzzing::put_file(path, fuzzing::bytes(data, size));
    manifest::Manifest loaded;
    try {
        loaded = manifest::Manifest::load(path);
    } catch (const Error &) {
        // Refusing the input with an Error is a valid outcome; an exception of another type would
        // escape and end the process.
        return 0;
    }
    FUZZ_CHECK(!loaded.mods.empty(), loaded.pack_name);
    for (const manifest::ModEntry &mod : loaded.mods) {
        // An entry may refuse to give a ref by throwing ValueError, but may not return an empty
        // one. A failed check aborts rather than throws, so this catch can't hide it.
        try {
            FUZZ_CHECK(!mod.ref().isEmpty(), mod.name);
        } catch (const ValueError &) {
        }
    }
    return 0;
}
