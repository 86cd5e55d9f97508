#pragma once

// The window's worker threads: a catalog load, and a job. Each touches no widget and hands its results to
// the UI thread through queued signals.
#include "app/jobs.h"
#include "modules/catalog.h"
#include "modules/manifest.h"
#include "modules/selfupdate.h"
#include "platform/http.h"

#include <QString>
#include <QThread>

#include <chrono>
#include <map>
#include <vector>

namespace thornmere::app {

using Games = std::vector<catalog::GameInfo>;
using ManifestsBySlug = std::map<QString, manifest::Manifest>;

// Loads the catalog and the manifest of every configured modpack off the UI thread, all side by side. A
// cancelled load ends within about a second and reports nothing.
class CatalogWorker : public QThread {
    Q_OBJECT

public:
    // With early_cache, the cached library (when there is one) is handed over first, before the network is
    // asked, so a start on a network that drops packets shows cards at once.
    explicit CatalogWorker(QObject *parent = nullptr, bool early_cache = false);
    void cancel() { cancel_->store(true); }

Q_SIGNALS:
    void cached(const thornmere::app::Games &games);
    void loaded(const thornmere::app::Games &games, const thornmere::app::ManifestsBySlug &manifests, bool from_cache);
    void failed(const QString &text);

protected:
    void run() override;

private:
    CancelFlag cancel_ = make_cancel_flag();
    bool early_cache_ = false;
};

// Reads the launcher's update file off the UI thread: found when it names a version newer than `running`.
// A cancelled check reports nothing.
class UpdateCheckWorker : public QThread {
    Q_OBJECT

public:
    explicit UpdateCheckWorker(QString running, QObject *parent = nullptr);
    void cancel() { cancel_->store(true); }

Q_SIGNALS:
    void found(const thornmere::selfupdate::UpdateInfo &info);
    void failed(const QString &text);

protected:
    void run() override;

private:
    CancelFlag cancel_ = make_cancel_flag();
    QString running_;
};

// Runs one job on its own thread; ends in exactly one of finished_ok and failed.
class ActionWorker : public QThread {
    Q_OBJECT

public:
    explicit ActionWorker(Job fn, QObject *parent = nullptr);

Q_SIGNALS:
    void progressed(qint64 done, qint64 total, const QString &text);
    void finished_ok(const QString &summary, const thornmere::app::ModFailures &failed);
    void failed(const QString &text);

protected:
    void run() override;

private:
    Job fn_;
};

} // namespace thornmere::app
