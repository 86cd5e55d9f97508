#pragma once

// The card-state rules: what a card shows, worked out from what the services report. No widget is involved;
// the card only applies the result.
#include "app/jobs.h"
#include "modules/installer.h"
#include "sync/downloader.h"

#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

namespace thornmere::app {

// What a refresh reads about one entry: from its service, the window's manifests and the job registry.
struct CardFacts {
    bool modpack = false; // the entry's kind is "modpack"; any other kind is a download entry

    // A modpack entry.
    bool pack_configured = true;             // this launcher has a manifest configured for the slug
    bool game_found = false;                 // an installation of the base game was found
    installer::PackState pack;               // what the pack-state file records
    std::optional<QString> manifest_version; // of the manifest the last catalog load fetched; absent: none
    std::size_t manifest_mods = 0;
    bool first_load_running = false; // no manifest fetched yet, so a missing one does not yet mean offline

    // A download entry.
    std::optional<QString> recorded_version; // absent: no install record; empty: the record has no version
    bool update_available = false;
    QString catalog_version;

    // Either.
    std::optional<QString> unreadable; // the local state could not be read: why, as "{type}: {message}"
    std::optional<JobState> job;       // the entry's job, while it runs
    std::optional<JobEnd> ended;       // this card's job, just ended
    bool operator==(const CardFacts &) const = default;
};

// What a click on a card's button does.
enum class CardAction {
    StartJob, // the entry's install or update job
    Play,
    GetGame, // the base game's download page, in the browser
    Recheck, // the card's refresh
};

struct CardButton {
    QString text;
    CardAction action = CardAction::Play;
    bool operator==(const CardButton &) const = default;
};

// The actions a card offers beside its two buttons, in its small menu; none while the entry's job runs.
enum class ExtraAction {
    RestorePrevious, // the pack as it was before the last sync that changed it
    Uninstall,       // a download game's folder and record
    OpenFolder,      // the game's folder; the pack's Mods folder
};

struct ExtraItem {
    QString text;
    ExtraAction action = ExtraAction::OpenFolder;
    bool operator==(const ExtraItem &) const = default;
};

// What a card shows of its entry's running job, over what it showed before: the progress bar, and Cancel
// alone in the button row; the buttons of the entry's state keep their texts and actions, disabled, for when
// the job has ended.
struct JobView {
    bool cancel_enabled = true;    // false once the player has asked to cancel
    std::optional<QString> status; // replaces the status line, and any failed mods it named; absent: it stays
    qint64 done = -1;              // the bar: a busy indicator unless done >= 0 and total > 0
    qint64 total = 0;
    bool operator==(const JobView &) const = default;
};

// What a card shows.
struct CardView {
    QString status;
    ModFailures failed; // the mods the status line names: as its tooltip and behind "Details"
    // The button row: the primary button at its right end, the secondary at its left. Without a primary the
    // card offers nothing.
    std::optional<CardButton> primary;
    std::optional<CardButton> secondary;
    std::optional<JobView> job;    // while the entry's job runs; the status above already takes its status
    std::vector<ExtraItem> extras; // in menu order; empty: the card shows no menu button
    bool operator==(const CardView &) const = default;
};

CardView card_view(const CardFacts &facts);
// A job's state as its cards show it, when it starts and when the player asks to cancel it.
JobView job_view(const JobState &job);
// Whether a status line says that the card's update check waits for the first catalog load.
bool awaits_first_load(const QString &status);

// What a pack sync shows on its card when it returns.
JobOutcome sync_summary(const downloader::DownloadResult &result);

} // namespace thornmere::app
