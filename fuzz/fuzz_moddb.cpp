// A Mod DB answer and the choice of a release from it.
// Input: the game version, a line break, the pinned version (empty for none), a line break, the answer.
#include "fuzzing.h"

#include "modules/moddb.h"
#include "platform/errors.h"

#include <algorithm>

using namespace thornmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    QByteArray rest = fuzzing::bytes(data, size);
    const QString game_version = QString::fromUtf8(fuzzing::take_line(rest));
    const QString pin = QString::fromUtf8(fuzzing::take_line(rest));
    const std::optional<QString> pinned = pin.isEmpty() ? std::nullopt : std::optional<QString>(pin);

    std::vector<moddb::Release> releases;
    try {
        releases = moddb::releases_from_payload(json::parse_strict(rest, QStringLiteral("the answer")),
                                                QStringLiteral("fuzzmod"));
    } catch (const JsonError &) {
        return 0;
    } catch (const moddb::ModNotFound &) {
        return 0;
    } catch (const moddb::ModDbFormatError &) {
        return 0;
    }

    // States the selection rule separately from pick_release(), so the two can be compared. A
    // release without a mainfile never qualifies; with a pin only the version counts, and
    // supports() isn't asked.
    const auto qualifies = [&](const moddb::Release &r) {
        if (r.mainfile.isEmpty())
            return false;
        return pinned ? moddb::compare_versions(r.modversion, *pinned) == 0 : r.supports(game_version);
    };
    try {
        const moddb::Release chosen = moddb::pick_release(releases, game_version, pinned);
        // The choice must equal a release from the list, not one altered or made up on the way.
        FUZZ_CHECK(std::find(releases.begin(), releases.end(), chosen) != releases.end(), chosen.modversion);
        FUZZ_CHECK(qualifies(chosen), chosen.modversion);
        // Without a pin the choice must be the highest qualifying version, ties allowed: if 1.2.0
        // and 1.3.0 both qualify and 1.3.0 compares higher, choosing 1.2.0 fails here.
        if (!pinned)
            for (const moddb::Release &r : releases)
                FUZZ_CHECK(!qualifies(r) || moddb::compare_versions(r.modversion, chosen.modversion) <= 0,
                           r.modversion + QStringLiteral(" over ") + chosen.modversion);
    } catch (const moddb::NoCompatibleRelease &) {
        // Giving up is right only when nothing qualifies, which includes an empty release list.
        FUZZ_CHECK(std::none_of(releases.begin(), releases.end(), qualifies), game_version);
    }
    return 0;
}
