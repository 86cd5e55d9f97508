// File names from the network and member paths from archives. A name the Mod DB gives is one plain name
// that the file system opens as itself and never one of the launcher's own files; a member path stays
// inside the folder it is unpacked into, one storable part after another.
// Input: a release's file name, a line break, its download address (also taken as a member path).
#include "fuzzing.h"

#include "modules/installer.h"
#include "platform/archive.h"
#include "platform/filenames.h"
#include "sync/downloader.h"

#include <QDir>

using namespace thornmere;

namespace {

QString shown(const QString &name) { return QString::fromUtf8(name.toUtf8().toPercentEncoding()); }

bool opens_as_itself(const QString &name) {
    for (QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}

void check_plain_name(const QString &name) {
    FUZZ_CHECK(!name.isEmpty() && name != QLatin1String(".") && name != QLatin1String(".."), shown(name));
    FUZZ_CHECK(!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) &&
                   !name.contains(QLatin1Char(':')),
               shown(name));
    FUZZ_CHECK(opens_as_itself(name), shown(name));
    FUZZ_CHECK(!filenames::windows_identity(name).isEmpty(), shown(name));
}

void check_download_name(const QString &name, const QString &mods) {
    FUZZ_CHECK(filenames::is_plain_name(name), shown(name));
    check_plain_name(name);
    FUZZ_CHECK(!downloader::detail::is_reserved_name(name), shown(name));
    for (const char *own : {downloader::detail::MANAGED_FILE, installer::PACK_STATE_FILE})
        FUZZ_CHECK(filenames::windows_identity(name) != filenames::windows_identity(QLatin1String(own)), shown(name));
    const QString path = QDir::cleanPath(QDir(mods).filePath(name));
    FUZZ_CHECK(path.startsWith(mods + QLatin1Char('/')) && path.mid(mods.size() + 1) == name, shown(name));
}

void check_member_path(const QString &member, const QString &dest) {
    const QString part = filenames::storable_part(member);
    if (!part.isEmpty())
        check_plain_name(part);
    const QString relative = archive::confine_member_path(member);
    if (relative.isEmpty())
        return;
    FUZZ_CHECK(!relative.startsWith(QLatin1Char('/')), shown(relative));
    for (const QString &piece : relative.split(QLatin1Char('/'))) {
        FUZZ_CHECK(!filenames::why_uncreatable(piece), shown(relative));
        check_plain_name(piece);
    }
    const QString path = QDir::cleanPath(QDir(dest).filePath(relative));
    FUZZ_CHECK(path.startsWith(dest + QLatin1Char('/')), shown(relative));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const QString folder = QDir::cleanPath(fuzzing::scratch_dir(QStringLiteral("names/Mods")));
    QByteArray rest = fuzzing::bytes(data, size);
    moddb::Release release;
    release.filename = QString::fromUtf8(fuzzing::take_line(rest));
    release.mainfile = QString::fromUtf8(rest);

    for (const QString &text : {release.filename, release.mainfile}) {
        if (auto last = filenames::final_path_component(text)) {
            FUZZ_CHECK(!last->isEmpty() && *last != QLatin1String(".") && *last != QLatin1String(".."), shown(*last));
            FUZZ_CHECK(!last->contains(QLatin1Char('/')) && !last->contains(QLatin1Char('\\')), shown(*last));
        }
        FUZZ_CHECK(filenames::same_file(text, text), shown(text));
    }
    FUZZ_CHECK(filenames::same_file(release.filename, release.mainfile) ==
                   (filenames::key(release.filename) == filenames::key(release.mainfile)),
               shown(release.filename));
    for (const QString &name : downloader::detail::release_filenames(release))
        check_download_name(name, folder);
    check_member_path(release.filename, folder);
    check_member_path(release.mainfile, folder);
    return 0;
}
