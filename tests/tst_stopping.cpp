// Stopping a job that waits on a server which has stopped answering: Cancel, and closing the window. Under Wine
// it runs on the platform's own windows, not offscreen: how a wake-up reaches a thread, how the window repaints
// and how a process ends after its window closed are the platform's.
#include "app/card.h"
#include "app/window.h"

#include "loopbackserver.h"
#include "modules/config.h"
#include "modules/library.h"
#include "services/services.h"
#include "testenv.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <memory>

using namespace thornmere;
using namespace std::chrono_literals;
using app::GameCard;
using app::MainWindow;

namespace {

constexpr int LONG = 60000; // generous: Wine starts threads and TLS slowly
const QString SLUG = QStringLiteral("cinderbrook");
const char *const CHILD_OPTION = "--close-with-a-job-running";

// A pattern made ready while the program starts, before the ordinary initializers of the libraries, as one of
// the launcher's own happened to be: whatever the order of initializers, a job's thread must end cleanly (with
// MinGW, one that matched with Qt's JIT frees its JIT stack from freed memory, and the process then never ends).
struct EarlyPattern {
    EarlyPattern() {
        QRegularExpression pattern(QStringLiteral("^v?(\\d+)\\.(\\d+)"));
        pattern.optimize();
    }
};
#if defined(__GNUC__)
const EarlyPattern early_pattern __attribute__((init_priority(1000)));
#endif

// A server that has stopped answering at one step of the download.
class Stall {
public:
    explicit Stall(const QString &stage) : stage_(stage) {
        if (stage == QLatin1String("silent")) {
            // Connections are taken, nothing is ever read or sent: the TLS handshake never completes.
            silent_ = std::make_unique<QTcpServer>();
            silent_->listen(QHostAddress::LocalHost);
            url_ = QStringLiteral("https://127.0.0.1:%1/games/Cinderbrook.zip").arg(silent_->serverPort());
            return;
        }
        server_ = std::make_unique<testing::LoopbackServer>();
        const bool mid_body = stage == QLatin1String("body stalls");
        server_->route(QStringLiteral("/games/Cinderbrook.zip"), [mid_body](const testing::SeenRequest &) {
            testing::Reply reply;
            if (mid_body) {
                reply.generated_size = 8 << 20;
                reply.stall_after = 1 << 20;
            } else {
                reply.stall_before_headers = true;
            }
            return reply;
        });
        url_ = server_->url(QStringLiteral("/games/Cinderbrook.zip")).toString();
    }

    catalog::GameInfo game() const {
        catalog::GameInfo game;
        game.slug = SLUG;
        game.title = QStringLiteral("Cinderbrook");
        game.kind = catalog::GameKind::Download;
        game.version = QStringLiteral("1.0.0");
        game.download_url = url_;
        return game;
    }

    // The job waits at the stalled step.
    bool reached(const GameCard *card) const {
        if (silent_)
            return silent_->hasPendingConnections();
        if (stage_ == QLatin1String("body stalls"))
            return card->bar->maximum() > 0 && card->bar->value() > 0;
        for (const testing::SeenRequest &seen : server_->requests())
            if (seen.path == QLatin1String("/games/Cinderbrook.zip"))
                return true;
        return false;
    }

private:
    QString stage_;
    QString url_;
    std::unique_ptr<QTcpServer> silent_;
    std::unique_ptr<testing::LoopbackServer> server_;
};

void add_stages() {
    QTest::addColumn<QString>("stage");
    QTest::newRow("no TLS handshake") << "silent";
    QTest::newRow("no answer to the request") << "no answer";
    QTest::newRow("body stops") << "body stalls";
}

// What a stopped job may leave: at most a part file to go on from, never the game or a record of it.
QString damage_left() {
    if (library::get_installed(SLUG))
        return QStringLiteral("the game is recorded as installed");
    const QDir folder(library::games_dir() + QLatin1Char('/') + SLUG);
    for (const QString &name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (!name.endsWith(QLatin1String(".part")) && !name.endsWith(QLatin1String(".part.json")))
            return QStringLiteral("%1 is in the game's folder").arg(name);
    return {};
}

// The texts a label was painted with: a change that is never painted is one the player never sees.
class PaintedTexts : public QObject {
public:
    explicit PaintedTexts(QLabel *label) : label_(label) { label->installEventFilter(this); }
    QStringList texts;
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            texts << label_->text();
        return false;
    }

private:
    QLabel *label_;
};

// Points the catalog at a port that refuses, so the window's own load ends at once and changes nothing.
void settings_without_a_catalog(const testing::RefusingPort &refusing) {
    const QString nowhere = QStringLiteral("127.0.0.1:%1").arg(refusing.port());
    config::set_settings({QStringLiteral("https://") + nowhere, QStringLiteral("k"), nowhere, {}});
}

GameCard *start_the_job(MainWindow &window, const Stall &stall) {
    window.on_catalog({stall.game()}, {}, false);
    const auto cards = window.cards();
    if (cards.size() != 1)
        return nullptr;
    GameCard *card = cards.front();
    QTest::mouseClick(card->btn_primary, Qt::LeftButton);
    return QTest::qWaitFor([&] { return stall.reached(card); }, LONG) ? card : nullptr;
}

// The program run as a child: a window closed while its job waits on a stalled server. Returns what went wrong;
// the process itself must then end, which is what the parent watches.
QString close_with_a_job_running(const QString &stage) {
    testing::TestEnv env;
    const testing::RefusingPort refusing;
    settings_without_a_catalog(refusing);
    const testing::ScopedTimeouts long_steps({.game_download = 120s});
    const Stall stall(stage);
    auto window = std::make_unique<MainWindow>();
    window->show();
    if (!QTest::qWaitFor([&] { return window->btn_refresh->isEnabled(); }, LONG))
        return QStringLiteral("the catalog load did not end");
    if (!start_the_job(*window, stall))
        return QStringLiteral("the job did not reach the stalled step");
    QPointer<QThread> worker = window->workers().back();
    window->close();
    window.reset();
    if (!worker.isNull())
        return QStringLiteral("the job's worker outlived the window");
    return damage_left();
}

} // namespace

