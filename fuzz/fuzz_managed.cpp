// The managed map in the Mods folder: it reads back as written, and removing orphans by it never deletes
// the launcher's own files or anything outside the folder.
#include "fuzzing.h"

#include "modules/installer.h"
#include "sync/downloader.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

using namespace thornmere;
using downloader::detail::ManagedMap;

namespace {

// Non-empty on purpose: file_content() returns empty bytes for a missing file, so a deleted
// sentinel can't pass for an intact one.
const QByteArray KEEP = "kept";

void plant(const QString &path) {
    if (fuzzing::file_content(path) != KEEP)
        fuzzing::put_file(path, KEEP);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const QString mods = fuzzing::scratch_dir(QStringLiteral("managed/Mods"));
    static const QString managed_file = QDir(mods).filePath(QLatin1String(downloader::detail::MANAGED_FILE));
    // One sentinel sits inside Mods, one a level above and one two levels above, where names such
    // as "../outside.zip" and "../../outside.zip" would lead.
    static const QStringList sentinels = {
        QDir(mods).filePath(QLatin1String(installer::PACK_STATE_FILE)),
        QDir(fuzzing::scratch()).filePath(QStringLiteral("managed/outside.zip")),
        QDir(fuzzing::scratch()).filePath(QStringLiteral("outside.zip")),
    };
    // Planted before the map is loaded, so each input starts with every sentinel present.
    for (const QString &s : sentinels)
        plant(s);
    fuzzing::put_file(managed_file, fuzzing::bytes(data, size));

    const ManagedMap first = downloader::detail::load_managed(mods);
    downloader::detail::save_managed(mods, first);
    ManagedMap second = downloader::detail::load_managed(mods);
    ManagedMap expected = first;
    // Sorting both copies leaves entry order out of the comparison, while a lost, added or
    // repeated entry still shows.
    std::sort(expected.begin(), expected.end());
    ManagedMap got = second;
    std::sort(got.begin(), got.end());
    FUZZ_CHECK(got == expected,
               QStringLiteral("%1 entries read, %2 after a rewrite").arg(first.size()).arg(second.size()));

    (void)downloader::detail::apply_orphan_removal(mods, second, {});
    // The map comes from the input, so its names may point at these files; each must still hold
    // its content.
    for (const QString &s : sentinels)
        FUZZ_CHECK(fuzzing::file_content(s) == KEEP, s);
    return 0;
}
