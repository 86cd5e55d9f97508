#include "services/services.h"

#include "modules/config.h"
#include "modules/installer.h"
#include "platform/archive.h"
#include "platform/filenames.h"
#include "platform/files.h"
#include "platform/jsonfile.h"
#include "platform/programs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

namespace thornmere::services {

namespace {

constexpr qint64 PIECE = 262144;
// Buffered writes of 256 KiB and more measured up to twice the kernel time of 128 KiB ones (Linux, ext4).
constexpr qsizetype WRITE_SLICE = 131072;
constexpr qint64 MIB = 1048576;

QString shown(const QString &path) { return QDir::toNativeSeparators(path); }

QString capitalised(const QString &word) { return word.isEmpty() ? word : word.left(1).toUpper() + word.mid(1); }

// Python-like last extension: a name's leading dot does not start one.
QString last_extension(const QString &name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1)
        return {};
    return name.mid(dot);
}

// The URL's last part before its first "?", scheme and host included; empty when nothing remains.
QString url_last_part(const QString &url) {
    const qsizetype query = url.indexOf(QLatin1Char('?'));
    return filenames::last_piece(query < 0 ? url : url.left(query), filenames::Cut::AtSlashes);
}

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

namespace fs = std::filesystem;

fs::path fs_path(const QString &path) { return fs::path(path.toStdU16String()); }

// Folders are listed through Qt (see files::EVERY_ENTRY).
QString qt_path(const fs::path &path) { return QString::fromStdU16String(path.u16string()); }

QString fs_text(const fs::path &path) { return shown(qt_path(path)); }

[[noreturn]] void throw_fs(const QString &what, const fs::path &path, const QString &reason) {
    throw FileError(QStringLiteral("%1 %2: %3").arg(what, fs_text(path), reason));
}

[[noreturn]] void throw_fs(const QString &what, const fs::path &path, const std::error_code &ec) {
    throw_fs(what, path, QString::fromLocal8Bit(ec.message()));
}

void remove_tree(const fs::path &path) { (void)files::remove_tree(qt_path(path)); }

// Files of the earlier install that the new version lacks go on into it, as with an unpack over the old
// folder; hard links, so nothing is copied where the volume allows them.
void carry_over(const fs::path &from, const fs::path &to, const std::vector<fs::path> &leave) {
    std::error_code ec;
    std::vector<fs::path> pending{from};
    for (std::size_t next = 0; next < pending.size(); ++next) {
        const fs::path dir = pending[next]; // a copy: pending grows below
        const QFileInfo listed(qt_path(dir));
        if (!listed.isDir() || !listed.isReadable())
            throw_fs(QStringLiteral("Cannot read the game folder"), dir,
                     std::make_error_code(listed.exists() ? std::errc::permission_denied
                                                          : std::errc::no_such_file_or_directory));
        const QStringList names = QDir(listed.filePath()).entryList(files::EVERY_ENTRY, QDir::Name);
        for (const QString &name : names) {
            const fs::path old = dir / fs_path(name);
            const fs::path there = to / old.lexically_relative(from);
            if (std::find(leave.begin(), leave.end(), old) != leave.end())
                continue;
            const fs::file_status kind = fs::symlink_status(old, ec);
            const fs::file_status taken = fs::symlink_status(there, ec);
            if (fs::is_directory(kind)) {
                if (!fs::exists(taken)) {
                    if (!fs::create_directory(there, ec) && ec)
                        throw_fs(QStringLiteral("Cannot create the folder"), there, ec);
                    pending.push_back(old);
                } else if (fs::is_directory(taken)) {
                    pending.push_back(old);
                } // else the new version has a file there: it wins
                continue;
            }
            if (fs::exists(taken) || fs::is_symlink(taken))
                continue;
            if (fs::is_symlink(kind)) {
                fs::copy_symlink(old, there, ec);
            } else {
                fs::create_hard_link(old, there, ec);
                if (ec)
                    fs::copy_file(old, there, ec);
            }
            if (ec)
                throw_fs(QStringLiteral("Cannot keep the earlier file"), old, ec);
        }
    }
}

} // namespace

namespace detail {

std::optional<QString> pick_game_exe(const QString &root) {
    const QRegularExpression skip(QLatin1String(SKIP_EXE), QRegularExpression::CaseInsensitiveOption);
    std::optional<QString> best;
    qint64 best_size = -1;
    // A folder's own files come before those of its subfolders; names in order, so the choice is repeatable.
    std::vector<QString> pending{root};
    for (std::size_t next = 0; next < pending.size(); ++next) {
        const QDir dir(pending[next]);
        const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        for (const QFileInfo &file : files) {
            const QString name = file.fileName();
            if (!name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive) || skip.match(name).hasMatch() ||
                programs::why_not_a_program(file.filePath()))
                continue;
            if (file.size() > best_size) {
                best_size = file.size();
                best = shown(file.absoluteFilePath());
            }
        }
        const QFileInfoList subdirs =
            dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
        for (const QFileInfo &sub : subdirs) {
            if (!sub.isSymLink())
                pending.push_back(sub.absoluteFilePath());
        }
    }
    return best;
}