class TestStopping : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::TestEnv> env;
    std::optional<testing::ScopedTimeouts> timeouts;
    std::unique_ptr<testing::RefusingPort> refusing;
    std::unique_ptr<MainWindow> window;

private Q_SLOTS:
    void init() {
        env = std::make_unique<testing::TestEnv>();
        refusing = std::make_unique<testing::RefusingPort>();
        settings_without_a_catalog(*refusing);
        // Far beyond the waits below: only the cancel can end a stalled step in time.
        timeouts.emplace(config::Timeouts{.game_download = 120s});
        window = std::make_unique<MainWindow>();
        window->show();
        QTRY_VERIFY_WITH_TIMEOUT(window->btn_refresh->isEnabled(), LONG);
    }

    void cleanup() {
        window.reset();
        timeouts.reset();
        config::set_settings(config::built_in_settings());
        refusing.reset();
        env.reset();
    }

    void cancel_reaches_a_stalled_step_data() { add_stages(); }
    void cancel_reaches_a_stalled_step() {
        QFETCH(QString, stage);
        const Stall stall(stage);
        GameCard *card = start_the_job(*window, stall);
        QVERIFY(card);
        QVERIFY(card->btn_cancel && card->btn_cancel->isVisible());
        PaintedTexts painted(card->status);

        QTest::mouseClick(card->btn_cancel, Qt::LeftButton);
        QCOMPARE(card->status->text(), QStringLiteral("Cancelling\u2026"));
        QVERIFY(!card->btn_cancel->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(!window->job_running(SLUG), LONG);
        QCOMPARE(card->status->text(), QStringLiteral("Cancelled."));
        // Shown without the player moving the mouse: the window's own event loop was woken to paint it.
        QTRY_VERIFY_WITH_TIMEOUT(painted.texts.contains(QStringLiteral("Cancelled.")), LONG);
        QVERIFY(card->bar->isHidden());
        QVERIFY(card->btn_cancel->isHidden());
        QCOMPARE(card->btn_primary->text(), QStringLiteral("Install"));
        QVERIFY(card->btn_primary->isEnabled());
        const QString damage = damage_left();
        QVERIFY2(damage.isEmpty(), qPrintable(damage));
    }

    // What the player does: close the launcher while a download hangs. The process must end, not linger
    // invisible after its window has gone.
    void process_ends_after_closing_with_a_job_running_data() { add_stages(); }
    void process_ends_after_closing_with_a_job_running() {
        QFETCH(QString, stage);
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Started as a player starts the launcher: without the settings this process has made for itself.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_ENABLE_REGEXP_JIT"));
        child.setProcessEnvironment(environment);
        child.start(
            QCoreApplication::applicationFilePath(),
            {QString::fromLatin1(CHILD_OPTION), stage, QStringLiteral("-platform"), QGuiApplication::platformName()});
        QVERIFY2(child.waitForStarted(LONG), qPrintable(child.errorString()));
        const bool ended = child.waitForFinished(LONG);
        if (!ended) {
            child.kill();
            child.waitForFinished(LONG);
        }
        const QString said = QString::fromLocal8Bit(child.readAll());
        QVERIFY2(ended, qPrintable(QStringLiteral("still running long after its window closed; it said: ") + said));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() == 0, qPrintable(said));
    }
};

int main(int argc, char **argv) {
    if (argc >= 3 && qstrcmp(argv[1], CHILD_OPTION) == 0) {
        QApplication application(argc, argv);
        const QString failure = close_with_a_job_running(QString::fromLocal8Bit(argv[2]));
        if (!failure.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(failure));
            return 1;
        }
        return 0;
    }
    QApplication application(argc, argv);
    application.setAttribute(Qt::AA_Use96Dpi, true);
    TestStopping test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_stopping.moc"
