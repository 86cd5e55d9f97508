#include "platform/archive.h"

#include "platform/errors.h"
#include "platform/filenames.h"
#include "platform/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QThread>

#include <zip.h>
#include <zlib.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define THORNMERE_CRC_CLMUL 1
#endif

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace thornmere::archive {

namespace {

constexpr zip_uint8_t OPSYS_UNIX = ZIP_OPSYS_UNIX;
constexpr zip_uint32_t UNIX_TYPE_MASK = 0170000;
constexpr zip_uint32_t UNIX_DIR = 0040000;
constexpr zip_uint32_t UNIX_SYMLINK = 0120000;
constexpr std::size_t BUFFER = 128 * 1024;
constexpr unsigned MAX_THREADS = 8;

bool is_separator(QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); }

// "C:", "//server/share" and the like, in a path whose separators are already "/".
qsizetype drive_length(const QString &p) {
    if (p.size() >= 2 && p[1] == QLatin1Char(':') && p[0].unicode() < 128 && p[0].isLetter())
        return 2;
    if (p.startsWith(QLatin1String("//"))) {
        const qsizetype server_end = p.indexOf(QLatin1Char('/'), 2);
        if (server_end < 0)
            return p.size();
        const qsizetype share_end = p.indexOf(QLatin1Char('/'), server_end + 1);
        return share_end < 0 ? p.size() : share_end;
    }
    return 0;
}

QString libzip_error(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

struct ArchiveCloser {
    void operator()(zip_t *za) const { zip_discard(za); }
};
struct MemberCloser {
    void operator()(zip_file_t *zf) const { zip_fclose(zf); }
};

quint64 saturating_add(quint64 a, quint64 b) {
    return b > std::numeric_limits<quint64>::max() - a ? std::numeric_limits<quint64>::max() : a + b;
}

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

bool is_zip_start(QByteArrayView bytes) { return bytes.startsWith(QByteArrayView("PK\x03\x04", 4)); }

bool starts_as_zip(const QString &path) {
    QFile file(path);
    return !files::open_for_reading(file) && is_zip_start(file.read(4));
}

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

namespace detail {

#ifdef THORNMERE_CRC_CLMUL
// zlib's crc32 goes a few bytes at a time and took near a tenth of unpacking. Carry-less multiplication folds 64
// bytes a step into four 128-bit remainders, each congruent modulo the CRC polynomial to what it stands for,
// so the last 16 of them and the tail can go to zlib as if they were the data itself.
namespace {
[[gnu::target("pclmul,sse2")]] inline __m128i load16(const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
[[gnu::target("pclmul,sse2")]] inline __m128i fold16(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}
[[gnu::target("pclmul,sse2")]] quint32 crc_folded(quint32 crc, const unsigned char *p, std::size_t size) {
    // x^(512±32) and x^(128±32) modulo the reflected polynomial: the distances of 4 and 1 lanes.
    const __m128i by4 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    const __m128i by1 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    __m128i x0 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(int(~crc))), x1 = load16(p + 16), x2 = load16(p + 32),
            x3 = load16(p + 48);
    for (p += 64, size -= 64; size >= 64; p += 64, size -= 64) {
        x0 = _mm_xor_si128(fold16(x0, by4), load16(p));
        x1 = _mm_xor_si128(fold16(x1, by4), load16(p + 16));
        x2 = _mm_xor_si128(fold16(x2, by4), load16(p + 32));
        x3 = _mm_xor_si128(fold16(x3, by4), load16(p + 48));
    }
    __m128i x = _mm_xor_si128(fold16(x0, by1), x1);
    x = _mm_xor_si128(fold16(x, by1), x2);
    x = _mm_xor_si128(fold16(x, by1), x3);
    for (; size >= 16; p += 16, size -= 16)
        x = _mm_xor_si128(fold16(x, by1), load16(p));
    unsigned char last[16];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(last), x);
    const uLong c = crc32(0xffffffffUL, last, sizeof last); // the remainder carries the starting value already
    return quint32(crc32(c, p, uInt(size)));
}
} // namespace
#endif

quint32 crc(quint32 start, const char *data, std::size_t size) {
    const auto *p = reinterpret_cast<const unsigned char *>(data);
#ifdef THORNMERE_CRC_CLMUL
    static const bool clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    if (clmul && size >= 64)
        return crc_folded(start, p, size);
#endif
    uLong value = start;
    while (size > 0) {
        const uInt piece = uInt(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
        value = crc32(value, p, piece);
        p += piece;
        size -= piece;
    }
    return quint32(value);
}

unsigned workers(int asked) {
    // The cores this process may run on, not the machine's: a process held to one core gains nothing from
    // more workers than that, and pays for their switching.
    return std::clamp<unsigned>(asked > 0 ? unsigned(asked) : unsigned(QThread::idealThreadCount()), 1, MAX_THREADS);
}

} // namespace detail

namespace {

struct FileMember {
    zip_uint64_t index = 0;
    QString name;     // as the archive spells it, for messages
    QString relative; // confined
    zip_uint32_t mode = 0;
    quint64 size = 0; // declared
    zip_uint16_t method = ZIP_CM_STORE;
    bool plain = false; // not encrypted, with a CRC: stored or deflated bytes can be read raw
    zip_uint32_t crc = 0;
};

// What one extraction shares between the members: the archive, where it goes, and when to stop.
struct Job {
    QString shown;
    QDir root;
    CancelFlag cancel;
    bool cancelled() const { return cancel && cancel->load(); }
};

[[noreturn]] void throw_unpack(const FileMember &m, const Job &job, const QString &reason) {
    throw ArchiveError(QStringLiteral("Cannot unpack %1 from the archive %2: %3").arg(m.name, job.shown, reason));
}

// The bytes of one member. Plain stored and deflated members are read raw and inflated here, a large
// buffer at a time (libzip's own path feeds zlib 8 KiB reads); anything else goes through libzip.
class MemberSource {
public:
    MemberSource(zip_t *za, const FileMember &m, const Job &job, std::vector<char> &input)
        : m_(m), job_(job), input_(input), direct_(m.plain && (m.method == ZIP_CM_STORE || m.method == ZIP_CM_DEFLATE)),
          file_(zip_fopen_index(za, m.index, direct_ ? ZIP_FL_COMPRESSED : 0)) {
        if (!file_)
            throw_unpack(m, job, QString::fromUtf8(zip_strerror(za)));
        if (direct_ && m.method == ZIP_CM_DEFLATE) {
            if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK)
                throw_unpack(m, job, QStringLiteral("out of memory"));
            inflating_ = true;
        }
    }
    ~MemberSource() {
        if (inflating_)
            inflateEnd(&zs_);
    }
    MemberSource(const MemberSource &) = delete;
    MemberSource &operator=(const MemberSource &) = delete;

    // Up to capacity decoded bytes into out; 0 at the member's end.
    qint64 read(char *out, qint64 capacity) {
        if (!direct_)
            return raw(out, capacity);
        if (!inflating_) {
            const qint64 n = raw(out, capacity);
            return n > 0 ? checked(out, n) : finish();
        }
        for (;;) {
            if (ended_)
                return finish();
            if (zs_.avail_in == 0 && !input_done_) {
                const qint64 n = raw(input_.data(), qint64(input_.size()));
                input_done_ = n == 0;
                zs_.next_in = reinterpret_cast<Bytef *>(input_.data());
                zs_.avail_in = uInt(n);
            }
            zs_.next_out = reinterpret_cast<Bytef *>(out);
            zs_.avail_out = uInt(capacity);
            const int result = inflate(&zs_, Z_NO_FLUSH);
            const qint64 produced = capacity - qint64(zs_.avail_out);
            if (result == Z_STREAM_END)
                ended_ = true;
            else if (result == Z_BUF_ERROR && input_done_)
                throw_unpack(m_, job_, QStringLiteral("the compressed data ends early"));
            else if (result != Z_OK && result != Z_BUF_ERROR)
                throw_unpack(
                    m_, job_,
                    QStringLiteral("damaged compressed data (%1)").arg(QString::fromUtf8(zs_.msg ? zs_.msg : "")));
            if (produced > 0)
                return checked(out, produced);
        }
    }

private:
    qint64 raw(char *out, qint64 capacity) {
        const zip_int64_t n = zip_fread(file_.get(), out, zip_uint64_t(capacity));
        if (n < 0)
            throw_unpack(m_, job_, QString::fromUtf8(zip_file_strerror(file_.get())));
        return n;
    }
    qint64 checked(const char *data, qint64 n) {
        crc_ = detail::crc(crc_, data, std::size_t(n));
        return n;
    }
    qint64 finish() {
        if (crc_ != m_.crc)
            throw_unpack(m_, job_, QStringLiteral("CRC error"));
        return 0;
    }

    const FileMember &m_;
    const Job &job_;
    std::vector<char> &input_;
    const bool direct_;
    std::unique_ptr<zip_file_t, MemberCloser> file_;
    z_stream zs_{};
    bool inflating_ = false;
    bool input_done_ = false;
    bool ended_ = false;
    quint32 crc_ = 0;
};

// Writes one member; false when stopped (a cancel, or another worker's error) with the partial file removed.
bool extract_member(zip_t *za, const FileMember &m, const Job &job, std::vector<char> &buffer, std::vector<char> &input,
                    const std::atomic<bool> &stop) {
    const QString target = job.root.filePath(m.relative);
    const QString target_shown = QDir::toNativeSeparators(target);
    MemberSource member(za, m, job, input);

    // A symbolic link is written as a plain file holding its target: links could point anywhere.
    QFile out(target);
    auto write_error = [&] {
        return FileError(
            QStringLiteral("Cannot write %1 while unpacking %2: %3").arg(target_shown, job.shown, out.errorString()));
    };
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        throw write_error();
    const auto discard = [&] {
        out.close();
        (void)files::remove_file(target);
    };
    const auto fail = [&discard](auto error) {
        discard();
        throw error;
    };
    quint64 written = 0;
    for (;;) {
        if (job.cancelled() || stop.load()) {
            discard();
            return false;
        }
        qint64 n = 0;
        try {
            n = member.read(buffer.data(), qint64(buffer.size()));
        } catch (const ArchiveError &e) {
            fail(e);
        }
        if (n == 0)
            break;
        // The declared size is what the free-space check counted on: a member may not grow past it.
        if (quint64(n) > m.size - written)
            fail(ArchiveError(QStringLiteral("The archive %1 is damaged: %2 holds more than the %3 it declares")
                                  .arg(job.shown, m.name, files::size_text(m.size))));
        if (out.write(buffer.data(), n) != n)
            fail(write_error());
        written += quint64(n);
    }
    if (written != m.size)
        fail(ArchiveError(QStringLiteral("The archive %1 is damaged: %2 ends after %3 of the %4 it declares")
                              .arg(job.shown, m.name, files::size_text(written), files::size_text(m.size))));
    out.close();
    if (out.error() != QFileDevice::NoError)
        fail(write_error());

    const auto exec = exec_bits(m.mode);
    if (exec && (m.mode & UNIX_TYPE_MASK) != UNIX_SYMLINK)
        out.setPermissions(out.permissions() | exec);
    return true;
}

using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

Archive open_archive(const QString &zip_path, const QString &shown) {
    int code = 0;
    Archive za(zip_open(files::narrow_path(zip_path).constData(), ZIP_RDONLY, &code));
    if (!za)
        throw ArchiveError(QStringLiteral("Cannot open the archive %1: %2").arg(shown, libzip_error(code)));
    return za;
}

// What an archive holds: its folders and files under their confined paths, and the sizes its files declare.
struct Contents {
    std::vector<QString> folders;
    std::vector<FileMember> files;
    quint64 declared = 0;
};

Contents list_members(zip_t *za, const QString &shown) {
    Contents contents;
    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *raw_name = zip_get_name(za, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        zip_stat_t st;
        zip_stat_init(&st);
        if (!raw_name || zip_stat_index(za, zip_uint64_t(i), 0, &st) != 0)
            throw ArchiveError(
                QStringLiteral("The archive %1 is damaged: %2").arg(shown, QString::fromUtf8(zip_strerror(za))));
        const QString name = QString::fromUtf8(raw_name);

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(za, zip_uint64_t(i), 0, &opsys, &attributes);
        const zip_uint32_t mode = opsys == OPSYS_UNIX ? attributes >> 16 : 0;
        const bool is_dir = (!name.isEmpty() && is_separator(name.back())) || (mode & UNIX_TYPE_MASK) == UNIX_DIR;

        const QString relative = confine_member_path(name);
        if (is_dir) {
            if (!relative.isEmpty())
                contents.folders.push_back(relative);
            continue;
        }
        if (relative.isEmpty())
            throw ArchiveError(
                QStringLiteral("The archive %1 holds a file without a usable name (%2)").arg(shown, name));
        const quint64 size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        contents.declared = saturating_add(contents.declared, size);
        const bool plain = (st.valid & ZIP_STAT_CRC) && (st.valid & ZIP_STAT_COMP_METHOD) &&
                           (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method == ZIP_EM_NONE;
        contents.files.push_back({zip_uint64_t(i), name, relative, mode, size, st.comp_method, plain, st.crc});
    }
    return contents;
}

// Each folder is made once, however many members it holds.
void make_folders(const Job &job, const Contents &contents) {
    QSet<QString> made;
    auto make = [&](const QString &folder) {
        if (made.contains(folder))
            return true;
        made.insert(folder);
        return job.root.mkpath(folder);
    };
    for (const QString &folder : contents.folders) {
        if (!make(folder))
            throw FileError(QStringLiteral("Cannot create the folder %1 while unpacking %2")
                                .arg(QDir::toNativeSeparators(job.root.filePath(folder)), job.shown));
    }
    for (const FileMember &m : contents.files) {
        const qsizetype slash = m.relative.lastIndexOf(QLatin1Char('/'));
        if (slash > 0 && !make(m.relative.left(slash)))
            throw FileError(QStringLiteral("Cannot create the folder for %1 while unpacking %2")
                                .arg(QDir::toNativeSeparators(job.root.filePath(m.relative)), job.shown));
    }
}

using Group = std::vector<const FileMember *>;

// Members whose paths may name one file (on Windows letter case does not count) go to one worker, in
// archive order, so the later still wins; the largest groups go first, to even out the end.
std::vector<Group> groups_by_target(const std::vector<FileMember> &files) {
    std::vector<Group> groups;
    QHash<QString, std::size_t> group_of;
    for (const FileMember &m : files) {
        const QString key = m.relative.toCaseFolded();
        auto it = group_of.constFind(key);
        if (it == group_of.constEnd()) {
            it = group_of.insert(key, groups.size());
            groups.emplace_back();
        }
        groups[it.value()].push_back(&m);
    }
    auto weight = [](const Group &g) {
        quint64 sum = 0;
        for (const FileMember *m : g)
            sum = saturating_add(sum, m->size);
        return sum;
    };
    std::stable_sort(groups.begin(), groups.end(), [&](const auto &a, const auto &b) { return weight(a) > weight(b); });
    return groups;
}

// What the workers share: the groups still to take, whether to stop, and the first failure.
struct Unpacking {
    const QString &zip_path;
    const Job &job;
    const std::vector<Group> &groups;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex error_mutex;
    std::exception_ptr first_error;

    // Takes the next group until none is left, an error or a cancel. libzip handles are not shared between
    // threads: a worker without `handle` opens the archive for itself.
    void work(zip_t *handle) {
        try {
            Archive own;
            if (!handle) {
                own = open_archive(zip_path, job.shown);
                handle = own.get();
            }
            std::vector<char> buffer(BUFFER);
            std::vector<char> input(BUFFER);
            for (std::size_t g; !stop.load() && (g = next.fetch_add(1)) < groups.size();) {
                for (const FileMember *m : groups[g]) {
                    if (stop.load() || job.cancelled() || !extract_member(handle, *m, job, buffer, input, stop)) {
                        stop.store(true);
                        return;
                    }
                }
            }
        } catch (...) {
            std::lock_guard lock(error_mutex);
            if (!first_error)
                first_error = std::current_exception();
            stop.store(true);
        }
    }
};

// Inflating is nearly all of the time, so members go to several workers; this thread is one of them, with the
// archive it has open. The first failure stops the others and is raised.
void unpack_groups(zip_t *za, const QString &zip_path, const Job &job, const std::vector<Group> &groups,
                   unsigned threads) {
    Unpacking unpacking{zip_path, job, groups};
    {
        // Joined however this block is left. A helper the system cannot start is done without: the others take
        // its groups.
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < std::min<std::size_t>(threads, groups.size()); ++t) {
            try {
                helpers.emplace_back([&unpacking] { unpacking.work(nullptr); });
            } catch (const std::system_error &) {
                break;
            }
        }
        unpacking.work(za);
    }
    if (unpacking.first_error)
        std::rethrow_exception(unpacking.first_error);
}

} // namespace

void extract_zip(const QString &zip_path, const QString &dest, const ExtractOptions &options) {
    const Job job{QDir::toNativeSeparators(zip_path), QDir(dest), options.cancel};
    const Archive za = open_archive(zip_path, job.shown);
    // Everything is checked and every folder made before the first byte is inflated.
    const Contents contents = list_members(za.get(), job.shown);
    files::require_free_space(
        dest, qint64(std::min<quint64>(contents.declared, quint64(std::numeric_limits<qint64>::max()))),
        QStringLiteral("unpack %1").arg(options.what.isEmpty() ? QFileInfo(zip_path).fileName() : options.what));
    make_folders(job, contents);
    unpack_groups(za.get(), zip_path, job, groups_by_target(contents.files), detail::workers(options.threads));
    if (job.cancelled())
        throw Cancelled(QStringLiteral("cancelled"));
}

} // namespace thornmere::archive
