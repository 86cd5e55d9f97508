/*
 * Turns three kinds of blocking work into signals: loading the library with its manifests, asking
 * for a newer launcher, and running a job. The work sits in run(), on the worker's own thread, and
 * what it throws is caught there, since an exception leaving a thread would end the program.
 * Cancelling sets a flag that the calls in run() are handed; it does not stop the thread by
 * itself.
 */
#include "app/workers.h"

#include "modules/config.h"
#include "platform/errors.h"

#include <QMetaType>
#include <QScopeGuard>

#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

namespace thornmere::app {

// Queued signals copy their arguments, so Qt must know these types by the names used in the signal
// declarations.
CatalogWorker::CatalogWorker(QObject *parent, bool early_cache) : QThread(parent), early_cache_(early_cache) {
    qRegisterMetaType<Games>("thornmere::app::Games");
    qRegisterMetaType<ManifestsBySlug>("thornmere::app::ManifestsBySlug");
}

void CatalogWorker::run() {
    if (early_cache_) {
        if (auto games = catalog::load_cached_catalog())
            Q_EMIT cached(*games);
    }
    // The manifests are asked for beside the catalog, each on a thread of its own: hosts that never answer
    // then cost one time-out, not one after another.
    const config::ManifestMap configured = config::MODPACK_MANIFESTS();
    // The fetches get a flag of their own, so a failed catalog can stop them without marking the
    // whole load as cancelled.
    const CancelFlag stop_manifests = make_cancel_flag();
    stop_manifests->follow(cancel_);
    const http::Seconds step_timeout = config::timeouts().manifest;
    // Sized once and never grown: each fetch holds a reference to its own slot, so no lock is
    // needed.
    std::vector<std::optional<manifest::Manifest>> arrived(configured.size());
    std::vector<std::unique_ptr<QThread>> fetches;
    // They write into this frame: every way out waits for them, and a load that has failed stops them first.
    const auto joined = qScopeGuard([&] {
        for (const auto &fetch : fetches)
            fetch->wait();
    });
    for (std::size_t i = 0; i < configured.size(); ++i) {
        fetches.emplace_back(
            QThread::create([url = configured[i].second, &slot = arrived[i], stop_manifests, step_timeout] {
                try {
                    slot = manifest::Manifest::from_url(url, step_timeout, stop_manifests);
                } catch (...) {
                    // The card shows its offline form; there is nothing to tell the player here.
                }
            }));
        fetches.back()->setObjectName(QStringLiteral("Manifest fetch"));
        fetches.back()->start();
    }
    Games games;
    bool from_cache = false;
    try {
        std::tie(games, from_cache) = catalog::load_catalog(cancel_);
    } catch (const Cancelled &) {
        return;
    } catch (const std::exception &e) {
        Q_EMIT failed(error_text(e));
        stop_manifests->store(true);
        return;
    }
    // The slots may be read only after their threads have ended; the guard above would wait too
    // late for that.
    for (const auto &fetch : fetches)
        fetch->wait();
    if (cancel_->load())
        return;
    ManifestsBySlug manifests;
    // A fetch that failed leaves its slot empty, so its slug is simply absent from the map.
    for (std::size_t i = 0; i < configured.size(); ++i)
        if (arrived[i])
            manifests.insert_or_assign(configured[i].first, std::move(*arrived[i]));
    Q_EMIT loaded(games, manifests, from_cache);
}

UpdateCheckWorker::UpdateCheckWorker(QString running, QObject *parent) : QThread(parent), running_(std::move(running)) {
    qRegisterMetaType<selfupdate::UpdateInfo>("thornmere::selfupdate::UpdateInfo");
}

void UpdateCheckWorker::run() {
    try {
        if (auto info = selfupdate::newer_version(running_, cancel_))
            Q_EMIT found(*info);
    } catch (const Cancelled &) {
    } catch (const std::exception &e) {
        // A cancelled check can also surface as an ordinary error, which is then kept quiet.
        if (!cancel_->load())
            Q_EMIT failed(error_text(e));
    }
}

ActionWorker::ActionWorker(Job fn, QObject *parent) : QThread(parent), fn_(std::move(fn)) {
    qRegisterMetaType<ModFailures>("thornmere::app::ModFailures");
}

void ActionWorker::run() {
    try {
        const JobOutcome outcome =
            fn_([this](qint64 done, qint64 total, const QString &text) { Q_EMIT progressed(done, total, text); });
        Q_EMIT finished_ok(outcome.summary, outcome.failed);
    } catch (const std::exception &e) {
        Q_EMIT failed(error_text(e));
    } catch (...) {
        // Catches what is not a std::exception, so the job still ends in a signal.
        Q_EMIT failed(QStringLiteral("Error: the job stopped with an unknown error"));
    }
}

} // namespace thornmere::app
