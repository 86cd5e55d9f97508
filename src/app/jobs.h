#pragma once

#include "platform/http.h"
#include "services/services.h"

#include <QString>

#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace thornmere::app {

class ActionWorker;

// Mods that a sync could not bring in: (name, the reason a player reads).
using ModFailures = std::vector<std::pair<QString, QString>>;

// What a job that returned shows on its card: the summary line, and the mods behind a " k failed." in it.
struct JobOutcome {
    JobOutcome(QString summary_ = {}, ModFailures failed_ = {})
        : summary(std::move(summary_)), failed(std::move(failed_)) {}
    QString summary;
    ModFailures failed;
    bool operator==(const JobOutcome &) const = default;
};

// Runs on a worker thread: reports through the callback and returns what the card shows on success.
using Job = std::function<JobOutcome(const services::ProgressFn &progress)>;

// Where a running job stands, as its cards show it.
struct JobState {
    bool cancel_requested = false;
    bool reported = false; // the job has reported progress; until then its cards show the entry's state
    qint64 done = -1;
    qint64 total = 0;
    QString text;
    bool operator==(const JobState &) const = default;
};

// How a job ended, as its worker told it.
struct JobEnd {
    bool raised = false; // text is the worker's error text; otherwise the job's summary
    QString text;
    ModFailures failed;     // the mods behind a summary's " k failed."
    bool cancelled = false; // the player had asked to cancel the job
    bool operator==(const JobEnd &) const = default;
};

// The jobs that run, one at most per entry. Keyed by slug, so a card built by a later catalog load shows the
// entry's job and no second job for the same entry can start. It keeps no widget and starts nothing.
class JobRegistry {
public:
    bool running(const QString &slug) const { return jobs_.count(slug) > 0; }
    bool any_running() const { return !jobs_.empty(); }
    // Absent when no job runs for the entry.
    std::optional<JobState> state(const QString &slug) const;
    // False, and nothing recorded, when a job already runs for the entry.
    bool add(const QString &slug, ActionWorker *worker, CancelFlag cancel);
    // False when the report is not of the entry's job or comes after the player asked to cancel it: what a
    // job reports while it winds down would only confuse.
    bool record_progress(const QString &slug, const ActionWorker *worker, qint64 done, qint64 total,
                         const QString &text);
    // Sets the job's cancel flag; false when no job runs or a cancel was already asked for.
    bool request_cancel(const QString &slug);
    // The entry's job as it ended; absent, and nothing removed, when the worker is not the entry's job.
    std::optional<JobEnd> remove(const QString &slug, const ActionWorker *worker, JobEnd ended);
    // Sets the cancel flag of every job.
    void cancel_all();

private:
    struct RunningJob {
        ActionWorker *worker = nullptr;
        CancelFlag cancel;
        JobState state;
    };
    std::map<QString, RunningJob> jobs_;
};

} // namespace thornmere::app
