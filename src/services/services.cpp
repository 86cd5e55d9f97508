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
    download_to_part(url_text, title, folder, part, is_zip, progress, cancel);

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
