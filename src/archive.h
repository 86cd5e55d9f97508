#pragma once

#include <QString>

namespace thornmere::archive {

// Extracts every member of a ZIP archive (ZIP64 included) into dest, over what is there. Member paths are
// confined to dest; symbolic-link members are never created. ArchiveError or FileError on failure.
void extract_zip(const QString &zip_path, const QString &dest);

// The member path made safe and relative ("" when nothing is left): prefixes and "."/".." parts dropped,
// control characters and characters Windows forbids replaced by "_", trailing dots and spaces of each part
// removed, a Windows device name ("aux.c", "COM1") given "_" after it.
QString confine_member_path(const QString &member);

} // namespace thornmere::archive
