#include "services/gamedownload.h"

#include "modules/config.h"
#include "platform/archive.h"
#include "platform/files.h"
#include "platform/jsonfile.h"
#include "sync/downloader.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace thornmere::services {

namespace {

constexpr qint64 PIECE = 262144;
// Buffered writes of 256 KiB and more measured up to twice the kernel time of 128 KiB ones (Linux, ext4).
constexpr qsizetype WRITE_SLICE = 131072;
constexpr qint64 MIB = 1048576;

// What lets a cut game download go on later: the address it came from, the validator its server gave and the
// whole file's length, kept beside the part file. A part of another file carries another validator or length.
struct Resume {
    QString url;
    QByteArray validator;
    qint64 length = 0;
};

// Raised from inside a transfer whose answer cannot be appended to the part file.
struct StartOver {};

QString resume_path(const QString &part) { return part + QStringLiteral(".json"); }

std::optional<Resume> read_resume(const QString &part) {
    const auto saved = json::read_file_or_absent(resume_path(part));
    if (!saved || !saved->is_object())
        return std::nullopt;
    const auto url = saved->find("url");
    const auto validator = saved->find("validator");
    const auto length = saved->find("length");
    if (url == saved->end() || validator == saved->end() || length == saved->end() || !url->is_string() ||
        !validator->is_string() || !length->is_number_unsigned() || length->get<std::uint64_t>() == 0 ||
        length->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
        return std::nullopt;
    return Resume{json::qstr(url->get<std::string>()), QByteArray::fromStdString(validator->get<std::string>()),
                  qint64(length->get<std::uint64_t>())};
}

// What If-Range may carry: a strong ETag, else Last-Modified; empty when neither is usable.
QByteArray validator_of(const http::Head &head) {
    auto usable = [](const QByteArray &v) {
        return !v.isEmpty() && v.size() <= 1024 &&
               std::none_of(v.begin(), v.end(), [](char c) { return c < 0x20 && c != '\t'; });
    };
    const QByteArray etag = head.header("ETag").trimmed();
    if (usable(etag) && !etag.startsWith("W/"))
        return etag;
    const QByteArray modified = head.header("Last-Modified").trimmed();
    return usable(modified) ? modified : QByteArray();
}

bool identity_encoded(const http::Head &head) {
    const QByteArray encoding = head.header("Content-Encoding").trimmed();
    return encoding.isEmpty() || encoding.compare("identity", Qt::CaseInsensitive) == 0;
}

// The total size when Content-Range is "bytes FROM-(TOTAL-1)/TOTAL", exactly the rest that was asked for.
std::optional<qint64> rest_total(const QByteArray &content_range, qint64 from) {
    static const QRegularExpression form(QStringLiteral("^bytes ([0-9]{1,18})-([0-9]{1,18})/([0-9]{1,18})$"));
    const auto match = form.match(QString::fromLatin1(content_range.trimmed()));
    if (!match.hasMatch())
        return std::nullopt;
    const qint64 first = match.captured(1).toLongLong();
    const qint64 last = match.captured(2).toLongLong();
    const qint64 total = match.captured(3).toLongLong();
    if (first != from || last + 1 != total)
        return std::nullopt;
    return total;
}

// Where a game's file is downloaded: into its part file, piece by piece. A download cut earlier from the same
// address goes on where it stopped unless the file has changed; within one install a failed try is tried
// again (retry_from_disk) from what reached the disk; what cannot be appended starts the file over. One
// budget of retries serves the whole install, however often it starts over.
class GameDownload {
public:
    GameDownload(QString url_text, QString title, const QString &folder, QString part, bool is_zip,
                 const ProgressFn &progress, CancelFlag cancel)
        : url_text_(std::move(url_text)), url_(url_text_), title_(std::move(title)), part_(std::move(part)),
          is_zip_(is_zip), progress_(progress), cancel_(std::move(cancel)), out_(part_),
          space_(folder, QStringLiteral("download %1").arg(title_)) {}

    // Returns once the part file holds the whole file.
    void run() {
        report(-1, 0, QStringLiteral("Connecting…"));
        go_on_from_a_kept_part();
        for (;;) {
            try {
                http::stream(
                    request(), PIECE, [this](const http::Head &head) { answered(head); },
                    [this](const QByteArray &piece) { write(piece); });
                break;
            } catch (const StartOver &) {
            } catch (const http::HttpStatusError &e) {
                if (from_ == 0 || e.status() != 416) // 416: the part file is not a beginning of what is served now
                    throw;
            } catch (const Cancelled &) {
                // Stopped by the player (the window closing), not failed: nothing half-downloaded stays behind.
                drop_part();
                throw;
            } catch (const files::DiskSpaceError &) {
                // What was written gives the room back; another try would meet the same disk.
                drop_part();
                throw;
            }
            start_over();
        }
        check_whole();
    }

private:
    void report(qint64 done, qint64 total, const QString &text) const {
        if (progress_)
            progress_(done, total, text);
    }

    void go_on_from_a_kept_part() {
        const std::optional<Resume> kept = read_resume(part_);
        if (kept && kept->url == url_text_ && !kept->validator.isEmpty() && QFileInfo(part_).isFile()) {
            from_ = QFileInfo(part_).size();
            validator_ = kept->validator;
            length_ = kept->length;
        }
        if (from_ == 0)
            (void)files::remove_file(resume_path(part_));
    }

    http::Request request() {
        http::Request req;
        req.url = url_;
        req.timeout = config::timeouts().game_download;
        req.follow_redirects = true;
        req.cancel = cancel_;
        req.on_received = [this](qint64 received) { encoded_done_ = received; };
        req.retries = retries_left_;
        req.restartable = true;
        req.on_retry = [this](int, std::chrono::milliseconds wait, const QString &) { note_retry(wait); };
        req.before_retry = [this](http::Headers &headers) { retry_from_disk(headers); };
        req.headers = asking_from(from_);
        return req;
    }

    void note_retry(std::chrono::milliseconds wait) {
        --retries_left_;
        retried_ = true;
        report(-1, 0,
               QStringLiteral("Retrying the download of %1 (%2)\u2026")
                   .arg(title_, downloader::retry_note(http::PLAYER_RETRIES - retries_left_, wait)));
    }

    // A retry goes on from what reached the disk, as the next install would.
    void retry_from_disk(http::Headers &headers) {
        out_.close();
        from_ = validator_.isEmpty() ? 0 : QFileInfo(part_).size();
        headers = asking_from(from_);
    }

    // Offsets count the file's own bytes: no content encoding for the rest.
    http::Headers asking_from(qint64 offset) const {
        if (offset == 0)
            return {};
        return {{"Range", "bytes=" + QByteArray::number(offset) + '-'},
                {"If-Range", validator_},
                {"Accept-Encoding", "identity"}};
    }

    void answered(const http::Head &head) {
        http::require_secure(head.url, title_);
        out_.close(); // a retry's answer: what the last one wrote is on disk
        if (head.status == 206)
            append_to_the_part(head);
        else
            start_the_part(head);
        encoded_done_ = 0;
        // After a retry the new answer shows at once, not once a whole piece of it is in: an empty piece
        // reports what is on disk as every piece does.
        if (std::exchange(retried_, false))
            write(QByteArray());
    }

    // The rest of the same file, or a part of another that must not be appended to this one.
    void append_to_the_part(const http::Head &head) {
        if (from_ == 0)
            throw http::HttpBodyError(
                QStringLiteral("%1 sent a part of the file that was not asked for").arg(http::host_of(head.url)));
        const auto total = rest_total(head.header("Content-Range"), from_);
        if (!total || *total != length_ || !identity_encoded(head) || validator_.isEmpty() ||
            validator_of(head) != validator_)
            throw StartOver{};
        if (is_zip_ || archive::starts_as_zip(part_))
            needs_unpacking();
        space_.begin(*total - from_, from_);
        if (!out_.open(QIODevice::WriteOnly | QIODevice::Append))
            throw FileError(files::write_error_text(out_));
        if (out_.size() != from_)
            throw StartOver{};
        expected_ = *total;
        done_ = from_;
        resumed_ = true;
    }

    void start_the_part(const http::Head &head) {
        expected_ = http::content_length(head).value_or(0);
        encoded_total_ = expected_ > 0 ? 0 : head.encoded_length.value_or(0);
        if (!out_.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw FileError(files::write_error_text(out_));
        // Before a byte is written (what an earlier try left is gone); compressed, the body takes at least about
        // its length as sent.
        if (is_zip_)
            needs_unpacking();
        space_.begin(expected_ > 0 ? expected_ : head.encoded_length.value_or(head.content_length ? 0 : -1));
        done_ = 0;
        resumed_ = false;
        validator_ = validator_of(head);
        length_ = expected_;
        keep_what_a_resume_needs(head);
    }

    void keep_what_a_resume_needs(const http::Head &head) {
        if (validator_.isEmpty() || length_ <= 0 || !identity_encoded(head) || out_.error() != QFileDevice::NoError) {
            validator_.clear();
            (void)files::remove_file(resume_path(part_));
        } else {
            json::write_file_quietly(resume_path(part_), json::Json{{"url", json::sstr(url_text_)},
                                                                    {"validator", validator_.toStdString()},
                                                                    {"length", length_}});
        }
    }

    // The disk keeps the room the system needs, and an archive the room to be unpacked.
    void needs_unpacking() {
        if (!std::exchange(unpack_room_, true))
            space_.room_to_unpack(QStringLiteral("download and unpack %1").arg(title_));
    }

    void write(const QByteArray &piece) {
        if (done_ == 0 && archive::is_zip_start(piece))
            needs_unpacking();
        space_.writing(piece.size());
        for (qsizetype at = 0; at < piece.size(); at += WRITE_SLICE)
            files::write_all(out_, QByteArrayView(piece).sliced(at, std::min(WRITE_SLICE, piece.size() - at)));
        done_ += piece.size();
        show_progress();
    }

    void show_progress() const {
        const QString text = QStringLiteral("Downloading… %1 MB").arg(done_ / MIB);
        if (expected_ > 0)
            report(done_, expected_, text);
        else if (encoded_total_ > 0)
            report(std::min(encoded_done_, encoded_total_), encoded_total_, text);
        else
            report(-1, 0, text);
    }

    void start_over() {
        out_.close();
        from_ = 0;
        validator_.clear();
        (void)files::remove_file(resume_path(part_));
    }

    void drop_part() {
        out_.close();
        (void)files::remove_file(part_);
        (void)files::remove_file(resume_path(part_));
    }

    void check_whole() {
        files::flush(out_);
        out_.close();
        if (resumed_ && done_ != expected_)
            throw http::HttpBodyError(QStringLiteral("The download from %1 ended after %2 of %3 bytes")
                                          .arg(http::host_of(url_))
                                          .arg(done_)
                                          .arg(expected_));
        // Complete: nothing is left to resume.
        (void)files::remove_file(resume_path(part_));
    }

    const QString url_text_;
    const QUrl url_;
    const QString title_;
    const QString part_;
    const bool is_zip_;
    const ProgressFn &progress_;
    const CancelFlag cancel_;
    QFile out_;
    files::SpaceCheck space_;
    bool unpack_room_ = false;
    // What the part file's bytes were served under, and the whole file's length then: a resume's If-Range
    // names the one, and its Content-Range must give the other.
    qint64 from_ = 0;
    QByteArray validator_;
    qint64 length_ = 0;
    qint64 expected_ = 0;
    qint64 done_ = 0;
    // A compressed answer has no decoded length; its length as sent still gives a determinate bar.
    qint64 encoded_total_ = 0;
    qint64 encoded_done_ = 0;
    bool resumed_ = false;
    bool retried_ = false;
    int retries_left_ = http::PLAYER_RETRIES;
};

} // namespace

void download_to_part(const QString &url_text, const QString &title, const QString &folder, const QString &part,
                      bool is_zip, const ProgressFn &progress, CancelFlag cancel) {
    GameDownload(url_text, title, folder, part, is_zip, progress, std::move(cancel)).run();
}

} // namespace thornmere::services
