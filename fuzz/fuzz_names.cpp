// File names from the network and member paths from archives. A name the Mod DB gives is one plain name
// that the file system opens as itself and never one of the launcher's own files; a member path stays
// inside the folder it is unpacked into.
// Input: a release's file name, a line break, its download address (also taken as a member path).
#include "fuzzing.h"

#include "archive.h"
#include "downloader.h"
#include "filenames.h"

#include <QDir>

using namespace thornmere;

namespace {

bool opens_as_itself(const QString &name) {
    for (QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}

void check_download_name(const QString &name, const QString &mods) {
    FUZZ_CHECK(downloader::detail::is_plain_file_name(name), name);
    FUZZ_CHECK(opens_as_itself(name), QString::fromUtf8(name.toUtf8().toPercentEncoding()));
    FUZZ_CHECK(!downloader::detail::is_reserved_name(name), name);
    // Windows stores it under this very name: nothing dropped, no device opened instead.
    FUZZ_CHECK(filenames::storable_part(name) == name, name);
    FUZZ_CHECK(!filenames::why_unusable(name), name);
    const QString path = QDir::cleanPath(QDir(mods).filePath(name));
    FUZZ_CHECK(path.startsWith(mods + QLatin1Char('/')) && path.mid(mods.size() + 1) == name, name);
}

void check_member_path(const QString &member, const QString &dest) {
    const QString relative = archive::confine_member_path(member);
    if (relative.isEmpty())
        return;
    FUZZ_CHECK(!relative.contains(QLatin1Char('\\')) && !relative.startsWith(QLatin1Char('/')), relative);
    for (const QString &part : relative.split(QLatin1Char('/'))) {
        FUZZ_CHECK(!part.isEmpty() && part != QLatin1String(".") && part != QLatin1String(".."), relative);
        FUZZ_CHECK(!part.endsWith(QLatin1Char('.')) && !part.endsWith(QLatin1Char(' ')), relative);
        FUZZ_CHECK(!part.contains(QLatin1Char(':')), relative);
        FUZZ_CHECK(opens_as_itself(part) && filenames::storable_part(part) == part, relative);
    }
    const QString path = QDir::cleanPath(QDir(dest).filePath(relative));
    FUZZ_CHECK(path.startsWith(dest + QLatin1Char('/')), relative);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const QString folder = QDir::cleanPath(fuzzing::scratch_dir(QStringLiteral("names/Mods")));
    QByteArray rest = fuzzing::bytes(data, size);
    moddb::Release release;
    release.filename = QString::fromUtf8(fuzzing::take_line(rest));
    release.mainfile = QString::fromUtf8(rest);

    // One piece of the text, which the name rules then judge.
    for (const QString &text : {release.filename, release.mainfile}) {
        if (auto last = downloader::detail::final_path_component(text)) {
            FUZZ_CHECK(!last->isEmpty() && *last != QLatin1String(".") && *last != QLatin1String(".."), *last);
            FUZZ_CHECK(!last->contains(QLatin1Char('/')) && !last->contains(QLatin1Char('\\')) &&
                           !last->contains(QLatin1Char(':')),
                       *last);
        }
    }
    for (const QString &name : downloader::detail::release_filenames(release))
        check_download_name(name, folder);
    check_member_path(release.filename, folder);
    check_member_path(release.mainfile, folder);
    return 0;
}
