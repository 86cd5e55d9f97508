#include "app/cardstate.h"

#include "modules/moddb.h"

namespace thornmere::app {

namespace {

// What an installed pack's card adds to its version while the first load is still fetching its manifest.
const QString CHECKING_FOR_UPDATES = QStringLiteral(" \u00b7 checking for updates\u2026");

CardButton install() { return {QStringLiteral("Install"), CardAction::StartJob}; }
CardButton update() { return {QStringLiteral("Update"), CardAction::StartJob}; }
CardButton play() { return {QStringLiteral("Play"), CardAction::Play}; }

QString update_text(const QString &from, const QString &to) {
    return QStringLiteral("Update available: v%1 \u2192 v%2").arg(from, to);
}

// Whether the last catalog load brought a manifest of a later pack version than `version`.
bool newer_pack(const CardFacts &facts, const QString &version) {
    return facts.manifest_version && moddb::compare_versions(facts.manifest_version, version) == 1;
}

CardView unreadable_view(const QString &why) {
    return {QStringLiteral("Couldn't check this game: ") + why,
            {},
            CardButton{QStringLiteral("Re-check"), CardAction::Recheck}};
}

// The last sync completed with mods missing: the rest is in place, so the pack plays, and Update tries the
// missing ones again (or brings a newer pack version).
CardView pack_with_mods_missing(const CardFacts &facts) {
    const QString &synced = *facts.pack.synced_version;
    CardView view{{}, facts.pack.missing, update(), play()};
    if (newer_pack(facts, synced)) {
        view.status = update_text(synced, *facts.manifest_version);
    } else {
        const auto k = facts.pack.missing.size();
        // In one go: a version from the file that holds "%2" stays as it is.
        view.status = QStringLiteral("v%1 \u00b7 last sync left %2 %3 missing")
                          .arg(synced, QString::number(k), k == 1 ? QStringLiteral("mod") : QStringLiteral("mods"));
    }
    return view;
}

CardView modpack_view(const CardFacts &facts) {
    if (!facts.pack_configured) // only an old catalog cache can name such a pack
        return {QStringLiteral("This pack can't be installed by this launcher.")};
    if (!facts.game_found)
        return {QStringLiteral("Needs Vintage Story (the base game)."),
                {},
                CardButton{QStringLiteral("Get Vintage Story"), CardAction::GetGame},
                CardButton{QStringLiteral("Re-check"), CardAction::Recheck}};
    if (facts.pack.synced_version)
        return pack_with_mods_missing(facts);
    const QString mods = QStringLiteral("%1 mods").arg(facts.manifest_mods);
    const std::optional<QString> &installed = facts.pack.pack_version;
    if (!installed)
        return {facts.manifest_version ? QStringLiteral("Not installed \u00b7 ") + mods
                                       : QStringLiteral("Not installed"),
                {},
                install()};
    if (newer_pack(facts, *installed))
        return {update_text(*installed, *facts.manifest_version), {}, update(), play()};
    if (facts.manifest_version)
        return {QStringLiteral("Up to date \u00b7 v%1 \u00b7 ").arg(*installed) + mods, {}, play()};
    if (facts.first_load_running)
        return {QStringLiteral("v") + *installed + CHECKING_FOR_UPDATES, {}, play()};
    return {QStringLiteral("v%1 \u00b7 offline, couldn't check updates").arg(*installed), {}, play()};
}

CardView download_view(const CardFacts &facts) {
    if (!facts.recorded_version)
        return {QStringLiteral("Not installed"), {}, install()};
    const QString &recorded = *facts.recorded_version;
    // A record without a version keeps its bare "v": the player sees that the installed version is unknown.
    if (facts.update_available)
        return {update_text(recorded, facts.catalog_version), {}, update(), play()};
    return {
        recorded.isEmpty() ? QStringLiteral("Installed") : QStringLiteral("Installed \u00b7 v") + recorded, {}, play()};
}

// The job's state over the entry's.
void show_job(CardView &view, const JobState &job) {
    view.job = job_view(job);
    if (view.job->status) {
        view.status = *view.job->status;
        view.failed.clear();
    }
}

// The buttons are those of the entry's new state; the status line tells how the job went.
void show_end(CardView &view, const JobEnd &ended) {
    if (!ended.raised)
        view.status = ended.text;
    else if (ended.cancelled) // whatever the error's wording on the way out
        view.status = QStringLiteral("Cancelled.");
    else
        view.status = QStringLiteral("Failed: ") + ended.text;
    view.failed = ended.failed;
}

} // namespace

CardView card_view(const CardFacts &facts) {
    CardView view = facts.unreadable ? unreadable_view(*facts.unreadable)
                    : facts.modpack  ? modpack_view(facts)
                                     : download_view(facts);
    if (facts.job)
        show_job(view, *facts.job);
    if (facts.ended)
        show_end(view, *facts.ended);
    return view;
}

// The job's report replaces the entry's state on the status line once there is one; a cancel asked for says
// so instead.
JobView job_view(const JobState &job) {
    if (job.cancel_requested)
        return {false, QStringLiteral("Cancelling\u2026")};
    if (job.reported)
        return {true, job.text, job.done, job.total};
    return {};
}

bool awaits_first_load(const QString &status) { return status.endsWith(CHECKING_FOR_UPDATES); }

JobOutcome sync_summary(const downloader::DownloadResult &result) {
    const auto n = result.installed.size();
    QString summary = n == 0 ? QStringLiteral("Already up to date.") : QStringLiteral("Updated %1 mod(s).").arg(n);
    if (!result.failed.empty())
        summary += QStringLiteral(" %1 failed.").arg(result.failed.size());
    return {summary, result.failed};
}

} // namespace thornmere::app