QString download_file_name(const QString &url, const QString &slug) {
    const QString last = url_last_part(url);
    // The game's folder holds the game's own files alone: only what Windows cannot create falls back (nothing
    // left, "..", a colon), and a short-name shape refused in the Mods folder is an ordinary name here.
    if (filenames::why_uncreatable(last))
        return slug + QStringLiteral(".bin");
    return last;
}

bool names_a_zip(const QString &url) {
    return last_extension(url_last_part(url)).compare(QLatin1String(".zip"), Qt::CaseInsensitive) == 0;
}

// Unpacked beside the games folder, where neither a member nor any game's folder can meet it, and on the
// same volume, so the finished version replaces the earlier one by two renames: (staging, aside).
fs::path unpacking_root() { return fs_path(library::state_dir()) / u"unpacking"; }

std::pair<fs::path, fs::path> swap_folders(const QString &slug) {
    const fs::path unpacking = unpacking_root();
    return {unpacking / u"new" / fs_path(slug), unpacking / u"old" / fs_path(slug)};
}

// Installs of different games share the unpacking folders, and each removes them once they are empty: a
// shared folder is made and filled, or removed, under this lock, so none goes between its making and its use.
std::mutex unpacking_mutex;

void tidy_unpacking() {
    std::lock_guard lock(unpacking_mutex);
    const fs::path root = unpacking_root();
    for (const fs::path &folder : {root / u"new", root / u"old", root})
        (void)files::remove_empty_folder(qt_path(folder));
}

void recover_swap(const QString &slug, const QString &folder) {
    const auto [staging, aside] = swap_folders(slug);
    // A launcher killed between the two renames left the earlier install aside and its folder gone or empty;
    // killed after them, the earlier install aside is left over, as is whatever it had unpacked.
    if (QFileInfo(qt_path(aside)).isDir()) {
        if (!QFileInfo::exists(folder) || files::is_empty_folder(folder)) {
            (void)files::remove_empty_folder(folder);
            (void)files::rename_folder(qt_path(aside), folder);
        } else {
            remove_tree(aside);
        }
    }
    remove_tree(staging);
    tidy_unpacking();
}

void unpack_over(const QString &archive_path, const QString &folder, const QString &slug, const QString &title,
                 const CancelFlag &cancel) {
    const archive::ExtractOptions options{title, cancel};
    const auto [staging, aside] = swap_folders(slug);
    const fs::path live = fs_path(folder);
    const fs::path archive_file = fs_path(archive_path);
    std::error_code ec;
    recover_swap(slug, folder);
    const auto tidy = qScopeGuard(tidy_unpacking);
    {
        std::lock_guard lock(unpacking_mutex);
        fs::create_directories(staging, ec);
    }
    if (ec)
        throw_fs(QStringLiteral("Cannot create the folder"), staging, ec);

    try {
        archive::extract_zip(archive_path, fs_text(staging), options);
        if (options.cancel && options.cancel->load())
            throw Cancelled(QStringLiteral("cancelled"));
        carry_over(live, staging, {archive_file});
    } catch (const Cancelled &) {
        remove_tree(staging);
        (void)files::remove_file(archive_path);
        throw;
    } catch (...) {
        remove_tree(staging);
        throw;
    }

    std::optional<QString> failure;
    {
        std::lock_guard lock(unpacking_mutex);
        fs::create_directories(aside.parent_path(), ec);
        if (ec)
            failure = QString::fromLocal8Bit(ec.message());
        else
            failure = files::rename_folder(folder, qt_path(aside));
    }
    if (failure) {
        remove_tree(staging);
        throw_fs(QStringLiteral("Cannot replace the game folder"), live, *failure);
    }
    if (const auto reason = files::rename_folder(qt_path(staging), folder)) {
        (void)files::rename_folder(qt_path(aside), folder);
        remove_tree(staging);
        throw_fs(QStringLiteral("Cannot replace the game folder"), live, *reason);
    }
    // The earlier install, with the archive in it.
    remove_tree(aside);
}

QString mod_progress_text(const downloader::ModProgress &event) {
    QString text = capitalised(downloader::to_text(event.status)) + QStringLiteral(": ") + event.name;
    if (event.status == downloader::ModStatus::Retrying && !event.message.isEmpty())
        text += QStringLiteral(" (%1)").arg(event.message);
    return text;
}

} // namespace detail

// ---------------------------------------------------------------------------------------------------------------

ModpackService::ModpackService(catalog::GameInfo game_) : game(std::move(game_)) {
    const auto url = config::manifest_url(game.slug);
    if (!url)
        throw LookupError(QStringLiteral("No modpack manifest is configured for %1").arg(json::quoted(game.slug)));
    manifest_url = *url;
}

manifest::Manifest ModpackService::live_manifest(CancelFlag cancel, const ProgressFn &progress) const {
    const QString title = game.title.isEmpty() ? game.slug : game.title;
    auto on_retry = [&progress, &title](int attempt, std::chrono::milliseconds wait, const QString &) {
        if (progress)
            progress(-1, 0,
                     QStringLiteral("Retrying the pack manifest of %1 (%2)\u2026")
                         .arg(title, downloader::retry_note(attempt, wait)));
    };
    return manifest::Manifest::from_url(manifest_url, config::timeouts().manifest, std::move(cancel),
                                        http::PLAYER_RETRIES, on_retry);
}

