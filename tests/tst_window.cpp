/*
 * Tests the main window and its game cards, largely against a loopback server whose catalog and
 * manifest replies are fields of the test class. init() sets up environment, server and settings;
 * serve() and serve_manifest() change the replies under a mutex. A typical test sets the replies,
 * creates a MainWindow, which begins loading in its constructor, waits for idle() and compares
 * grid, header note and manifests. Tests of placing and drawing hand games to on_catalog()
 * directly, and others build a lone GameCard. Event filters record what passes between two checks,
 * such as Refresh coming back or a card moving.
 */
#include "app/app.h"
#include "app/card.h"
#include "app/window.h"

#include "app/theme.h"
#include "democommunity.h"
#include "loopbackserver.h"
#include "modules/config.h"
#include "modules/installer.h"
#include "modules/library.h"
#include "testenv.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QMoveEvent>
#include <QMutex>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStyle>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <map>
#include <memory>
#include <optional>

using namespace thornmere;
using app::GameCard;
using app::MainWindow;
using Json = nlohmann::ordered_json;

namespace {

// A catalog row in the form the server sends. The download address does not lead to the test
// server, and the tests that use these rows do not start the download.
Json download_row(const QString &slug, const QString &title) {
    return Json{{"slug", slug.toStdString()},
                {"title", title.toStdString()},
                {"genre", "Roguelike"},
                {"platform", "Windows"},
                {"accent", "#7a4ac9"},
                {"version", "1.0"},
                {"download_url", "https://downloads.example/" + slug.toStdString() + ".zip"}};
}

// A small manifest with a single mod. Tests vary the version to tell an old manifest from a new
// one, or to make an update due.
Json pack_manifest(const QString &version) {
    return Json{{"packName", "Ember Hollow"},
                {"packVersion", version.toStdString()},
                {"gameVersion", "1.21.0"},
                {"mods", Json::array({Json{{"name", "Carry On"}, {"modid", "carryon"}}})}};
}

// Kind, version and accent keep their defaults; a test that depends on them sets them itself.
catalog::GameInfo game_with(const QString &genre, const QString &platform) {
    catalog::GameInfo game;
    game.slug = QStringLiteral("g");
    game.title = QStringLiteral("G");
    game.genre = genre;
    game.platform = platform;
    return game;
}

// n download entries, "game-<k>" for k counted from `shift` (modulo 600).
app::Games games_of(int n, int shift) {
    // games_of(500, 7) gives game-7 to game-506. The slugs stay distinct as long as n is at most
    // 600; beyond that they repeat.
    app::Games games;
    for (int i = 0; i < n; ++i) {
        catalog::GameInfo game = game_with(QStringLiteral("Roguelike"), QStringLiteral("Windows"));
        game.slug = QStringLiteral("game-%1").arg((i + shift) % 600);
        game.title = QStringLiteral("Game %1").arg((i + shift) % 600);
        game.kind = catalog::GameKind::Download;
        game.version = QStringLiteral("1.0");
        game.download_url = QStringLiteral("https://downloads.example/%1.zip").arg(game.slug);
        games.push_back(game);
    }
    return games;
}

// The card is borrowed from the window. A refresh can delete it, so a list taken before one is
// good for comparing addresses, while a QPointer tells whether the card still exists.
struct Placed {
    GameCard *card;
    int row;
    int column;
};

// Goes through the layout's items in their own order and reads the cells from the layout, not from
// the cards' positions, so it works before the window is shown.
QList<Placed> placed_cards(const MainWindow &window) {
    QList<Placed> cards;
    for (int i = 0; i < window.grid->count(); ++i) {
        int row = 0, column = 0, rows = 0, columns = 0;
        window.grid->getItemPosition(i, &row, &column, &rows, &columns);
        // Widgets that are not cards are passed over, such as the label an empty library shows.
        // The result can therefore be shorter than grid->count().
        if (auto *card = qobject_cast<GameCard *>(window.grid->itemAt(i)->widget()))
            cards.append({card, row, column});
    }
    return cards;
}

// No load runs, and none of the window's workers is left: each has gone with its thread.
bool idle(const MainWindow &window) { return window.btn_refresh->isEnabled() && window.workers().empty(); }

// Notes, at the moment Refresh comes back, whether the load's worker had gone with its thread and what the
// header said.
class EnableWatch : public QObject {
public:
    // Made after the window, whose first load is already running, and still in time: the result of
    // that load comes in through the event loop, not in the constructor.
    EnableWatch(MainWindow *window) : window_(window) { window->btn_refresh->installEventFilter(this); }
    QList<QPair<bool, QString>> seen; // (no worker left, header note) at each enabling
    bool eventFilter(QObject *object, QEvent *event) override {
        // EnabledChange is sent for disabling as well; asking the button keeps just the moments at
        // which Refresh becomes usable. State and note are taken right then, since a later look
        // could not tell what came first.
        if (event->type() == QEvent::EnabledChange && window_->btn_refresh->isEnabled())
            seen.append({window_->workers().empty(), window_->head_note->text()});
        return QObject::eventFilter(object, event);
    }

private:
    // Borrowed: the tests declare the watch after the window, so it goes first.
    MainWindow *window_;
};

// A loopback port that takes no connection: it listens with its queue of connections full and accepts none,
// so the system drops further attempts unanswered (Linux does; Windows refuses them instead).
class DroppingPort {
public:
    // Opens up to 16 connections until one fails to get through. How that one fails tells what the
    // system does with a full queue; if none fails, drops() stays false.
    DroppingPort() {
        // Has to come before listen(), which hands the size of the queue to the system.
        listener_.setListenBacklogSize(1);
        listener_.listen(QHostAddress::LocalHost);
        // Keeps Qt from accepting, so that finished connections stay in the system's queue and
        // fill it.
        listener_.pauseAccepting();
        for (int i = 0; i < 16; ++i) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->connectToHost(QHostAddress::LocalHost, listener_.serverPort());
            if (!socket->waitForConnected(500)) {
                // A time-out means that the attempt got no answer, which is the silence the test
                // wants. A refusal ends with another error and leaves drops_ false.
                drops_ = socket->error() == QAbstractSocket::SocketTimeoutError;
                socket->abort();
                return;
            }
            // Kept open for as long as this object lives: a socket that closed could free its
            // place in the queue and let a later connection in.
            queued_.push_back(std::move(socket));
        }
    }
    quint16 port() const { return listener_.serverPort(); }
    bool drops() const { return drops_; }

private:
    QTcpServer listener_;
    std::vector<std::unique_ptr<QTcpSocket>> queued_;
    bool drops_ = false;
};

// Every move and resize of a card while it is shown, as (card, new geometry).
class GeometryWatch : public QObject {
public:
    // Installed on the application and not on the cards, because cards created later have to be
    // seen too. The destructor takes it off again.
    explicit GeometryWatch(QWidget *host) : host_(host) { qApp->installEventFilter(this); }
    ~GeometryWatch() override { qApp->removeEventFilter(this); }
    QList<QPair<GameCard *, QRect>> seen;
    bool eventFilter(QObject *object, QEvent *event) override {
        auto *card = qobject_cast<GameCard *>(object);
        // Limits the record to shown cards directly inside the watched host; moves of a card that
        // is still hidden are not seen by the player and do not count.
        if (card && card->parentWidget() == host_ && card->isVisible() &&
            (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
            // Puts the event's own position or size over the current geometry, so an entry holds
            // what this very event announces.
            QRect now = card->geometry();
            if (event->type() == QEvent::Move)
                now.moveTopLeft(static_cast<QMoveEvent *>(event)->pos());
            else
                now.setSize(static_cast<QResizeEvent *>(event)->size());
            seen.append({card, now});
        }
        return QObject::eventFilter(object, event);
    }

private:
    QWidget *host_;
};

} // namespace

class TestWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::TestEnv> env;
    std::unique_ptr<testing::LoopbackServer> server;
    // Read by the server's thread while the test changes them.
    QMutex mutex;
    Json rows = Json::array();
    int catalog_status = 200;
    int catalog_delay_ms = 0;
    Json manifest = pack_manifest(QStringLiteral("1.4.0"));
    int manifest_status = 200;

    // Host and port without the scheme, the form in which the settings take it and the failure
    // note prints it.
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(server->port()); }

    // The three fields change under one lock, so a request meets either the old reply or the new
    // one, not a mixture. The defaults also undo an earlier error status or delay.
    void serve(const Json &new_rows, int status = 200, int delay_ms = 0) {
        QMutexLocker lock(&mutex);
        rows = new_rows;
        catalog_status = status;
        catalog_delay_ms = delay_ms;
    }

    void serve_manifest(const Json &document, int status = 200) {
        QMutexLocker lock(&mutex);
        manifest = document;
        manifest_status = status;
    }

    // Titles follow the index as slugs do, "Game 0" for game-0 and so on, so a test can tell from
    // a title which place a card should have.
    Json rows_of(int n) {
        Json list = Json::array();
        for (int i = 0; i < n; ++i)
            list.push_back(download_row(QStringLiteral("game-%1").arg(i), QStringLiteral("Game %1").arg(i)));
        return list;
    }

