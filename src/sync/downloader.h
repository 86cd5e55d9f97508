#pragma once

#include "modules/manifest.h"
#include "modules/moddb.h"
#include "platform/http.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace thornmere::downloader {

// Where a mod of a run stands. Retrying comes between tries of a transfer; Done, Skipped and Failed end a mod.
enum class ModStatus { Resolving, Downloading, Retrying, Skipped, Done, Failed };
// Its word, which a card's progress line shows capitalised before the mod's name.
QString to_text(ModStatus status);

struct ModProgress {
    int index = 0;
    int total = 0;
    QString name;
    ModStatus status = ModStatus::Resolving;
    QString message;
    bool operator==(const ModProgress &) const = default;
};

struct DownloadResult {
    std::vector<QString> installed;
    std::vector<QString> skipped;
    std::vector<std::pair<QString, QString>> failed;
    std::vector<QString> removed_orphans;
    bool operator==(const DownloadResult &) const = default;
};

using ProgressCb = std::function<void(const ModProgress &)>;

QCoro::Task<DownloadResult> download_modpack(manifest::Manifest manifest, QString mods_dir, ProgressCb progress,
                                             int concurrency = 6, CancelFlag cancel = {}, bool remove_orphans = false);

// "2 of 3, in 2 s": which of the player's retries (http::PLAYER_RETRIES) comes next and when, as a card shows it
// for a mod, a game download or a manifest.
QString retry_note(int attempt, std::chrono::milliseconds wait);

namespace detail {
inline constexpr const char *MANAGED_FILE = ".emberhollow-managed.json";
// File name -> mod reference, in insertion order.
using ManagedMap = std::vector<std::pair<QString, QString>>;

std::optional<QString> final_path_component(const QString &text);
bool is_plain_file_name(const QString &name);
// The launcher's own state files in the Mods folder (this managed map and the installed pack version):
// no name from the Mod DB may overwrite or delete them, or a crafted release could rewrite the map and
// have a later sync delete the player's own files as "orphans". Their temporaries count as them.
bool is_reserved_name(const QString &name);
ManagedMap load_managed(const QString &mods_dir);
void save_managed(const QString &mods_dir, const ManagedMap &managed);
std::set<QString> release_filenames(const moddb::Release &release);
bool already_present(const QString &mods_dir, const moddb::Release &release);
std::vector<QString> remove_stale_versions(const QString &mods_dir, const std::vector<moddb::Release> &releases,
                                           const QString &keep);
// Maps `name` to `ref`: an entry for the same file (by the file system's rule) takes the name and the
// reference and keeps its place, and further entries for that file go; otherwise the entry is appended.
void map_file(ManagedMap &managed, const QString &name, const QString &ref);
std::vector<QString> apply_orphan_removal(const QString &mods_dir, ManagedMap &managed,
                                          const std::set<QString> &current_refs);

// The outcome of one mod: installed, skipped or failed, its detail, and the file it placed.
struct Outcome {
    enum class Status { Installed, Skipped, Failed };
    Status status = Status::Failed;
    QString detail;
    std::optional<QString> target;
    bool operator==(const Outcome &) const = default;
};

// What the mods of one run share besides the client: a flag that aborts transfers in flight (set when the
// player cancels or the run winds down after an error), and the part files being written. The mods run on
// threads of their own: `mutex` guards `writing` and `claims`.
struct RunGuards {
    CancelFlag abort = make_cancel_flag();
    std::mutex mutex;
    std::set<QString> writing; // by filenames::key
    // Mod reference -> position (from 1) of the first entry that lists it.
    std::map<QString, int> first_entry_of_ref;
    // What each resolved mod keeps (its chosen release's names) and may delete (all its releases' names),
    // by filenames::key: one mod's stale removal must never reach a file another mod of the run keeps.
    struct Claim {
        QString mod;
        std::set<QString> kept;
        std::set<QString> family;
    };
    std::vector<Claim> claims;
};

// One mod, from the Mod DB's answer to its file in place. Its first event, "resolving", is the caller's to
// send, so that mods running side by side are announced in the order they begin.
QCoro::Task<Outcome> download_one(http::Client client, moddb::ModDbClient &moddb, manifest::ModEntry entry,
                                  QString game_version, QString mods_dir, int index, int total, ProgressCb progress,
                                  CancelFlag cancel, std::shared_ptr<RunGuards> guards = {});
} // namespace detail

} // namespace thornmere::downloader
