#pragma once

#include "catalog.h"
#include "manifest.h"

#include <QFrame>
#include <QString>
#include <QThread>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <vector>

class QApplication;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace thornmere::app {

inline const QString APP_VERSION = QStringLiteral("0.1.0");

using Games = std::vector<catalog::GameInfo>;
using ManifestsBySlug = std::map<QString, manifest::Manifest>;
// A button's action: a function without arguments.
using Action = std::function<void()>;

// Creates the application, applies the theme, shows the window and runs the event loop; its result.
int main();

namespace detail {
// Fonts, the style sheet and the window icon, in that order; a missing or unreadable icon is ignored.
void apply_theme(QApplication &application);
} // namespace detail

// Loads the catalog and the manifest of every configured modpack off the UI thread.
class CatalogWorker : public QThread {
    Q_OBJECT

public:
    explicit CatalogWorker(QObject *parent = nullptr);

Q_SIGNALS:
    void loaded(const thornmere::app::Games &games, const thornmere::app::ManifestsBySlug &manifests,
                bool from_cache);
    void failed(const QString &text);

protected:
    void run() override;
};

class GameCard : public QFrame {
    Q_OBJECT

public:
    explicit GameCard(catalog::GameInfo game, QWidget *parent = nullptr);

    void set_actions(const QString &primary, Action on_primary, const std::optional<QString> &secondary = std::nullopt,
                     Action on_secondary = {});
    void set_busy(bool busy);
    void on_progress(qint64 done, qint64 total, const QString &text);

    const catalog::GameInfo game;
    QLabel *status = nullptr;
    QProgressBar *bar = nullptr;
    QPushButton *btn_primary = nullptr;
    QPushButton *btn_secondary = nullptr;

private:
    bool wired_primary_ = false;
    bool wired_secondary_ = false;
};

class MainWindow : public QWidget {
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    // Waits for workers still running: a QThread must never be destroyed while its thread runs.
    ~MainWindow() override;

    const ManifestsBySlug &manifests() const { return manifests_; }
    const std::vector<QThread *> &workers() const { return workers_; }

    QPushButton *btn_refresh = nullptr;
    QLabel *head_note = nullptr;
    QScrollArea *scroll = nullptr;
    QWidget *grid_host = nullptr;
    QGridLayout *grid = nullptr;

private:
    void load_catalog();
    void on_catalog(const Games &games, const ManifestsBySlug &manifests, bool from_cache);
    void on_catalog_failed(const QString &msg);
    void refresh_card(GameCard *card);

    // Every worker this window started, in start order; owned here until the window goes.
    std::vector<QThread *> workers_;
    ManifestsBySlug manifests_;
};

} // namespace thornmere::app
