#pragma once

#include "modules/selfupdate.h"
#include "services/gamedownload.h"

#include <QString>

#include <chrono>

namespace thornmere::services {

// Where the running launcher is: its folder and its program file's name there.
struct LauncherPlace {
    QString program_dir;
    QString exe_name;
    std::chrono::milliseconds confirm_within{20000}; // for a portable copy's new version to say it started
};

// Downloads the package that fits the copy (the setup for an installed one, the zip for a portable one) the way
// a game is downloaded, checks its size, SHA-256 and signer, and then hands over: an installed copy starts the
// setup silently (it starts the new launcher when done), a portable copy puts the new files in place and starts
// the new launcher. Returns once the running launcher is to quit; on any failure the running version is whole.
// Runs on a worker thread.
void update_launcher(const selfupdate::UpdateInfo &info, const LauncherPlace &place, const ProgressFn &progress,
                     CancelFlag cancel = {});

// The folder the packages are downloaded into, beside the launcher's state; nothing else is kept there.
QString launcher_download_dir();

} // namespace thornmere::services
