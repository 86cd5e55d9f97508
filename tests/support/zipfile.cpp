/*
 * Builds ZIP archives in memory through libzip and returns their bytes or writes them to a file.
 * zip_bytes opens an archive over a memory source, add_member queues each member with its
 * attributes, zip_close does the actual writing, and contents reads the source back. Member data
 * is borrowed, not copied, so the members must stay alive until the close. A refusal by libzip
 * becomes a RuntimeError, and the owning pointers release what was open by then.
 */
#include "zipfile.h"

#include "platform/errors.h"
#include "testenv.h"

#include <zip.h>

#include <cstdio>
#include <memory>

namespace thornmere::testing {

namespace {

// 2024-11-02 12:00 in MS-DOS form.
constexpr zip_uint16_t DOS_TIME = 12u << 11;
// Years since 1980 from bit 9, the month from bit 5, the day below: 44 * 512 + 11 * 32 + 2 =
// 22882.
constexpr zip_uint16_t DOS_DATE = ((2024u - 1980u) << 9) | (11u << 5) | 2u;

struct SourceFree {
    void operator()(zip_source_t *source) const { zip_source_free(source); }
};
using Source = std::unique_ptr<zip_source_t, SourceFree>;

// Discarding drops the archive without writing it, which is what a failure halfway needs.
struct ArchiveDiscard {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;

[[noreturn]] void refused(const QString &what, const char *reason) {
    throw RuntimeError(QStringLiteral("libzip refused %1: %2").arg(what, QString::fromUtf8(reason)));
}

void add_member(zip_t *archive, const ZipMember &m) {
    const QString what = QString::fromUtf8(m.name);
    zip_int64_t index = -1;
    if (m.name.endsWith('/')) {
        // libzip adds the final slash of a folder itself, so it is cut off here.
        index = zip_dir_add(archive, m.name.left(m.name.size() - 1).constData(), ZIP_FL_ENC_RAW);
    } else {
        // The last argument, 0, leaves the buffer with the caller; libzip reads it during
        // zip_close.
        zip_source_t *data = zip_source_buffer(archive, m.data.constData(), zip_uint64_t(m.data.size()), 0);
        if (!data)
            refused(what, zip_strerror(archive));
        // A member with exactly the same name is replaced, so a test that wants a path twice has
        // to spell it differently.
        index = zip_file_add(archive, m.name.constData(), data, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        // libzip takes the data source over only when adding succeeds.
        if (index < 0)
            zip_source_free(data);
    }
    if (index < 0)
        refused(what, zip_strerror(archive));
    const auto at = zip_uint64_t(index);
    // The Unix mode sits in the upper 16 bits of the external attributes: 0100755 becomes
    // 0x81ED0000.
    if (zip_file_set_dostime(archive, at, DOS_TIME, DOS_DATE, 0) != 0 ||
        (m.unix_mode && zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, m.unix_mode << 16) != 0) ||
        (m.encrypt && zip_file_set_encryption(archive, at, ZIP_EM_AES_256, "secret") != 0) ||
        (m.store && zip_set_file_compression(archive, at, ZIP_CM_STORE, 0) != 0))
        refused(what, zip_strerror(archive));
}

QByteArray contents(zip_source_t *source) {
    // An archive without members is never written at all.
    if (zip_source_is_deleted(source))
        return {};
    if (zip_source_open(source) != 0)
        refused(QStringLiteral("the archive"), zip_error_strerror(zip_source_error(source)));
    zip_source_seek(source, 0, SEEK_END);
    // The position after seeking to the end is the size.
    QByteArray bytes(qsizetype(zip_source_tell(source)), Qt::Uninitialized);
    zip_source_seek(source, 0, SEEK_SET);
    const zip_int64_t got = zip_source_read(source, bytes.data(), zip_uint64_t(bytes.size()));
    zip_source_close(source);
    if (got != bytes.size())
        refused(QStringLiteral("the archive"), "short read");
    return bytes;
}

} // namespace

QByteArray zip_bytes(const std::vector<ZipMember> &members) {
    zip_error_t error;
    zip_error_init(&error);
    // Written into memory: a file libzip replaces on closing is refused by Windows while anyone holds it open.
    Source source(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!source)
        refused(QStringLiteral("a buffer"), zip_error_strerror(&error));
    Archive archive(zip_open_from_source(source.get(), ZIP_TRUNCATE, &error));
    if (!archive)
        refused(QStringLiteral("the archive"), zip_error_strerror(&error));
    // Two references are needed, one that zip_close or zip_discard drops and one that Source drops
    // after the bytes are read.
    zip_source_keep(source.get()); // the archive owns it now, and leaves it to us when it is closed
    for (const ZipMember &m : members)
        add_member(archive.get(), m);
    if (zip_close(archive.get()) != 0)
        refused(QStringLiteral("the archive"), zip_strerror(archive.get()));
    // A successful close has already freed the handle, so it must not be discarded as well; after
    // a failed one the discard is still due.
    archive.release();
    return contents(source.get());
}

void make_zip(const QString &path, const std::vector<ZipMember> &members) { write_all(path, zip_bytes(members)); }

} // namespace thornmere::testing
