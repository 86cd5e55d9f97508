/*
 * Fetches a new launcher package and hands over to it, with one flag, whether this copy was
 * installed, choosing the package, the file name and the way of handing over. The download goes to
 * a part file, which takes its final name only after verify_package accepts it. Then an installed
 * copy starts the setup, while a portable copy has its files replaced from the zip. In both
 * branches the new program's signer is compared with that of the running one.
 */
#include "services/launcherupdate.h"

#include "modules/library.h"
#include "platform/files.h"
#include "platform/programs.h"
#include "platform/signature.h"

#include <QDir>

namespace thornmere::services {

QString launcher_download_dir() { return QDir(library::state_dir()).filePath(QStringLiteral("launcher-update")); }

void update_launcher(const selfupdate::UpdateInfo &info, const LauncherPlace &place, const ProgressFn &progress,
                     CancelFlag cancel) {
    const bool installed = selfupdate::is_installed_copy(place.program_dir);
    const selfupdate::Package package = selfupdate::package_for(info, installed);
    const QString folder = launcher_download_dir();
    if (!QDir().mkpath(folder))
        throw FileError(QStringLiteral("Cannot create the folder %1").arg(folder));
    // Names of our own: the version text comes from the network.
    const QString file =
        QDir(folder).filePath(installed ? QStringLiteral("launcher-setup.exe") : QStringLiteral("launcher.zip"));
    // The name is the same for each version, so a part of another version may lie here;
    // download_to_part resumes it only if the address saved in launcher.zip.part.json, say, is the
    // one asked for now.
    const QString part = file + QStringLiteral(".part");
    const QString title = QStringLiteral("Launcher ") + info.version;
    // Only the zip is unpacked here, so !installed makes the space check count that room too.
    download_to_part(package.url.toString(QUrl::FullyEncoded), title, folder, part, !installed, progress, cancel);
    progress(-1, 0, QStringLiteral("Checking the download\u2026"));
    try {
        selfupdate::verify_package(part, package, cancel);
    } catch (const selfupdate::PackageCheckError &) {
        // Never resumed: the next try starts from nothing.
        (void)files::remove_file(part);
        (void)files::remove_file(part + QStringLiteral(".json"));
        throw;
    }
    if (const auto failed = files::replace_file(part, file))
        throw FileError(QStringLiteral("Cannot keep the download as %1: %2").arg(file, *failed));
    (void)files::remove_file(part + QStringLiteral(".json"));
    const QString running = QDir(place.program_dir).filePath(place.exe_name);

    if (installed) {
        signature::require_same_signer(running, file);
        progress(-1, 0, QStringLiteral("Starting the setup\u2026"));
        files::make_executable(file);
        programs::Watched setup;
        if (const auto failed =
                programs::start_watched(file, {QStringLiteral("/S"), QStringLiteral("/relaunch")}, folder, setup))
            throw ProcessStartError(
                QStringLiteral("The setup of launcher %1 did not start: %2").arg(info.version, *failed));
        // The setup file stays on disk, since the started process runs from it; the portable
        // branch deletes its zip.
        return;
    }
    progress(-1, 0, QStringLiteral("Putting launcher %1 in place\u2026").arg(info.version));
    selfupdate::Replacement replacement{place.program_dir, place.exe_name, place.confirm_within, cancel};
    try {
        // The signer is checked on the program handed to the callback, not on the zip.
        selfupdate::replace_portable(file, replacement, [&](const QString &new_program) {
            signature::require_same_signer(running, new_program);
        });
    } catch (...) {
        (void)files::remove_file(file);
        throw;
    }
    (void)files::remove_file(file);
}

} // namespace thornmere::services
