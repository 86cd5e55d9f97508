/*
 * Holds one map entry per slug from add to remove, and in between progress reports and cancel
 * requests change that entry's state, which state() hands out as a copy.
 */
#include "app/jobs.h"

namespace thornmere::app {

std::optional<JobState> JobRegistry::state(const QString &slug) const {
    const auto job = jobs_.find(slug);
    if (job == jobs_.end())
        return std::nullopt;
    return job->second.state;
}

bool JobRegistry::add(const QString &slug, ActionWorker *worker, CancelFlag cancel) {
    // When the slug is taken, try_emplace leaves the running job's entry untouched and second is
    // false.
    return jobs_.try_emplace(slug, RunningJob{worker, std::move(cancel), {}}).second;
}

bool JobRegistry::record_progress(const QString &slug, const ActionWorker *worker, qint64 done, qint64 total,
                                  const QString &text) {
    const auto job = jobs_.find(slug);
    // The worker must match too, since a later job may hold the same slug.
    if (job == jobs_.end() || job->second.worker != worker || job->second.state.cancel_requested)
        return false;
    JobState &state = job->second.state;
    state.reported = true;
    state.done = done;
    state.total = total;
    state.text = text;
    return true;
}

bool JobRegistry::request_cancel(const QString &slug) {
    const auto job = jobs_.find(slug);
    if (job == jobs_.end() || job->second.state.cancel_requested)
        return false;
    job->second.state.cancel_requested = true;
    // The entry stays until remove, so the slug still counts as running while the job winds down.
    job->second.cancel->store(true);
    return true;
}

std::optional<JobEnd> JobRegistry::remove(const QString &slug, const ActionWorker *worker, JobEnd ended) {
    const auto job = jobs_.find(slug);
    if (job == jobs_.end() || job->second.worker != worker)
        return std::nullopt;
    // Read before erase, which invalidates the iterator; this overwrites the caller's value.
    ended.cancelled = job->second.state.cancel_requested;
    jobs_.erase(job);
    return ended;
}

void JobRegistry::cancel_all() {
    // cancel_requested stays as it was, so progress is still recorded.
    for (auto &[slug, job] : jobs_)
        job.cancel->store(true);
}

} // namespace thornmere::app