std::optional<QString> ModpackService::installed_version() const {
    return installer::read_installed_pack_version(installer::default_mods_dir());
}

installer::PackState ModpackService::pack_state() const {
    return installer::read_pack_state(installer::default_mods_dir());
}

std::optional<QString> ModpackService::game_exe() const { return installer::detect_game_install(); }

downloader::DownloadResult ModpackService::sync(const manifest::Manifest &manifest, const ProgressFn &progress,
                                                CancelFlag cancel) const {
    const QString mods_dir = installer::ensure_mods_dir(installer::default_mods_dir());
    auto on_event = [progress](const downloader::ModProgress &event) {
        if (progress)
            progress(std::min(event.index, event.total), event.total, detail::mod_progress_text(event));
    };
    downloader::DownloadResult result =
        http::run_blocking(downloader::download_modpack(manifest, mods_dir, on_event, 6, cancel, true));
    if (cancel && cancel->load())
        throw Cancelled(QStringLiteral("The sync of %1 was cancelled").arg(manifest.pack_name));
    // A pack with failed mods is not installed at this version, so packVersion stays as it was: the card
    // offers the retry, and Play when the rest is in place. A sync that placed nothing at all (the Mod DB
    // unreachable) changed nothing worth recording.
    if (result.failed.empty() || !result.installed.empty() || !result.skipped.empty())
        installer::record_pack_sync(manifest.pack_version, result.failed, mods_dir);
    return result;
}

void ModpackService::play() const {
    const auto exe = game_exe();
    if (!exe)
        throw RuntimeError(QStringLiteral("Vintage Story is not installed."));
    installer::start_detached_in_own_folder(*exe);
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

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

QString unpack_game(const QString &archive, const QString &folder, const QString &slug, const QString &title,
                    const ProgressFn &progress, const CancelFlag &cancel) {
    if (progress)
        progress(-1, 0, QStringLiteral("Unpacking…"));
    detail::unpack_over(archive, folder, slug, title, cancel);
    const auto picked = detail::pick_game_exe(folder);
    if (!picked)
        throw RuntimeError(QStringLiteral("Downloaded archive contains no runnable .exe."));
    return *picked;
}

QString place_program(const QString &part, const QString &target, const QString &title, const QUrl &url) {
    if (const auto why = programs::why_not_a_program(part)) {
        (void)files::remove_file(part);
        throw RuntimeError(QStringLiteral("The download of %1 (%2 from %3) %4.")
                               .arg(title, QFileInfo(target).fileName(), http::host_of(url), *why));
    }
    // One step, so a failure (the old game is running) leaves the old file and the new part file both whole.
    if (const auto reason = files::replace_file(part, target))
        throw FileError(QStringLiteral("Cannot replace %1 with the new download: %2").arg(shown(target), *reason));
    const QString exe = shown(QFileInfo(target).absoluteFilePath());
    files::make_executable(target);
    return exe;
}

} // namespace

DownloadGameService::DownloadGameService(catalog::GameInfo game_) : game(std::move(game_)) {}

std::optional<library::InstallRecord> DownloadGameService::installed() const {
    return library::get_installed(game.slug);
}

bool DownloadGameService::update_available() const {
    const auto record = installed();
    return record && update_available(*record);
}

bool DownloadGameService::update_available(const library::InstallRecord &record) const {
    return !game.version.isEmpty() && record.version != game.version;
}

QString DownloadGameService::install(const ProgressFn &progress, CancelFlag cancel) const {
    const QString url_text = game.download_url.value_or(QString());
    if (url_text.isEmpty())
        throw RuntimeError(QStringLiteral("This game has no download URL."));
    // The file will be run: nothing that could have been swapped on the way is accepted.
    const QUrl url(url_text);
    const QString title = game.title.isEmpty() ? game.slug : game.title;
    http::require_secure(url, title);

    const QString folder = library::game_dir(game.slug);
    detail::recover_swap(game.slug, folder);
    const QString target = QDir(folder).filePath(detail::download_file_name(url_text, game.slug));
    const QString part = target + QStringLiteral(".part");
    const bool is_zip = detail::names_a_zip(url_text);
    GameDownload(url_text, title, folder, part, is_zip, progress, cancel).run();

    // An archive is unpacked whatever name it was saved under.
    const QString exe = is_zip || archive::starts_as_zip(part)
                            ? unpack_game(part, folder, game.slug, title, progress, cancel)
                            : place_program(part, target, title, url);
    library::set_installed(game.slug, game.version, exe);
    return exe;
}

void DownloadGameService::play() const {
    const auto record = installed();
    if (!record || !record->exe || record->exe->isEmpty())
        throw RuntimeError(QStringLiteral("Game is not installed."));
    installer::start_detached_in_own_folder(*record->exe);
}

} // namespace thornmere::services
