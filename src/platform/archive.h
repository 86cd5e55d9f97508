#pragma once

#include "platform/cancel.h"

#include <QByteArrayView>
#include <QString>

namespace thornmere::archive {

struct ExtractOptions {
    QString what;      // the game, as the free-space text names it; else the file name
    CancelFlag cancel; // when set, Cancelled is raised between pieces or members
    int threads = 0;   // workers inflating members at once; 0: one per core this process may use, up to 8
};

// Extracts every member of a ZIP archive (ZIP64 included) into dest, over what is there. Member paths are
// confined to dest; symbolic-link members are never created. Each member is held to the size it declares,
// and an archive that declares more than dest's volume can take (files::KEEP_FREE stays free) fails before
// anything is written.
// Members are inflated on several threads; the first failure stops the others.
// ArchiveError, FileError or Cancelled on failure.
void extract_zip(const QString &zip_path, const QString &dest, const ExtractOptions &options = {});

// Whether bytes, or the file, begin as a ZIP archive does, with a member's header ("PK\3\4"), whatever the name.
bool is_zip_start(QByteArrayView bytes);
bool starts_as_zip(const QString &path);

// The member path made safe and relative ("" when nothing is left): prefixes and "."/".." parts dropped,
// control characters and characters Windows forbids replaced by "_", trailing dots and spaces of each part
// removed, a Windows device name ("aux.c", "COM1") given "_" after it.
QString confine_member_path(const QString &member);

namespace detail {
// zlib's crc32 of data continued from crc (0 to start), faster where the processor can fold it.
quint32 crc(quint32 start, const char *data, std::size_t size);
// How many workers unpack when `asked` for (ExtractOptions::threads).
unsigned workers(int asked);
} // namespace detail

} // namespace thornmere::archive
