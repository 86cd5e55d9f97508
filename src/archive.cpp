/*
 * Unpacks a zip archive into a folder through libzip, keeping every member below that folder. Each
 * member's name is first reduced to a relative path, then its folder is made, its bytes are copied
 * piece by piece and its execute bits are carried over. The first failure throws and ends the
 * unpacking, and what was written up to then stays on disk.
 */
#include "archive.h"

#include "errors.h"
#include "filenames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <memory>
#include <vector>

namespace thornmere::archive {

namespace {

constexpr zip_uint8_t OPSYS_UNIX = ZIP_OPSYS_UNIX;
// The file type sits in the top four bits of a Unix mode: 0100755 masked with this gives 0100000,
// neither a folder nor a link.
constexpr zip_uint32_t UNIX_TYPE_MASK = 0170000;
constexpr zip_uint32_t UNIX_DIR = 0040000;
constexpr zip_uint32_t UNIX_SYMLINK = 0120000;
constexpr qint64 PIECE = 1 << 20;

bool is_separator(QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); }

// "C:", "//server/share" and the like, in a path whose separators are already "/".
qsizetype drive_length(const QString &p) {
    // Only ASCII letters count as a drive, so "C:/a" gives 2 while a name such as "ab:c" gives 0.
    if (p.size() >= 2 && p[1] == QLatin1Char(':') && p[0].unicode() < 128 && p[0].isLetter())
        return 2;
    // For "//server/share/x" the server ends at index 8 and the share at 14, so 14 characters go
    // and "/x" stays. With no share, or nothing after it, the whole path is the prefix.
    if (p.startsWith(QLatin1String("//"))) {
        const qsizetype server_end = p.indexOf(QLatin1Char('/'), 2);
        if (server_end < 0)
            return p.size();
        const qsizetype share_end = p.indexOf(QLatin1Char('/'), server_end + 1);
        return share_end < 0 ? p.size() : share_end;
    }
    return 0;
}

QByteArray native_name(const QString &path) {
#ifdef Q_OS_WIN
    return path.toUtf8(); // libzip opens UTF-8 names on Windows
#else
    return QFile::encodeName(path);
#endif
}

QString libzip_error(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

struct ArchiveCloser {
    // The archive is only read, so it is dropped without writing anything back.
    void operator()(zip_t *za) const { zip_discard(za); }
};
struct MemberCloser {
    void operator()(zip_file_t *zf) const { zip_fclose(zf); }
};

// Maps each execute bit of a Unix mode by itself: 0744 yields only the owner's, 0755 all three,
// and 0 an empty set.
QFileDevice::Permissions exec_bits(zip_uint32_t mode) {
    QFileDevice::Permissions bits;
    if (mode & 0100)
        bits |= QFileDevice::ExeOwner | QFileDevice::ExeUser;
    if (mode & 0010)
        bits |= QFileDevice::ExeGroup;
    if (mode & 0001)
        bits |= QFileDevice::ExeOther;
    return bits;
}

} // namespace

// Backslashes are turned first, because drive_length and the split know only "/". The ".." parts
// are dropped, not resolved: "a/../b.txt" becomes "a/b.txt" where the plain names are storable as
// they are. The result never starts with "/" and is empty when no part is usable.
QString confine_member_path(const QString &member) {
    QString path = member;
    for (QChar &c : path) {
        if (c == QLatin1Char('\\'))
            c = QLatin1Char('/');
    }
    path.remove(0, drive_length(path));

    QStringList kept;
    for (const QString &name : path.split(QLatin1Char('/'))) {
        // "." and ".." come out empty, so this also drops every way back up the tree.
        const QString part = filenames::storable_part(name);
        if (!part.isEmpty())
            kept.append(part);
    }
    return kept.join(QLatin1Char('/'));
}

void extract_zip(const QString &zip_path, const QString &dest) {
    const QString shown = QDir::toNativeSeparators(zip_path);
    int code = 0;
    std::unique_ptr<zip_t, ArchiveCloser> za(zip_open(native_name(zip_path).constData(), ZIP_RDONLY, &code));
    if (!za)
        throw ArchiveError(QStringLiteral("Cannot open the archive %1: %2").arg(shown, libzip_error(code)));

    const QDir root(dest);
    // One buffer on the heap serves all members; a megabyte is too much for some thread stacks.
    std::vector<char> buffer(PIECE);
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        // libzip guesses the stored encoding and hands the name back as UTF-8.
        const char *raw_name = zip_get_name(za.get(), zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        if (!raw_name)
            throw ArchiveError(QStringLiteral("The archive %1 is damaged: %2").arg(shown, QString::fromUtf8(zip_strerror(za.get()))));
        const QString name = QString::fromUtf8(raw_name);

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(za.get(), zip_uint64_t(i), 0, &opsys, &attributes);
        // Only entries made on Unix keep a mode in the upper 16 bits. For others it is 0, so they
        // count as plain files without execute bits unless the name ends in a separator.
        const zip_uint32_t mode = opsys == OPSYS_UNIX ? attributes >> 16 : 0;
        const bool is_dir = (!name.isEmpty() && is_separator(name.back())) || (mode & UNIX_TYPE_MASK) == UNIX_DIR;

        const QString relative = confine_member_path(name);
        if (is_dir) {
            if (!relative.isEmpty() && !root.mkpath(relative))
                throw FileError(QStringLiteral("Cannot create the folder %1 while unpacking %2")
                                    .arg(QDir::toNativeSeparators(root.filePath(relative)), shown));
            // A folder entry whose name reduces to nothing stands for the destination itself and
            // is passed over; a file like that is an error, as it has nowhere to go.
            continue;
        }
        if (relative.isEmpty())
            throw ArchiveError(QStringLiteral("The archive %1 holds a file without a usable name (%2)").arg(shown, name));

        const QString target = root.filePath(relative);
        const QString target_shown = QDir::toNativeSeparators(target);
        const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
        // Archives need not list folders before their files, so the parents are made here. For
        // "a/b.txt" that is "a"; for "b.txt" there is no slash, and the destination must already
        // exist.
        if (slash > 0 && !root.mkpath(relative.left(slash)))
            throw FileError(QStringLiteral("Cannot create the folder for %1 while unpacking %2").arg(target_shown, shown));

        std::unique_ptr<zip_file_t, MemberCloser> member(zip_fopen_index(za.get(), zip_uint64_t(i), 0));
        if (!member)
            throw ArchiveError(QStringLiteral("Cannot unpack %1 from the archive %2: %3")
                                   .arg(name, shown, QString::fromUtf8(zip_strerror(za.get()))));

        // A symbolic link is written as a plain file holding its target: links could point anywhere.
        QFile out(target);
        // Truncating means that when two members reduce to the same path, the later one replaces
        // the earlier.
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            throw FileError(QStringLiteral("Cannot write %1 while unpacking %2: %3").arg(target_shown, shown, out.errorString()));
        for (;;) {
            const zip_int64_t n = zip_fread(member.get(), buffer.data(), zip_uint64_t(buffer.size()));
            // Damaged data shows up here, in the middle of a member, when part of the file may
            // already be written.
            if (n < 0)
                throw ArchiveError(QStringLiteral("Cannot unpack %1 from the archive %2: %3")
                                       .arg(name, shown, QString::fromUtf8(zip_file_strerror(member.get()))));
            if (n == 0)
                break;
            if (out.write(buffer.data(), n) != n)
                throw FileError(QStringLiteral("Cannot write %1 while unpacking %2: %3").arg(target_shown, shown, out.errorString()));
        }
        out.close();
        // Closing can fail by itself, so the error is read once more before the file counts as
        // written.
        if (out.error() != QFileDevice::NoError)
            throw FileError(QStringLiteral("Cannot write %1 while unpacking %2: %3").arg(target_shown, shown, out.errorString()));

        const auto exec = exec_bits(mode);
        // The bits are added to the permissions the new file already has, so read and write access
        // stay. A link's mode says nothing about the text file written in its place, so it is left
        // out.
        if (exec && (mode & UNIX_TYPE_MASK) != UNIX_SYMLINK)
            out.setPermissions(out.permissions() | exec);
    }
}

} // namespace thornmere::archive