private Q_SLOTS:
    // The fields live as long as the test object, so they go back to an empty catalog and a good
    // manifest before the routes can serve them.
    void init() {
        env = std::make_unique<testing::TestEnv>();
        server = std::make_unique<testing::LoopbackServer>();
        serve(Json::array());
        serve_manifest(pack_manifest(QStringLiteral("1.4.0")));
        server->route(QStringLiteral("/rest/v1/games"), [this](const testing::SeenRequest &) {
            QMutexLocker lock(&mutex);
            // Read anew for each request: serve() may be called between two loads without setting
            // the route again. A status other than 200 comes with a plain text body, not with the
            // rows.
            auto reply = catalog_status == 200 ? testing::Reply::json(rows)
                                               : testing::Reply::text("upstream unavailable", catalog_status);
            reply.delay_ms = catalog_delay_ms;
            return reply;
        });
        server->route(QStringLiteral("/emberhollow/modpack.json"), [this](const testing::SeenRequest &) {
            QMutexLocker lock(&mutex);
            return manifest_status == 200 ? testing::Reply::json(manifest)
                                          : testing::Reply::text("gone", manifest_status);
        });
        // The same server plays both parts here, the catalog's origin and the manifest's host.
        config::set_settings({server->origin(), QStringLiteral("k"), host(), {}});
    }

    void cleanup() {
        // The server stops first, so that no handler answers while the environment goes; then the
        // settings that name its port are dropped.
        server.reset();
        env.reset();
        config::set_settings(config::built_in_settings());
    }

    void header_note_counts_games_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("note");
        QTest::newRow("empty catalog") << 0 << "0 games";
        QTest::newRow("one game") << 1 << "1 game";
        QTest::newRow("twelve games") << 12 << "12 games";
    }
    void header_note_counts_games() {
        QFETCH(int, count);
        QFETCH(QString, note);
        serve(rows_of(count));
        MainWindow window;
        // No turn of the event loop has passed since the constructor, so this state has to be
        // there at once, before an answer can be shown.
        QCOMPARE(window.head_note->text(), QStringLiteral("Loading\u2026"));
        QVERIFY(!window.btn_refresh->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        QCOMPARE(window.head_note->text(), note);
        QCOMPARE(placed_cards(window).size(), count);
        // An empty catalog is a load that worked: the grid then holds one label. After a failed
        // first load it holds nothing at all, see failed_first_load_leaves_grid_empty().
        if (count == 0) {
            QCOMPARE(window.grid->count(), 1);
            auto *label = qobject_cast<QLabel *>(window.grid->itemAt(0)->widget());
            QVERIFY(label);
            QCOMPARE(label->text(), QStringLiteral("No installable games yet \u2014 check back soon."));
        }
        // None of these catalogs lists the pack, yet its manifest is there: it does not depend on
        // a row.
        QVERIFY(window.manifests().count(QStringLiteral("ember-hollow")));
    }

    void seven_cards_fill_rows_of_three() {
        Json list = rows_of(6);
        // A second row with the slug game-0 must get a card of its own rather than replace the
        // first.
        list.push_back(download_row(QStringLiteral("game-0"), QStringLiteral("Same slug again")));
        serve(list);
        MainWindow window;
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        const auto cards = placed_cards(window);
        QCOMPARE(cards.size(), 7);
        // The place follows from the index alone: card 6 lands in row 6 / 3 = 2 and column 6 % 3 =
        // 0.
        for (int i = 0; i < 7; ++i) {
            QCOMPARE(cards[i].row, i / 3);
            QCOMPARE(cards[i].column, i % 3);
            QCOMPARE(cards[i].card->game.title, i < 6 ? QStringLiteral("Game %1").arg(i) : "Same slug again");
        }
    }

    void default_size_holds_three_columns_data() {
        QTest::addColumn<bool>("theme");
        QTest::addColumn<int>("games");
        QTest::newRow("plain style, 12 games") << false << 12;
        QTest::newRow("launcher theme, 12 games") << true << 12;
        QTest::newRow("launcher theme, 30 games") << true << 30;
    }
    void default_size_holds_three_columns() {
        QFETCH(bool, theme);
        QFETCH(int, games);
        // The style sheet belongs to the application, which the tests share, so it is taken off
        // even when a check below fails.
        const auto restore = qScopeGuard([] { qApp->setStyleSheet(QString()); });
        if (theme)
            app::detail::apply_theme(*qApp);
        serve(rows_of(games));
        MainWindow window;
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        // Qt works out layouts in posted LayoutRequest events. Delivering them here means that the
        // sizes and scroll bars checked next are settled ones.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        QVERIFY(window.scroll->verticalScrollBar()->isVisible());
        QVERIFY(!window.scroll->horizontalScrollBar()->isVisible());
        for (const Placed &placed : placed_cards(window)) {
            // QRect::right() is left + width - 1, the last column of pixels the card covers, so
            // "less than the viewport's width" means that it fits entirely.
            const QRect in_view(placed.card->mapTo(window.scroll->viewport(), QPoint(0, 0)), placed.card->size());
            QVERIFY(in_view.right() < window.scroll->viewport()->width());
        }
        // The vertical bar is not there for nothing: a short library needs none, and still no horizontal one.
        serve(rows_of(3));
        window.btn_refresh->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        // Cards dropped by the refresh may still be waiting for their deletion. They go first, and
        // then the layout is worked out for the three that remain.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        QVERIFY(!window.scroll->verticalScrollBar()->isVisible());
        QVERIFY(!window.scroll->horizontalScrollBar()->isVisible());
    }

    void refresh_keeps_the_cards_of_unchanged_entries() {
        Json list = rows_of(4);
        list.push_back(download_row(QStringLiteral("game-0"), QStringLiteral("Same slug again")));
        serve(list);
        MainWindow window;
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        const auto before = placed_cards(window);
        QCOMPARE(before.size(), 5);

        // game-1 changes its title, game-2 goes, a new game comes first; the rest stay as they were.
        Json next = Json::array({download_row(QStringLiteral("game-9"), QStringLiteral("Game 9"))});
        // The rows of unchanged entries are reused as they are, so they match the first catalog in
        // each field, not just in the slug.
        next.push_back(list[0]);
        next.push_back(download_row(QStringLiteral("game-1"), QStringLiteral("Game 1, remastered")));
        next.push_back(list[3]);
        next.push_back(list[4]);
        serve(next);
        // A QPointer turns null when its object is deleted, so the checks below tell a destroyed
        // card from one that was merely taken off the grid.
        QPointer<GameCard> changed = before[1].card, gone = before[2].card;
        window.btn_refresh->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        // deleteLater() takes effect when its event is delivered; sending it here spares the
        // checks from depending on how far the event loop has got.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(changed.isNull());
        QVERIFY(gone.isNull());
        const auto after = placed_cards(window);
        QCOMPARE(after.size(), 5);
        // The new order is game-9, game-0, game-1, game-3 and the second game-0. The kept cards
        // thus go from places 0, 3 and 4 to places 1, 3 and 4, and equal addresses prove that they
        // were reused.
        QCOMPARE(after[1].card, before[0].card);
        QCOMPARE(after[3].card, before[3].card);
        QCOMPARE(after[4].card, before[4].card); // the second card of a slug is kept apart from the first
        QCOMPARE(after[2].card->game.title, QStringLiteral("Game 1, remastered"));
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(after[i].row, i / 3);
            QCOMPARE(after[i].column, i % 3);
            QVERIFY(after[i].card->isVisible());
            QCOMPARE(after[i].card->status->text(), QStringLiteral("Not installed"));
        }
        // A reused card must still take new actions and run them once for one click.
        int clicks = 0;
        after[1].card->set_actions(QStringLiteral("Play"), [&] { ++clicks; });
        after[1].card->btn_primary->click();
        QCOMPARE(clicks, 1);
    }

    void refresh_of_the_same_catalog_reads_every_state_again() {
        serve(rows_of(4));
        MainWindow window;
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        const auto before = placed_cards(window);
        QCOMPARE(before[2].card->status->text(), QStringLiteral("Not installed"));
        // Installs game-2 without the window knowing: the file and the library's record change
        // while the catalog stays the same. The refresh has to find this out by reading the state
        // again.
        const QString exe = library::game_dir(QStringLiteral("game-2")) + QStringLiteral("/game.exe");
        testing::write_all(exe, "MZ");
        library::set_installed(QStringLiteral("game-2"), QStringLiteral("1.0"), exe);
        // Stands for a message left over from an earlier action. It must give way to the state
        // that is read, although neither the entry nor its card has changed.
        before[0].card->status->setText(QStringLiteral("Launched. Have fun!"));

        window.btn_refresh->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        const auto after = placed_cards(window);
        QCOMPARE(after.size(), 4);
        for (int i = 0; i < 4; ++i) {
            // Same card, same cell: what the refresh renews is the state shown on the card.
            QCOMPARE(after[i].card, before[i].card);
            QCOMPARE(after[i].row, i / 3);
            QCOMPARE(after[i].column, i % 3);
        }
        QCOMPARE(after[0].card->status->text(), QStringLiteral("Not installed"));
        QCOMPARE(after[2].card->status->text(), QStringLiteral("Installed \u00b7 v1.0"));
        QCOMPARE(after[2].card->btn_primary->text(), QStringLiteral("Play"));
        QCOMPARE(window.head_note->text(), QStringLiteral("4 games"));
    }

    // A catalog too large for one turn comes in over several; the grid is whole and in order once it says so,
    // and a catalog arriving meanwhile replaces the one still being placed.
    void large_catalog_is_placed_over_turns_data() {
        // The small counts may be done in one turn, the large ones are there to need several. In
        // the last two rows a second catalog arrives while the first is still being placed.
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second"); // 0: no second catalog
        QTest::newRow("one card") << 1 << 0;
        QTest::newRow("a screenful") << 12 << 0;
        QTest::newRow("many cards") << 400 << 0;
        QTest::newRow("smaller catalog while placing") << 400 << 30;
        QTest::newRow("larger catalog while placing") << 300 << 500;
    }

    void large_catalog_is_placed_over_turns() {
        QFETCH(int, first);
        QFETCH(int, second);
        MainWindow window;
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        // The window's own first load brings an empty catalog; waiting for its grid keeps its
        // completion out of the count that the spy starts next.
        QTRY_VERIFY_WITH_TIMEOUT(window.grid_complete(), 5000);
        QSignalSpy completed(&window, &MainWindow::grid_completed);
        // Handing over the games directly leaves the network out, so that two catalogs can follow
        // each other without a turn of the event loop between them.
        window.on_catalog(games_of(first, 0), {}, false);
        // Some cards must be there when the call returns, not just after a later turn.
        QVERIFY(!window.cards().empty());
        app::Games expected = games_of(first, 0);
        if (second) {
            // Still placing the first: in the same turn, the second arrives.
            window.on_catalog(games_of(second, 7), {}, false);
            // Shifted by 7, the second catalog starts at game-7. It shares slugs with the first
            // but at other places, so a card left in its old cell would show up in the comparison
            // below.
            expected = games_of(second, 7);
        }
        QTRY_VERIFY_WITH_TIMEOUT(window.grid_complete(), 20000);
        // One completion for two catalogs: the superseded one must not report its grid as done.
        QCOMPARE(completed.size(), 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const auto placed = placed_cards(window);
        QCOMPARE(placed.size(), qsizetype(expected.size()));
        // Entry, cell, visibility and status are checked for each place, so a gap, a swapped pair
        // or a card still waiting for its state would be caught.
        for (int i = 0; i < int(placed.size()); ++i) {
            QCOMPARE(placed[i].card->game, expected[i]);
            QCOMPARE(placed[i].row, i / 3);
            QCOMPARE(placed[i].column, i % 3);
            QVERIFY(placed[i].card->isVisible());
            QCOMPARE(placed[i].card->status->text(), QStringLiteral("Not installed"));
        }
        // No card of the superseded catalog lingers, shown or not.
        QCOMPARE(window.grid_host->findChildren<GameCard *>(Qt::FindDirectChildrenOnly).size(),
                 qsizetype(expected.size()));
        // The single-card row needs the singular here, "1 game".
        QCOMPARE(window.head_note->text(),
                 QStringLiteral("%1 %2").arg(expected.size()).arg(expected.size() == 1 ? u"game"_qs : u"games"_qs));
    }

    // Cards joining a growing grid leave the cards already placed where they are, a Refresh of the same
    // catalog moves none, and one with a new entry first moves each card once, straight to its new place:
    // a grid laid out again card by card costs more with every card it holds. Right after a Refresh, the view
    // shows no card at an old place, nor one whose entry is gone.
    void placed_cards_stay_put_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("refresh"); // "": none, "same", "new first", "first gone"
        QTest::newRow("filling the grid") << 300 << "";
        QTest::newRow("refresh of the same catalog") << 300 << "same";
        QTest::newRow("refresh with a new entry first") << 300 << "new first";
        QTest::newRow("refresh without the first entry") << 300 << "first gone";
    }

    void placed_cards_stay_put() {
        QFETCH(int, count);
        QFETCH(QString, refresh);
        app::Games games = games_of(count, 0);
        MainWindow window;
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        // Held in an optional because the time to start differs: before the first catalog when
        // filling is watched, otherwise after it, so that the first placing is not counted.
        std::optional<GeometryWatch> watch;
        if (refresh.isEmpty())
            watch.emplace(window.grid_host);
        window.on_catalog(games, {}, false);
        QTRY_VERIFY_WITH_TIMEOUT(window.grid_complete(), 20000);
        // Delivers what is still posted, so that late layout events of the first catalog do not
        // count as moves of the refresh.
        QCoreApplication::sendPostedEvents();
        if (!refresh.isEmpty()) {
            if (refresh == QLatin1String("new first")) {
                // A new first entry pushes each card on by one cell: the card at row 0, column 2
                // has to go to row 1, column 0. Taking the first entry away shifts them the other
                // way.
                catalog::GameInfo added = games.back();
                added.slug = QStringLiteral("newcomer");
                games.insert(games.begin(), added);
            } else if (refresh == QLatin1String("first gone")) {
                games.erase(games.begin());
            }
            watch.emplace(window.grid_host);
            window.on_catalog(games, {}, false);
            // At once, the view shows the new grid's first cards and none at an old place.
            const QRect view = window.grid_host->visibleRegion().boundingRect();
            // An empty region would let the loop below pass without looking at a single card.
            QVERIFY(!view.isEmpty());
            QVERIFY(window.grid->count() > 0);
            // Runs before the event loop turns again. A shown card that reaches into the view has
            // to be in the new grid; the others may still wait for their turn.
            for (GameCard *card : window.grid_host->findChildren<GameCard *>(Qt::FindDirectChildrenOnly))
                if (card->isVisible() && card->geometry().intersects(view))
                    QVERIFY2(window.grid->indexOf(card) >= 0, qPrintable(card->game.slug));
            QTRY_VERIFY_WITH_TIMEOUT(window.grid_complete(), 20000);
            QCoreApplication::sendPostedEvents();
            if (refresh == QLatin1String("same"))
                QCOMPARE(watch->seen.size(), 0);
        }
        const auto placed = placed_cards(window);
        QCOMPARE(placed.size(), qsizetype(games.size()));
        std::map<GameCard *, int> changes;
        for (const auto &[card, geometry] : watch->seen) {
            // Each recorded geometry is held against the place the card has now, at the end. A
            // stop on the way would differ from it, so this proves that a card went straight to
            // its place.
            QCOMPARE(geometry.topLeft(), card->pos());
            QCOMPARE(geometry.size(), card->size());
            ++changes[card];
        }
        // Two are allowed because one placing can come as a move event and a resize event.
        for (const auto &[card, n] : changes)
            QVERIFY2(n <= 2, qPrintable(QStringLiteral("%1 moved or resized %2 times").arg(card->game.slug).arg(n)));
        // No card stays shown outside the grid.
        for (GameCard *card : window.grid_host->findChildren<GameCard *>(Qt::FindDirectChildrenOnly))
            QVERIFY(!card->isVisible() || window.grid->indexOf(card) >= 0);
    }

    // The cards' shared look, set once on the grid, draws every card exactly as the style texts of its own
    // on the card and its labels did, in each state a card can be in.
    void cards_look_as_their_own_style_texts_make_them_data() {
        // Each name picks a branch in the test; "idle" has none and leaves the card as the catalog
        // made it.
        QTest::addColumn<QString>("state");
        QTest::newRow("not installed") << "idle";
        QTest::newRow("two buttons") << "two";
        QTest::newRow("busy, half done") << "busy";
        QTest::newRow("failed mods") << "failed";
        QTest::newRow("long status") << "long";
    }

    // Draws the same card twice, first under the grid's shared style sheet and then with that
    // sheet removed and the style texts set on the card and its labels. The two pictures must
    // agree pixel for pixel.
    void cards_look_as_their_own_style_texts_make_them() {
        QFETCH(QString, state);
        catalog::GameInfo game = game_with(QStringLiteral("Roguelike"), QStringLiteral("Windows"));
        game.kind = catalog::GameKind::Download;
        game.version = QStringLiteral("1.0");
        game.accent = QStringLiteral("#3a7bd5");
        MainWindow window;
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        window.on_catalog({game}, {}, false);
        QTRY_VERIFY_WITH_TIMEOUT(window.grid_complete(), 5000);
        // The one card of this catalog. It sits in the real grid, because the shared look is set
        // on grid_host and would not reach a card standing alone.
        GameCard *card = window.cards().at(0);
        if (state == QLatin1String("two")) {
            card->set_actions(
                QStringLiteral("Update"), [] {}, QStringLiteral("Play"), [] {});
        } else if (state == QLatin1String("busy")) {
            card->set_busy(true);
            card->offer_cancel([] {});
            card->on_progress(40, 80, QStringLiteral("Downloading\u2026 40 of 80 bytes"));
        } else if (state == QLatin1String("failed")) {
            card->set_status(QStringLiteral("Updated 3 mod(s). 1 failed."));
            card->show_failures({{QStringLiteral("Carry On"), QStringLiteral("Mod DB returned status 404")}});
        } else if (state == QLatin1String("long")) {
            card->set_status(QStringLiteral("Couldn't check this game: the library file could not be read, "
                                            "and this line wraps over several lines"));
        }
        // Each look is taken at the height the card's content asks for: how far the grid has got through its
        // posted layout requests differs from run to run, and under Wine one round does not always reach the end.
        const auto look = [card] {
            // Layout requests go first, then the card's own layout is brought up to date, and then
            // the height is asked for at the present width; in another order the picture could be
            // taken at an old height.
            QCoreApplication::sendPostedEvents();
            card->layout()->activate();
            card->resize(card->width(), card->heightForWidth(card->width()));
            return card->grab().toImage();
        };
        const QImage shared = look();

        // The shared sheet is cleared first. If it stayed, it could hide a difference in the style
        // texts set next.
        window.grid_host->setStyleSheet(QString());
        card->setStyleSheet(QStringLiteral("QFrame#GameCard { background-color: %1; border: 1px solid %2; "
                                           "border-radius: 10px; }QFrame#GameCard QLabel { background: transparent; "
                                           "border: none; }")
                                .arg(theme::BG_RAISED, theme::BORDER));
        const QString muted = QStringLiteral("color: %1; font-size: 12px;").arg(theme::FG_MUTED);
        // Finds the line under the title by its object name; the status label is styled on its
        // own.
        card->findChild<QLabel *>(QStringLiteral("Muted"))->setStyleSheet(muted);
        card->status->setStyleSheet(muted);
        const QImage own = look();
        // Sizes are compared apart from the pixels, so a failure tells whether the layout or the
        // drawing differs.
        QCOMPARE(shared.size(), own.size());
        QVERIFY(shared == own);
    }

    // A status line of several lines makes its card taller: every line shows, and the buttons below keep the
    // height they need.
    void card_grows_with_its_status_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("secondary"); // empty: one button
        const QString cut = QStringLiteral("Failed: HttpTransportError: 127.0.0.1:47615 closed the connection before "
                                           "the download was complete");
        QTest::newRow("one button") << cut << "";
        QTest::newRow("two buttons stacked") << cut << "Get Vintage Story";
        QTest::newRow("a longer text")
            << QStringLiteral("Failed: HttpTransportError: 127.0.0.1:47615 closed the connection before the download "
                              "was complete, after 83 of 167 KB; the part file stays for the next try")
            << "";
    }
    void card_grows_with_its_status() {
        QFETCH(QString, status);
        QFETCH(QString, secondary);
        const auto restore = qScopeGuard([] { qApp->setStyleSheet(QString()); });
        // The sheet sets fonts and paddings, and with them the heights at stake, so the test runs
        // under the launcher's real look.
        app::detail::apply_theme(*qApp);
        MainWindow window;
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        window.on_catalog(games_of(3, 0), {}, false);
        QTRY_VERIFY_WITH_TIMEOUT(window.grid_complete(), 5000);
        GameCard *card = window.cards().at(0);
        if (!secondary.isEmpty())
            card->set_actions(
                QStringLiteral("Re-check"), [] {}, secondary, [] {});
        card->set_status(status);
        // True once the status label is as high as its text needs at its present width and each
        // shown button keeps its preferred height, begins no higher than the status ends and stays
        // inside the card.
        const auto whole = [card] {
            if (card->status->height() < card->status->heightForWidth(card->status->width()))
                return false;
            for (QPushButton *button : {card->btn_primary, card->btn_secondary})
                if (button->isVisible() && (button->height() < button->sizeHint().height() ||
                                            button->mapTo(card, QPoint(0, 0)).y() < card->status->geometry().bottom() ||
                                            button->mapTo(card, QPoint(0, button->height())).y() > card->height()))
                    return false;
            return true;
        };
        // The card grows through posted layout events, so the condition is polled instead of being
        // checked once.
        QTRY_VERIFY_WITH_TIMEOUT(whole(), 2000);
        // Makes sure that the text really took more than the label's minimum height. Otherwise the
        // checks above would hold without any growth.
        QVERIFY(card->status->height() > card->status->minimumHeight());
    }

    void cached_catalog_is_marked_offline() {
        // This load does more than fill the grid: it leaves the cached catalog behind that the
        // failing refresh falls back on.
        serve(rows_of(1));
        MainWindow window;
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        QCOMPARE(window.head_note->text(), QStringLiteral("1 game"));

        // The 503 carries no rows, so the card still shown afterwards cannot have come from this
        // answer.
        serve(Json::array(), 503);
        window.btn_refresh->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        QCOMPARE(window.head_note->text(), QStringLiteral("1 game  \u00b7  offline \u2014 showing cached library"));
        const auto cards = placed_cards(window);
        QCOMPARE(cards.size(), 1);
        QCOMPARE(cards[0].card->game.slug, QStringLiteral("game-0"));
    }

    void start_shows_the_cached_library_at_once_data() {
        QTest::addColumn<bool>("lands"); // the live catalog answers in the end; otherwise packets are dropped
        QTest::newRow("live catalog lands later") << true;
        QTest::newRow("packets dropped") << false;
    }
    void start_shows_the_cached_library_at_once() {
        QFETCH(bool, lands);
        serve(rows_of(2));
        {
            // The first window exists just to fill the cache and is gone before the next one
            // starts.
            MainWindow first;
            QTRY_VERIFY_WITH_TIMEOUT(idle(first), 5000);
        }
        // The next start: the catalog answers only when the test lets it, or never.
        const auto gate = std::make_shared<QSemaphore>();
        // Lets waiting handlers go when the test ends, early or not; without it one could sit in
        // tryAcquire for up to 20 seconds. The semaphore is shared, so a handler on the server's
        // thread can still use it after this function has returned.
        const auto release = qScopeGuard([gate] { gate->release(100); });
        serve(rows_of(3));
        server->route(QStringLiteral("/rest/v1/games"), [this, gate, lands](const testing::SeenRequest &) {
            // Stands in for dropped packets: the request is taken, but not even headers come back,
            // so the client is left waiting.
            if (!lands) {
                testing::Reply reply;
                reply.stall_before_headers = true;
                return reply;
            }
            // Waits without holding the mutex, since serve() needs that mutex and would be blocked
            // for as long.
            gate->tryAcquire(1, 20000);
            QMutexLocker lock(&mutex);
            return testing::Reply::json(rows);
        });
        auto window = std::make_unique<MainWindow>();
        window->show();
        // Two cards are the cached library; the live catalog has three by now. The count therefore
        // tells which of the two is on the screen.
        QTRY_COMPARE_WITH_TIMEOUT(placed_cards(*window).size(), 2, 5000);
        QVERIFY(window->workers().back()->isRunning());
        QVERIFY(!window->btn_refresh->isEnabled());
        // Nothing has failed yet: the load is still running.
        QCOMPARE(window->head_note->text(), QStringLiteral("Loading\u2026"));
        // Manifests arrive with the load, so there is none yet while the cached cards are shown.
        QVERIFY(window->manifests().empty());
        const auto cached = placed_cards(*window);
        QCOMPARE(cached[1].card->game.slug, QStringLiteral("game-1"));
        QVERIFY(cached[1].card->btn_primary->isEnabled());
        if (!lands) {
            window.reset(); // closing does not wait for the dropped packets' time-out either
            return;
        }
        // Lets the one waiting catalog request be answered; from here on the live catalog takes
        // the place of the cached one.
        gate->release();
        QTRY_VERIFY_WITH_TIMEOUT(idle(*window), 5000);
        QCOMPARE(window->head_note->text(), QStringLiteral("3 games"));
        QCOMPARE(placed_cards(*window).size(), 3);
        QVERIFY(window->manifests().count(QStringLiteral("ember-hollow")));
    }

    // Until the first load has ended, the pack card of the cached library says its update check is under way
    // rather than that it is offline; the load's verdict settles it.
    void pack_card_while_the_first_load_runs_data() {
        QTest::addColumn<int>("catalog_answer"); // its status
        QTest::addColumn<int>("manifest_answer");
        QTest::addColumn<bool>("cache_gone"); // the cache is gone by the time the live catalog has failed
        QTest::addColumn<QString>("note");    // how the header note begins
        QTest::addColumn<QString>("pack");
        QTest::newRow("catalog and manifest arrive") << 200 << 200 << false << "2 games"
                                                     << "Update available: v2.3.0 \u2192 v2.4.0";
        QTest::newRow("manifest fails") << 200 << 404 << false << "2 games"
                                        << "v2.3.0 \u00b7 offline, couldn't check updates";
        QTest::newRow("both fail: the cache stands in")
            << 503 << 404 << false << "2 games  \u00b7  offline \u2014 showing cached library"
            << "v2.3.0 \u00b7 offline, couldn't check updates";
        // The manifest does get an answer in this row, yet without a catalog the load counts as
        // failed and the pack card speaks of being offline.
        QTest::newRow("catalog fails, no cache left") << 503 << 200 << true << "Couldn't reach "
                                                      << "v2.3.0 \u00b7 offline, couldn't check updates";
    }
    void pack_card_while_the_first_load_runs() {
        QFETCH(int, catalog_answer);
        QFETCH(int, manifest_answer);
        QFETCH(bool, cache_gone);
        QFETCH(QString, note);
        QFETCH(QString, pack);
        installer::detail::reset_game_probe_dirs();
        const auto forget = qScopeGuard([] { installer::detail::reset_game_probe_dirs(); });
        testing::DemoCommunity::install_standin_game(env->appdata());
        // Records 2.3.0 as the installed pack. The manifest served below says 2.4.0, so an update
        // is due as soon as it arrives.
        installer::write_installed_pack_version(QStringLiteral("2.3.0"));
        catalog::GameInfo pack_entry;
        pack_entry.slug = QStringLiteral("ember-hollow");
        pack_entry.title = QStringLiteral("Ember Hollow");
        pack_entry.kind = catalog::GameKind::Modpack;
        // Writes the cache directly, without a first window. The pack comes first in it, which is
        // why front() is the pack card later on.
        catalog::detail::save_cache({pack_entry, games_of(1, 0).front()});
        serve(Json::array({Json{{"slug", "ember-hollow"}, {"title", "Ember Hollow"}},
                           download_row(QStringLiteral("game-0"), QStringLiteral("Game 0"))}),
              catalog_answer);
        serve_manifest(pack_manifest(QStringLiteral("2.4.0")), manifest_answer);
        const auto gate = std::make_shared<QSemaphore>();
        const auto release = qScopeGuard([gate] { gate->release(100); });
        // Just the catalog is held back. That is enough to keep the load open, and with it the
        // "checking" text on the card.
        server->route(QStringLiteral("/rest/v1/games"), [this, gate](const testing::SeenRequest &) {
            gate->tryAcquire(1, 20000);
            QMutexLocker lock(&mutex);
            return catalog_status == 200 ? testing::Reply::json(rows)
                                         : testing::Reply::text("upstream unavailable", catalog_status);
        });
        MainWindow window;
        window.show();
        QTRY_COMPARE_WITH_TIMEOUT(placed_cards(window).size(), 2, 5000);
        GameCard *card = placed_cards(window).front().card;
        QCOMPARE(card->game.slug, QStringLiteral("ember-hollow"));
        QVERIFY(window.workers().back()->isRunning());
        QCOMPARE(window.head_note->text(), QStringLiteral("Loading\u2026"));
        // No verdict has come in yet, so the card must neither promise an update nor claim to be
        // offline. Play stays usable meanwhile.
        QCOMPARE(card->status->text(), QStringLiteral("v2.3.0 \u00b7 checking for updates\u2026"));
        QCOMPARE(card->btn_primary->text(), QStringLiteral("Play"));
        QVERIFY(card->btn_primary->isEnabled());
        // Done while the load waits at the gate: the cards from the cache are already shown, but
        // the fallback after the 503 will not find the file.
        if (cache_gone)
            QVERIFY(QFile::remove(catalog::detail::cache_path()));
        gate->release();
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 10000);
        QVERIFY2(window.head_note->text().startsWith(note), qPrintable(window.head_note->text()));
        const auto cards = placed_cards(window);
        QCOMPARE(cards.size(), 2);
        QCOMPARE(cards.front().card->status->text(), pack);
        // The button follows the status: "Update available" goes with Update, while a pack whose
        // check failed can still be played.
        QCOMPARE(cards.front().card->btn_primary->text(), pack.startsWith(QLatin1String("Update")) ? "Update" : "Play");
    }

    // The catalog and the pack manifest are asked for at once: each host gets its request while the other's
    // is still unanswered.
    void catalog_and_manifest_are_asked_for_side_by_side() {
        // Declared first and so destroyed last, after the window and after the guard that releases
        // its handler.
        testing::LoopbackServer site; // the pack manifest's host
        serve(rows_of(1));
        const auto catalog_in = std::make_shared<QSemaphore>();
        const auto manifest_in = std::make_shared<QSemaphore>();
        // Counts the handlers that saw the other request arrive while their own was still
        // unanswered.
        const auto met = std::make_shared<std::atomic<int>>(0);
        const auto release = qScopeGuard([=] {
            catalog_in->release(100);
            manifest_in->release(100);
        });
        server->route(QStringLiteral("/rest/v1/games"),
                      [this, catalog_in, manifest_in, met](const testing::SeenRequest &) {
                          // Each handler reports its own arrival and then waits for the other's.
                          // If the window asked one host after the other, the first handler would
                          // wait its 20 seconds in vain and met would stay below 2.
                          catalog_in->release();
                          if (manifest_in->tryAcquire(1, 20000))
                              ++*met;
                          QMutexLocker lock(&mutex);
                          return testing::Reply::json(rows);
                      });
        site.route(QStringLiteral("/emberhollow/modpack.json"),
                   [catalog_in, manifest_in, met](const testing::SeenRequest &) {
                       manifest_in->release();
                       if (catalog_in->tryAcquire(1, 20000))
                           ++*met;
                       return testing::Reply::json(pack_manifest(QStringLiteral("1.4.0")));
                   });
        // Catalog and manifest now come from two servers, where the other tests use one for both.
        config::set_settings(
            {server->origin(), QStringLiteral("k"), QStringLiteral("127.0.0.1:%1").arg(site.port()), {}});
        MainWindow window;
        // Longer than the handlers' 20 seconds, so that one-after-the-other requests fail at the
        // count below and not here.
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 30000);
        QCOMPARE(met->load(), 2);
        QCOMPARE(window.head_note->text(), QStringLiteral("1 game"));
        QCOMPARE(window.manifests().at(QStringLiteral("ember-hollow")).pack_version, QStringLiteral("1.4.0"));
    }

    // Hosts that take the connection and never answer, or never take it: the verdict, and Refresh with it,
    // come after one time-out, not after the catalog's and then the manifest's. Qt's timers may fire up to 5 %
    // early, so two time-outs one after the other take at least 95 % of their sum; the verdict comes when the
    // longer one has run out, which leaves seconds to spare however slow the machine.
    void silent_hosts_cost_one_time_out_data() {
        QTest::addColumn<QString>("silence"); // "stall": connections taken, never answered; "drop": never taken
        QTest::addColumn<bool>("cached");
        QTest::addColumn<int>("catalog_wait"); // the per-step time-outs, in seconds
        QTest::addColumn<int>("manifest_wait");
        QTest::newRow("never answered, cached library") << "stall" << true << 4 << 4;
        // Without a catalog no manifest is waited for.
        QTest::newRow("never answered, nothing cached") << "stall" << false << 2 << 6;
        QTest::newRow("connection attempts dropped, cached library") << "drop" << true << 4 << 4;
    }
    void silent_hosts_cost_one_time_out() {
        QFETCH(QString, silence);
        QFETCH(bool, cached);
        QFETCH(int, catalog_wait);
        QFETCH(int, manifest_wait);
        // Shortens the waits for this test; the object has to live as long as the window that uses
        // them.
        const testing::ScopedTimeouts waits(
            {.catalog = std::chrono::seconds(catalog_wait), .manifest = std::chrono::seconds(manifest_wait)});
        std::optional<DroppingPort> dropping;
        QString silent_host = host();
        if (silence == QLatin1String("drop")) {
            dropping.emplace();
            // If the port refuses, the load fails at once and there is no time-out to measure.
            if (!dropping->drops())
                QSKIP("this system refuses connections to a full listening port instead of dropping them");
            silent_host = QStringLiteral("127.0.0.1:%1").arg(dropping->port());
            config::set_settings({QStringLiteral("https://") + silent_host, QStringLiteral("k"), silent_host, {}});
        } else {
            // Takes the request and sends no headers, so the connection stands while the answer
            // does not come.
            const testing::Handler stalled = [](const testing::SeenRequest &) {
                testing::Reply reply;
                reply.stall_before_headers = true;
                return reply;
            };
            server->route(QStringLiteral("/rest/v1/games"), stalled);
            server->route(QStringLiteral("/emberhollow/modpack.json"), stalled);
        }
        // Writes the cache before the window exists, because the window reads it at its start.
        if (cached)
            catalog::detail::save_cache(games_of(2, 0));
        QElapsedTimer clock;
        clock.start();
        MainWindow window;
        // Created right after the window, before the event loop can bring the verdict.
        EnableWatch watch(&window);
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 30000);
        const qint64 took = clock.elapsed();
        // With a cache the waits would add up to 4 + 4 = 8 seconds, which puts the limit at 7600
        // ms while one wait takes about 4000. Without a cache the limit is 6 * 950 = 5700 ms, and
        // the verdict is due after the catalog's 2 seconds.
        const int one_after_the_other = cached ? catalog_wait + manifest_wait : manifest_wait;
        QVERIFY2(took < one_after_the_other * 950, qPrintable(QStringLiteral("%1 ms").arg(took)));
        // Refresh comes back once, and by then the worker has gone with its thread: a click at
        // that moment would not meet the old load.
        QCOMPARE(watch.seen.size(), 1);
        QVERIFY(watch.seen[0].first);
        if (cached) {
            QCOMPARE(watch.seen[0].second, QStringLiteral("2 games  \u00b7  offline \u2014 showing cached library"));
            QCOMPARE(placed_cards(window).size(), 2);
        } else {
            // The note names the host and the kind of error, here the time-out.
            QVERIFY2(watch.seen[0].second.startsWith(
                         QStringLiteral("Couldn't reach %1 \u2014 HttpTimeoutError: ").arg(silent_host)),
                     qPrintable(watch.seen[0].second));
        }
        QVERIFY(window.manifests().empty());
    }

    void failed_first_load_leaves_grid_empty() {
        serve(Json::array(), 500);
        MainWindow window;
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        // The environment is new and holds no cached catalog, so the error of the live request is
        // what the note has to show.
        const QString note = window.head_note->text();
        QVERIFY2(
            note.startsWith(QStringLiteral("Couldn't reach ") + host() + QStringLiteral(" \u2014 HttpStatusError: ")),
            qPrintable(note));
        QVERIFY2(note.contains(QStringLiteral("500")), qPrintable(note));
        // Not even the label for an empty library: a failed load says nothing about how many games
        // there are.
        QCOMPARE(window.grid->count(), 0);
        QVERIFY(window.manifests().empty());
    }

    void failed_refresh_keeps_cards_and_manifests() {
        serve(rows_of(2));
        MainWindow window;
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        const auto before = placed_cards(window);
        QCOMPARE(before.size(), 2);
        QCOMPARE(window.manifests().at(QStringLiteral("ember-hollow")).pack_version, QStringLiteral("1.4.0"));

        // A new manifest is on offer, but the catalog fails. The check for 1.4.0 below makes sure
        // that the window does not take over half of a failed load.
        serve_manifest(pack_manifest(QStringLiteral("2.0.0")));
        // A missing cache cannot stand in: the live error is what the player sees.
        QFile::remove(catalog::detail::cache_path());
        serve(Json::array(), 500);
        window.btn_refresh->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        QVERIFY(window.head_note->text().startsWith(QStringLiteral("Couldn't reach ")));
        // Carries out deletions that are due, so a card wrongly marked for deletion would be gone
        // before the comparison.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const auto after = placed_cards(window);
        QCOMPARE(after.size(), 2);
        for (int i = 0; i < 2; ++i)
            QCOMPARE(after[i].card, before[i].card);
        QCOMPARE(window.manifests().at(QStringLiteral("ember-hollow")).pack_version, QStringLiteral("1.4.0"));

        // The cards are not just still there, they also still work.
        int clicks = 0;
        after[0].card->set_actions(QStringLiteral("Play"), [&] { ++clicks; });
        after[0].card->btn_primary->click();
        QCOMPARE(clicks, 1);
    }

    void failed_manifest_is_left_out_silently() {
        serve(rows_of(1));
        // The catalog arrives and the manifest does not. The load counts as good, and the header
        // shows the plain number of games without a word about the manifest.
        serve_manifest(Json::object(), 404);
        MainWindow window;
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        QCOMPARE(window.head_note->text(), QStringLiteral("1 game"));
        QVERIFY(window.manifests().empty());
    }

    void refresh_returns_only_after_the_thread_ended_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("note_start");
        QTest::newRow("load succeeds") << 200 << "3 games";
        QTest::newRow("load fails") << 500 << "Couldn't reach ";
    }
    void refresh_returns_only_after_the_thread_ended() {
        QFETCH(int, status);
        QFETCH(QString, note_start);
        serve(rows_of(3));
        MainWindow window;
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        // Without the cache the failing row has to show its error; with it the header would speak
        // of the cached library instead.
        QFile::remove(catalog::detail::cache_path());

        EnableWatch watch(&window);
        // The answer takes at least 200 ms, which keeps the load running through the check after
        // 100 ms below.
        serve(rows_of(3), status, 200);
        window.btn_refresh->click();
        QVERIFY(!window.btn_refresh->isEnabled());
        QCOMPARE(window.head_note->text(), QStringLiteral("Loading\u2026"));
        // The first load's worker went with its thread: only this load's is left.
        QCOMPARE(window.workers().size(), std::size_t(1));
        // Lets the event loop run for a while, so that a Refresh enabled too early would have its
        // chance to show.
        QTest::qWait(100);
        QVERIFY(!window.btn_refresh->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        // One enabling for one load, with the worker gone and the final note already set.
        QCOMPARE(watch.seen.size(), 1);
        QVERIFY(watch.seen[0].first);
        QVERIFY2(watch.seen[0].second.startsWith(note_start), qPrintable(watch.seen[0].second));
    }

    void closing_during_a_load_waits_for_the_worker() {
        // The answer is held back for 300 ms, so that the load is still under way when the window
        // is destroyed.
        serve(rows_of(1), 200, 300);
        auto window = std::make_unique<MainWindow>();
        // The QPointer shows afterwards that the thread object is gone, and thus that the
        // destructor did not return before the worker had ended.
        QPointer<QThread> worker = window->workers().front();
        QVERIFY(worker->isRunning());
        window.reset(); // would abort the process if the QThread were destroyed while running
        QVERIFY(worker.isNull());
    }

    void long_failure_note_is_cut_at_a_word_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("cut");
        QTest::newRow("short") << "HttpStatusError: HTTP 500" << false;
        QTest::newRow("TLS failure")
            << "HttpTlsError: The TLS handshake with 127.0.0.1:443 failed: SSL handshake failed: The issuer "
               "certificate of a locally looked up certificate could not be found; the certificate is self-signed "
               "or its authority is not trusted on this machine"
            << true;
        // Without a space in the message the cut has to fall inside the word.
        QTest::newRow("one long word") << QString(400, QLatin1Char('x')) << true;
        QTest::newRow("markup shown as written")
            << "<b>bold</b> " + QString(60, QLatin1Char('y')) + " " + QString(300, QLatin1Char('z')) << true;
    }
    void long_failure_note_is_cut_at_a_word() {
        QFETCH(QString, message);
        QFETCH(bool, cut);
        serve(Json::array(), 500);
        MainWindow window;
        // The narrowest window, where the long messages surely do not fit.
        window.resize(window.minimumSize());
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        // Gives the message directly to the slot that shows a failed load, replacing the note of
        // the real failure from the 500 above.
        window.on_catalog_failed(message);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        const QString full = QStringLiteral("Couldn't reach ") + host() + QStringLiteral(" \u2014 ") + message;
        // text() keeps the whole note whatever the width; shown() is the part that is drawn.
        QCOMPARE(window.head_note->text(), full);
        QCOMPARE(window.width(), window.minimumWidth()); // the note never widens the window
        const QString shown = window.head_note->shown();
        const QFontMetrics metrics = window.head_note->fontMetrics();
        // Measured with the label's own font, so the check holds on machines with other fonts.
        QVERIFY(metrics.horizontalAdvance(shown) <= window.head_note->contentsRect().width());
        QVERIFY(window.head_note->geometry().right() <= window.scroll->geometry().right());
        if (!cut) {
            QCOMPARE(shown, full);
            QVERIFY(window.head_note->toolTip().isEmpty());
            return;
        }
        QVERIFY2(shown.endsWith(QStringLiteral("\u2026")), qPrintable(shown));
        // The ellipsis is a single character, so taking one off leaves the part of the note that
        // was kept.
        const QString kept = shown.chopped(1);
        QVERIFY2(full.startsWith(kept), qPrintable(shown));
        // Cut between words: what follows the kept part starts a new word (a single word is cut inside).
        if (message.contains(QLatin1Char(' ')))
            QVERIFY2(full.mid(kept.size()).startsWith(QLatin1Char(' ')), qPrintable(shown));
        // Rules out a cut so early that the note would tell nothing.
        QVERIFY(kept.size() > 20);
        // Tooltips can be drawn as rich text, so the note is expected escaped. Otherwise the "<b>"
        // of the markup row would turn into bold type instead of being shown.
        QVERIFY2(window.head_note->toolTip().contains(full.toHtmlEscaped()), qPrintable(window.head_note->toolTip()));

        // Room enough again: the whole text, no tooltip.
        window.on_catalog_failed(QStringLiteral("HttpStatusError: HTTP 500"));
        QVERIFY(window.head_note->toolTip().isEmpty());
        QCOMPARE(window.head_note->shown(), window.head_note->text());
    }

    void closing_stops_a_stalled_load_data() {
        QTest::addColumn<QString>("stalled");
        QTest::newRow("catalog") << "/rest/v1/games";
        QTest::newRow("pack manifest") << "/emberhollow/modpack.json";
    }
    void closing_stops_a_stalled_load() {
        QFETCH(QString, stalled);
        serve(rows_of(2));
        // A body that trickles on without end: no time-out ends the load, only the window's cancel.
        server->route(stalled, [](const testing::SeenRequest &) {
            testing::Reply reply;
            // 64 MiB at 16 bytes each 100 ms would take more than four days, and since data keeps
            // coming no wait for the next piece runs out.
            reply.generated_size = 64 << 20;
            reply.trickle_ms = 100;
            reply.trickle_bytes = 16;
            return reply;
        });
        auto window = std::make_unique<MainWindow>();
        window->show();
        QPointer<QThread> worker = window->workers().front();
        // The catalog and the manifest are asked for side by side: either may come in first.
        const auto asked = [&] {
            // Asks the server for the requests seen so far, which shows that the stalled one is
            // really under way before the window is closed.
            const auto seen = server->requests();
            return std::any_of(seen.begin(), seen.end(),
                               [&](const testing::SeenRequest &r) { return r.path == stalled; });
        };
        QTRY_VERIFY_WITH_TIMEOUT(asked(), 5000);
        QVERIFY(worker->isRunning());
        // Closing asks for the end of the load, and destroying the window waits for it; once that
        // returns, the worker must be gone.
        window->close();
        window.reset();
        QVERIFY(worker.isNull());
    }

    void theme_applied_with_or_without_assets_data() {
        QTest::addColumn<QString>("assets"); // "real", "none" or "junk icon"
        QTest::addColumn<bool>("icon");
        QTest::newRow("no asset folder") << "none" << false;
        QTest::newRow("icon not an image") << "junk icon" << false;
        QTest::newRow("the program's assets") << "real" << true;
    }
    void theme_applied_with_or_without_assets() {
        QFETCH(QString, assets);
        QFETCH(bool, icon);
        QTemporaryDir dir;
        if (assets == QStringLiteral("none")) {
            theme::detail::set_asset_dir_override(dir.path() + QStringLiteral("/assets"));
        } else if (assets == QStringLiteral("junk icon")) {
            QFile junk(dir.path() + QStringLiteral("/thornmere.ico"));
            QVERIFY(junk.open(QIODevice::WriteOnly));
            junk.write("not an icon");
            junk.close();
            theme::detail::set_asset_dir_override(dir.path());
        } else {
            // Named outright: the theme test briefly puts an empty assets folder beside the test programs.
            theme::detail::set_asset_dir_override(config::source_root().value() + QStringLiteral("/assets"));
        }
        // Undoes the three things this test changes for the whole process: the asset folder, the
        // style sheet and the window icon.
        const auto restore = qScopeGuard([] {
            theme::detail::set_asset_dir_override(std::nullopt);
            qApp->setStyleSheet(QString());
            QApplication::setWindowIcon(QIcon());
        });
        // Starts without an icon, so that one left by an earlier row cannot pass for this row's.
        QApplication::setWindowIcon(QIcon());
        app::detail::apply_theme(*qApp);
        QCOMPARE(qApp->styleSheet(), theme::stylesheet());
        // The style beneath the sheet is the one we test on every system.
        qApp->setStyleSheet(QString());
        // Read with the sheet taken off: while an application style sheet is set, Qt lays a style
        // of its own over the base style.
        QCOMPARE(QApplication::style()->name(), QStringLiteral("fusion"));
        qApp->setStyleSheet(theme::stylesheet());
        // An icon that was not set has no sizes, so the list tells whether there is one at all.
        const QList<QSize> sizes = QApplication::windowIcon().availableSizes();
        QCOMPARE(!sizes.isEmpty(), icon);
        if (icon) {
            QVERIFY(sizes.contains(QSize(16, 16)));
            QVERIFY(sizes.contains(QSize(256, 256)));
        }
        // The window is opened in each row, as it must also start without its folder or with an
        // icon that cannot be read.
        serve(rows_of(1));
        MainWindow window;
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(idle(window), 5000);
        QCOMPARE(window.windowTitle(), QStringLiteral("Thornmere Launcher"));
        QCOMPARE(placed_cards(window).size(), 1);
    }

    void meta_line_data() {
        QTest::addColumn<QString>("genre");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("meta");
        // The dot stands between two parts, so the rows with one part or none must come without
        // it.
        QTest::newRow("both") << "Roguelike"
                              << "Windows"
                              << "Roguelike \u00b7 Windows";
        QTest::newRow("genre only") << "Roguelike"
                                    << ""
                                    << "Roguelike";
        QTest::newRow("platform only") << ""
                                       << "Windows"
                                       << "Windows";
        QTest::newRow("neither") << ""
                                 << ""
                                 << "";
        QTest::newRow("markup shown as written") << "<b>Bold</b>"
                                                 << ""
                                                 << "<b>Bold</b>";
    }
    void meta_line() {
        QFETCH(QString, genre);
        QFETCH(QString, platform);
        QFETCH(QString, meta);
        GameCard card(game_with(genre, platform));
        auto *label = card.findChild<QLabel *>(QStringLiteral("Muted"));
        QVERIFY(label);
        QCOMPARE(label->text(), meta);
        // Plain text keeps a genre such as "<b>Bold</b>" as it is written; Qt's automatic format
        // could take it for markup.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(card.objectName(), QStringLiteral("GameCard"));
        QCOMPARE(card.btn_primary->objectName(), QStringLiteral("Primary"));
    }

    void cover_accent_data() {
        QTest::addColumn<QString>("accent");
        QTest::addColumn<QString>("drawn");
        QTest::newRow("hex") << "#3a7bd5"
                             << "#3a7bd5";
        QTest::newRow("named") << "teal"
                               << "teal";
        QTest::newRow("functional") << "rgb(58, 123, 213)"
                                    << "rgb(58, 123, 213)";
        // The accent is put into a style sheet as text, so a value that would end the declaration
        // and add rules of its own is not used; the theme's accent takes its place.
        QTest::newRow("rules smuggled in")
            << "red; } QLabel { image: url(/etc/passwd); } x { color: red" << theme::ACCENT;
        // Looks like the name of a colour but is none, and gets the same replacement.
        QTest::newRow("not a colour") << "sunset" << theme::ACCENT;
    }
    void cover_accent() {
        QFETCH(QString, accent);
        QFETCH(QString, drawn);
        catalog::GameInfo game = game_with(QString(), QString());
        game.accent = accent;
        GameCard card(game);
        QLabel *cover = nullptr;
        // The cover is recognised by the gradient in its own style sheet.
        for (QLabel *label : card.findChildren<QLabel *>())
            if (label->styleSheet().contains(QLatin1String("qlineargradient")))
                cover = label;
        QVERIFY(cover);
        // The accent opens the gradient and a fixed dark tone closes it, so the check covers the
        // accent's place and not just its presence.
        QVERIFY2(cover->styleSheet().contains(QStringLiteral("stop:0 %1, stop:1 #201c14").arg(drawn)),
                 qPrintable(cover->styleSheet()));
    }

    void progress_data() {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("maximum"); // 0: the busy indicator
        QTest::addColumn<double>("fraction");
        // A total of 0 or less gives no fraction to show; those rows expect the busy indicator,
        // whatever was counted so far.
        QTest::newRow("unknown amount") << qint64(-1) << qint64(0) << 0 << 0.0;
        QTest::newRow("nothing of nothing") << qint64(0) << qint64(0) << 0 << 0.0;
        QTest::newRow("negative total") << qint64(3) << qint64(-5) << 0 << 0.0;
        QTest::newRow("half") << qint64(5) << qint64(10) << 10 << 0.5;
        QTest::newRow("start") << qint64(0) << qint64(10) << 10 << 0.0;
        // The largest total that a QProgressBar, whose range is an int, can still take as it is.
        QTest::newRow("largest int") << qint64(INT_MAX) << qint64(INT_MAX) << INT_MAX << 1.0;
        // In these rows -1 stands for "scaled": 6 GiB is 6442450944, more than the 2147483647 an
        // int holds, so the bar cannot carry the byte counts themselves.
        QTest::newRow("3 of 6 GiB") << (qint64(3) << 30) << (qint64(6) << 30) << -1 << 0.5;
        // One byte of 5 TiB is about 2e-13 of the whole, far inside the tolerance of 1e-6, so 1.0
        // is the right expectation.
        QTest::newRow("1 byte short of 5 TiB") << ((qint64(5) << 40) - 1) << (qint64(5) << 40) << -1 << 1.0;
    }
    void progress() {
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(int, maximum);
        QFETCH(double, fraction);
        GameCard card(game_with(QString(), QString()));
        card.set_actions(QStringLiteral("Install"), [] {});
        card.set_busy(true);
        QVERIFY(!card.bar->isHidden());
        QVERIFY(!card.btn_primary->isEnabled());
        // Busy starts as the indicator without an amount, until the first progress report brings a
        // total.
        QCOMPARE(card.bar->maximum(), 0);

        card.on_progress(done, total, QStringLiteral("Downloading\u2026"));
        QCOMPARE(card.status->text(), QStringLiteral("Downloading\u2026"));
        QVERIFY(!card.bar->isHidden());
        QVERIFY(!card.btn_primary->isEnabled());
        QCOMPARE(card.bar->minimum(), 0);
        if (maximum == 0) {
            QCOMPARE(card.bar->maximum(), 0);
            return;
        }
        // Totals that fit an int must arrive unscaled.
        if (maximum > 0)
            QCOMPARE(card.bar->maximum(), maximum);
        else
            QVERIFY(card.bar->maximum() > (1 << 20)); // scaled down, still fine-grained
        // Compares the share and not the raw value, so the check works for scaled and unscaled
        // totals alike.
        QVERIFY(qAbs(double(card.bar->value()) / card.bar->maximum() - fraction) < 1e-6);

        // Ending the busy state hides the bar but leaves its numbers alone; the values are noted
        // first to prove that.
        const int value = card.bar->value(), max = card.bar->maximum();
        card.set_busy(false);
        QVERIFY(card.bar->isHidden());
        QVERIFY(card.btn_primary->isEnabled());
        QCOMPARE(card.bar->value(), value);
        QCOMPARE(card.bar->maximum(), max);
    }

    // Wherever the status line wraps, a number stays with its unit and two versions with their arrow, as if
    // those spaces did not break; the text itself stays as the launcher wrote it. A pair too wide for a line
    // of its own wraps as it would anyway.
    void status_keeps_units_and_version_pairs_whole_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("drawn");
        QTest::newRow("retry note") << "Retrying: Prospector Info (1 of 3, in 6 s)"
                                    << "Retrying: Prospector Info (1 of 3, in 6\u00a0s)";
        QTest::newRow("pack update") << "Update available: v2.3.0 \u2192 v9.0.0"
                                     << "Update available: v2.3.0\u00a0\u2192\u00a0v9.0.0";
        QTest::newRow("sizes") << "Downloading the 1.2 GB file of Cinderbrook\u2026 1024 MB"
                               << "Downloading the 1.2\u00a0GB file of Cinderbrook\u2026 1024\u00a0MB";
        QTest::newRow("mods") << "Up to date \u00b7 v1.4.0 \u00b7 11 mods"
                              << "Up to date \u00b7 v1.4.0 \u00b7 11\u00a0mods";
        // A pair wider than any line tried here. Holding it together is impossible, so the
        // expected drawing is the text with its ordinary spaces.
        const QString wide = QStringLiteral("Update available: v2024.01.15-nightly-build-of-the-whole-pack \u2192 "
                                            "v2024.02.01-nightly-build-of-the-whole-pack");
        QTest::newRow("pair wider than a line") << wide << wide;
        QTest::newRow("nothing to keep together") << "Couldn't check this game: the library file could not be read"
                                                  << "Couldn't check this game: the library file could not be read";
    }
    void status_keeps_units_and_version_pairs_whole() {
        QFETCH(QString, text);
        QFETCH(QString, drawn);
        GameCard card(game_with(QStringLiteral("Roguelike"), QStringLiteral("Windows")));
        card.set_status(text);
        // The kept text has ordinary spaces. The no-break ones matter to the drawing alone and
        // must not show up here.
        QCOMPARE(card.status->text(), text);
        // What a label of the drawn text shows, beside it in the same card and so in the same style.
        auto *reference = new QLabel(&card);
        // The same object name lets the same style rules apply to the reference label. With
        // format, wrapping and minimum height equal too, the text is the one thing in which the
        // labels can differ.
        reference->setObjectName(card.status->objectName());
        reference->setTextFormat(Qt::PlainText);
        reference->setWordWrap(true);
        reference->setMinimumHeight(card.status->minimumHeight());
        reference->setText(drawn);
        // Shown and settled, so that grabbing a label lays out nothing again: each keeps the size given here.
        card.show();
        QCoreApplication::sendPostedEvents();
        // From where every unit and pair drawn together fits on a line (how wide depends on the fonts there are).
        int from = 150;
        // Split at ordinary spaces, a unit or pair joined by no-break spaces stays in one run. The
        // widest such run sets the smallest width at which the comparison makes sense.
        for (const QString &run : drawn.split(QLatin1Char(' ')))
            if (run.contains(QChar(0x00a0)))
                from = std::max(from, card.status->fontMetrics().horizontalAdvance(run));
        // With wider fonts the loop below might not run at all and the test would pass without
        // comparing anything.
        QVERIFY(from < 236);
        // Goes up pixel by pixel, so that the line break falls at different words and reaches the
        // pairs from many sides.
        for (int width = from; width <= 236; ++width) {
            // Each label gets the height it asks for itself, so a different number of lines
            // already shows in the heights.
            card.status->resize(width, card.status->heightForWidth(width));
            reference->resize(width, reference->heightForWidth(width));
            QVERIFY2(card.status->height() == reference->height() &&
                         card.status->grab().toImage() == reference->grab().toImage(),
                     qPrintable(QStringLiteral("%1 px wide").arg(width)));
        }
    }

    void latest_actions_alone_answer_clicks() {
        GameCard card(game_with(QString(), QString()));
        // One counter for each set of actions, filled with zeros. A click that still reached an
        // older set would leave its mark at that index.
        QList<int> primary(20), secondary(20);
        for (int i = 0; i < 20; ++i)
            card.set_actions(
                QStringLiteral("Play %1").arg(i), [&primary, i] { ++primary[i]; }, QStringLiteral("Re-check %1").arg(i),
                [&secondary, i] { ++secondary[i]; });
        card.btn_primary->click();
        card.btn_secondary->click();
        // Just the last of the twenty sets counts one click; earlier connections must be gone, not
        // merely added to.
        QList<int> expected(20);
        expected[19] = 1;
        QCOMPARE(primary, expected);
        QCOMPARE(secondary, expected);
        QCOMPARE(card.btn_primary->text(), QStringLiteral("Play 19"));
    }

    void secondary_hidden_when_latest_actions_have_none() {
        GameCard card(game_with(QString(), QString()));
        card.show();
        int first = 0, second = 0, third = 0;
        card.set_actions(
            QStringLiteral("Update"), [] {}, QStringLiteral("Play"), [&] { ++first; });
        QVERIFY(card.btn_secondary->isVisible());
        // Without a second action the button that the call before has shown must disappear again.
        card.set_actions(QStringLiteral("Play"), [] {});
        QVERIFY(!card.btn_secondary->isVisible());
        QVERIFY(card.btn_primary->isVisible());
        // A callback without a label counts as no second action: a button with no text would tell
        // the player nothing.
        card.set_actions(
            QStringLiteral("Play"), [] {}, QString(), [&] { ++second; });
        QVERIFY(!card.btn_secondary->isVisible());
        card.set_actions(
            QStringLiteral("Update"), [] {}, QStringLiteral("Play"), [&] { ++third; });
        QVERIFY(card.btn_secondary->isVisible());
        // By now three callbacks have been given for this button. The last one alone may answer,
        // also after the button was hidden in between.
        card.btn_secondary->click();
        QCOMPARE(first, 0);
        QCOMPARE(second, 0);
        QCOMPARE(third, 1);
    }

    void busy_disables_both_buttons() {
        GameCard card(game_with(QString(), QString()));
        card.set_actions(
            QStringLiteral("Update"), [] {}, QStringLiteral("Play"), [] {});
        // Both buttons have to lock, since either could start something else while the card is at
        // work.
        card.set_busy(true);
        QVERIFY(!card.btn_primary->isEnabled());
        QVERIFY(!card.btn_secondary->isEnabled());
        // Leaving the busy state gives back both buttons without a new call of set_actions().
        card.set_busy(false);
        QVERIFY(card.btn_primary->isEnabled());
        QVERIFY(card.btn_secondary->isEnabled());
        QVERIFY(card.bar->isHidden());
    }
};

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
