// Card states from prepared local files: no network is reached, the catalog fetch is refused at once and
// each case hands the window its catalog and manifests directly.
#include "app/app.h"
#include "app/card.h"
#include "app/window.h"

#include "modules/config.h"
#include "democommunity.h"
#include "platform/errors.h"
#include "modules/installer.h"
#include "platform/jsonfile.h"
#include "modules/library.h"
#include "loopbackserver.h"
#include "testenv.h"

#include <QStringList>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace thornmere;
using app::GameCard;
using app::MainWindow;
using Json = nlohmann::ordered_json;

namespace {

QByteArray text(const Json &value) { return QByteArray::fromStdString(value.dump()); }

catalog::GameInfo pack_entry(const QString &slug = QStringLiteral("ember-hollow")) {
    catalog::GameInfo game;
    game.slug = slug;
    game.title = QStringLiteral("Ember Hollow");
    game.kind = QStringLiteral("modpack");
    game.version = QStringLiteral("2.3.0");
    return game;
}

catalog::GameInfo download_entry(const QString &version) {
    catalog::GameInfo game;
    game.slug = QStringLiteral("lanternfall");
    game.title = QStringLiteral("Lanternfall");
    game.version = version;
    game.download_url = QStringLiteral("https://127.0.0.1:9/games/Lanternfall.exe");
    return game;
}

manifest::Manifest pack_manifest(const QString &version, int mods) {
    manifest::Manifest m;
    m.pack_name = QStringLiteral("Ember Hollow");
    m.pack_version = version;
    m.game_version = QStringLiteral("1.19.8");
    for (int i = 0; i < mods; ++i)
        m.mods.push_back({QStringLiteral("Mod %1").arg(i), QStringLiteral("mod%1").arg(i), std::nullopt, std::nullopt});
    return m;
}

void write_bytes(const QString &path, const QByteArray &bytes, bool executable = false) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

// The secondary button's text, or empty when it is hidden.
QString secondary_of(const GameCard *card) {
    return card->btn_secondary->isHidden() ? QString() : card->btn_secondary->text();
}

// Every shown button gets the width its label needs: none is squeezed by the card's fixed width.
bool buttons_fit(GameCard *card) {
    card->window()->show();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    for (QPushButton *button : {card->btn_secondary, card->btn_primary}) {
        if (!button->isHidden() && button->width() < button->sizeHint().width()) {
            qWarning("%s: %d px wide, needs %d", qPrintable(button->text()), button->width(),
                     button->sizeHint().width());
            return false;
        }
        if (!button->isHidden() && !card->rect().contains(QRect(button->mapTo(card, QPoint(0, 0)), button->size())))
            return false;
    }
    return true;
}

} // namespace

class TestCards : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::TestEnv> env;
    std::unique_ptr<MainWindow> window;

    GameCard *show_one(const catalog::GameInfo &game, const std::optional<manifest::Manifest> &manifest) {
        app::ManifestsBySlug manifests;
        if (manifest)
            manifests.insert_or_assign(game.slug, *manifest);
        window->on_catalog({game}, manifests, false);
        const auto cards = window->cards();
        return cards.size() == 1 ? cards.front() : nullptr;
    }

    QString game_exe_path() const { return env->root() + QStringLiteral("/Lanternfall/Lanternfall.exe"); }

public Q_SLOTS:
    // Stands in for the default browser.
    void open_url(const QUrl &url) { opened.append(url); }

public:
    QList<QUrl> opened;

private Q_SLOTS:
    // The launcher's own look, since whether the buttons fit depends on its paddings and fonts.
    void initTestCase() { app::detail::apply_theme(*qApp); }

    void init() {
        env = std::make_unique<testing::TestEnv>();
        installer::detail::reset_game_probe_dirs();
        const QString nowhere = QStringLiteral("127.0.0.1:%1").arg(testing::LoopbackServer::unused_port());
        config::set_settings({QStringLiteral("https://") + nowhere, QStringLiteral("k"), nowhere, {}});
        window = std::make_unique<MainWindow>();
        QTRY_VERIFY_WITH_TIMEOUT(window->btn_refresh->isEnabled(), 10000);
        opened.clear();
    }

    void cleanup() {
        window.reset();
        env.reset();
        installer::detail::reset_game_probe_dirs();
        config::set_settings(config::built_in_settings());
    }

    void modpack_rows_data() {
        QTest::addColumn<bool>("game");
        QTest::addColumn<QString>("installed"); // empty: no pack-state file
        QTest::addColumn<QString>("pack");      // empty: the manifest fetch failed
        QTest::addColumn<int>("mods");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("primary");
        QTest::addColumn<QString>("secondary");
        QTest::newRow("no game wins over a recorded version")
            << false << "2.3.0" << "2.4.0" << 3 << "Needs Vintage Story (the base game)." << "Get Vintage Story"
            << "Re-check";
        QTest::newRow("no game, nothing installed")
            << false << "" << "" << 0 << "Needs Vintage Story (the base game)." << "Get Vintage Story" << "Re-check";
        QTest::newRow("not installed, one mod: no singular")
            << true << "" << "1.0.0" << 1 << "Not installed \u00b7 1 mods" << "Install" << "";
        QTest::newRow("not installed, no manifest") << true << "" << "" << 0 << "Not installed" << "Install" << "";
        QTest::newRow("1.2.0 to 1.10.0 by version order")
            << true << "1.2.0" << "1.10.0" << 4 << "Update available: v1.2.0 \u2192 v1.10.0" << "Update" << "Play";
        QTest::newRow("installed newer than the manifest")
            << true << "1.3.0" << "1.2.0" << 2 << "Up to date \u00b7 v1.3.0 \u00b7 2 mods" << "Play" << "";
        QTest::newRow("1.2 equals 1.2.0 by version order")
            << true << "1.2" << "1.2.0" << 1 << "Up to date \u00b7 v1.2 \u00b7 1 mods" << "Play" << "";
        QTest::newRow("a word orders below every version")
            << true << "nightly" << "0.0.1" << 1 << "Update available: vnightly \u2192 v0.0.1" << "Update" << "Play";
        QTest::newRow("recorded, manifest fetch failed")
            << true << "2.3.0" << "" << 0 << "v2.3.0 \u00b7 offline, couldn't check updates" << "Play" << "";
    }
    void modpack_rows() {
        QFETCH(bool, game);
        QFETCH(QString, installed);
        QFETCH(QString, pack);
        QFETCH(int, mods);
        QFETCH(QString, status);
        QFETCH(QString, primary);
        QFETCH(QString, secondary);
        if (game)
            testing::DemoCommunity::install_standin_game(env->appdata());
        if (!installed.isEmpty())
            installer::write_installed_pack_version(installed);
        std::optional<manifest::Manifest> manifest;
        if (!pack.isEmpty())
            manifest = pack_manifest(pack, mods);

        GameCard *card = show_one(pack_entry(), manifest);
        QVERIFY(card);
        QCOMPARE(card->status->text(), status);
        QVERIFY(!card->btn_primary->isHidden());
        QVERIFY(card->btn_primary->isEnabled());
        QCOMPARE(card->btn_primary->text(), primary);
        QCOMPARE(secondary_of(card), secondary);
        QVERIFY(card->bar->isHidden());
        QVERIFY(buttons_fit(card));
    }

    void modpack_rows_after_mods_went_missing_data() {
        QTest::addColumn<bool>("game");
        QTest::addColumn<QByteArray>("state"); // the pack-state file
        QTest::addColumn<QString>("pack");     // empty: the manifest fetch failed
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("primary");
        QTest::addColumn<QString>("secondary");
        QTest::addColumn<QStringList>("named"); // the failed mods the card names
        const QByteArray one = R"([{"name": "Ember Hollow Tweaks", "reason": "Mod DB returned status 404 for 'emberhollowtweaks'"}])";
        const QByteArray two = R"([{"name": "A <b>bold</b> mod", "reason": "gone"}, {"name": "B", "reason": "HTTP 410"}])";
        QTest::newRow("first install left one mod missing")
            << true << R"({"lastSyncVersion": "2.3.0", "lastSyncMissing": )" + one + "}" << "2.3.0"
            << "v2.3.0 \u00b7 last sync left 1 mod missing" << "Update" << "Play"
            << QStringList{QStringLiteral("Ember Hollow Tweaks: Mod DB returned status 404 for 'emberhollowtweaks'")};
        QTest::newRow("two missing, earlier version recorded")
            << true << R"({"packVersion": "2.2.0", "lastSyncVersion": "2.3.0", "lastSyncMissing": )" + two + "}"
            << "2.3.0" << "v2.3.0 \u00b7 last sync left 2 mods missing" << "Update" << "Play"
            << QStringList{QStringLiteral("A <b>bold</b> mod: gone"), QStringLiteral("B: HTTP 410")};
        QTest::newRow("offline") << true << R"({"lastSyncVersion": "2.3.0", "lastSyncMissing": )" + one + "}" << ""
                                 << "v2.3.0 \u00b7 last sync left 1 mod missing" << "Update" << "Play"
                                 << QStringList{QStringLiteral("Ember Hollow Tweaks: ")};
        QTest::newRow("a newer pack version")
            << true << R"({"lastSyncVersion": "2.3.0", "lastSyncMissing": )" + one + "}" << "2.4.0"
            << "Update available: v2.3.0 \u2192 v2.4.0" << "Update" << "Play"
            << QStringList{QStringLiteral("Ember Hollow Tweaks: ")};
        QTest::newRow("no game still wins")
            << false << R"({"lastSyncVersion": "2.3.0", "lastSyncMissing": )" + one + "}" << "2.3.0"
            << "Needs Vintage Story (the base game)." << "Get Vintage Story" << "Re-check" << QStringList();
        QTest::newRow("damaged record: as an older launcher reads it")
            << true << QByteArray(R"({"packVersion": "2.2.0", "lastSyncVersion": "2.3.0", "lastSyncMissing": "x"})")
            << "2.3.0" << "Update available: v2.2.0 \u2192 v2.3.0" << "Update" << "Play" << QStringList();
    }
    void modpack_rows_after_mods_went_missing() {
        QFETCH(bool, game);
        QFETCH(QByteArray, state);
        QFETCH(QString, pack);
        QFETCH(QString, status);
        QFETCH(QString, primary);
        QFETCH(QString, secondary);
        QFETCH(QStringList, named);
        if (game)
            testing::DemoCommunity::install_standin_game(env->appdata());
        testing::write_all(installer::default_mods_dir() + QStringLiteral("/.emberhollow-pack.json"), state);
        std::optional<manifest::Manifest> manifest;
        if (!pack.isEmpty())
            manifest = pack_manifest(pack, 12);
        GameCard *card = show_one(pack_entry(), manifest);
        QVERIFY(card);
        QCOMPARE(card->status->text(), status);
        QCOMPARE(card->btn_primary->text(), primary);
        QCOMPARE(secondary_of(card), secondary);
        QVERIFY(buttons_fit(card));
        QCOMPARE(card->btn_details && card->btn_details->isVisible(), !named.isEmpty());
        // Names and reasons come from the network: the tooltip shows them as written, never as markup.
        for (const QString &line : named)
            QVERIFY2(card->status->toolTip().contains(line.toHtmlEscaped()), qPrintable(card->status->toolTip()));
        if (named.isEmpty()) {
            QVERIFY(card->status->toolTip().isEmpty());
            return;
        }
        QVERIFY(!card->btn_details->accessibleName().isEmpty());
        card->btn_details->click();
        auto *box = window->findChild<QMessageBox *>();
        QVERIFY(box);
        QCOMPARE(box->windowModality(), Qt::WindowModal);
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QVERIFY(box->isVisible()); // opened, not run in a loop of its own: the test got here
        for (const QString &line : named)
            QVERIFY2(box->text().contains(line), qPrintable(box->text()));
        box->close();

        // Play runs while the mods stay missing; the status line then says so, and names nothing.
        card->btn_secondary->click();
        QCOMPARE(card->status->text(), QStringLiteral("Launched. Have fun!"));
        QVERIFY(card->status->toolTip().isEmpty());
        QVERIFY(!card->btn_details->isVisible());
    }

    // The Details link sits on the status's first line, however many lines the status takes.
    void details_link_lines_up_with_the_status_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("tall"); // more lines than the status line's least height holds
        QTest::newRow("one line") << "Updated 3 mod(s). 1 failed." << false;
        QTest::newRow("two lines") << "Updated 3 mod(s) of Ember Hollow. 1 failed." << false;
        QTest::newRow("several lines")
            << "Updated 3 mod(s) of Ember Hollow, the pack that this community plays together on its server. 2 failed."
            << true;
    }
    void details_link_lines_up_with_the_status() {
        QFETCH(QString, status);
        QFETCH(bool, tall);
        GameCard *card = show_one(pack_entry(), std::nullopt);
        QVERIFY(card);
        card->set_status(status);
        card->show_failures({{QStringLiteral("Carry On"), QStringLiteral("Mod DB returned status 404")}});
        window->show();
        // The first row of the widget's area, in the card's picture, that holds more than the background.
        const auto first_ink = [card](const QImage &image, QWidget *widget) {
            const QRect area(widget->mapTo(card, QPoint(0, 0)), widget->size());
            const QRgb background = image.pixel(area.topLeft());
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    if (image.pixel(x, y) != background)
                        return y;
            return -1;
        };
        int status_top = -1, details_top = -1;
        const auto lined_up = [&] {
            const QImage image = card->grab().toImage();
            status_top = first_ink(image, card->status);
            details_top = first_ink(image, card->btn_details);
            return status_top >= 0 && details_top >= 0 && qAbs(status_top - details_top) <= 1;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(lined_up(), qPrintable(QStringLiteral("status text from %1, Details from %2")
                                                             .arg(status_top).arg(details_top)), 2000);
        QCOMPARE(card->status->height() > card->status->minimumHeight(), tall);
    }

    // What the Details box says, in words a player knows.
    void details_box_names_the_mods_that_failed() {
        GameCard *card = show_one(pack_entry(), std::nullopt);
        QVERIFY(card);
        card->set_status(QStringLiteral("Updated 11 mod(s). 2 failed."));
        card->show_failures({{QStringLiteral("Carry On"), QStringLiteral("Mod DB returned status 404")},
                             {QStringLiteral("Prospector Info"), QStringLiteral("No release for game version 1.19.8")}});
        card->btn_details->click();
        auto *box = window->findChild<QMessageBox *>();
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("These mods of Ember Hollow could not be installed or updated:\n\n"
                                             "Carry On: Mod DB returned status 404\n"
                                             "Prospector Info: No release for game version 1.19.8"));
        box->close();
    }

    void download_rows_data() {
        // The record as JSON text (Qt Test cannot hold a JSON value on every compiler); null: no record.
        QTest::addColumn<QByteArray>("record_text");
        QTest::addColumn<QString>("catalog");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("primary");
        QTest::addColumn<QString>("secondary");
        QTest::newRow("no record") << text(Json(nullptr)) << "1.1" << "Not installed" << "Install" << "";
        QTest::newRow("catalog offers another version")
            << text(Json{{"version", "1.0"}}) << "1.1" << "Update available: v1.0 \u2192 v1.1" << "Update" << "Play";
        QTest::newRow("lower catalog version counts too")
            << text(Json{{"version", "1.10"}}) << "1.2" << "Update available: v1.10 \u2192 v1.2" << "Update" << "Play";
        QTest::newRow("same version") << text(Json{{"version", "1.1"}}) << "1.1" << "Installed \u00b7 v1.1" << "Play" << "";
        QTest::newRow("empty catalog version")
            << text(Json{{"version", "1.0"}}) << "" << "Installed \u00b7 v1.0" << "Play" << "";
        QTest::newRow("both versions empty") << text(Json{{"version", ""}}) << "" << "Installed" << "Play" << "";
        QTest::newRow("recorded version empty")
            << text(Json{{"version", ""}}) << "1.0.0" << "Update available: v \u2192 v1.0.0" << "Update" << "Play";
        QTest::newRow("recorded version missing")
            << text(Json::object()) << "1.1" << "Update available: v \u2192 v1.1" << "Update" << "Play";
        QTest::newRow("recorded version not a text")
            << text(Json{{"version", 3}}) << "3" << "Update available: v \u2192 v3" << "Update" << "Play";
        QTest::newRow("recorded version not a text, no catalog version")
            << text(Json{{"version", Json::array({1, 2})}}) << "" << "Installed" << "Play" << "";
        QTest::newRow("executable gone")
            << text(Json{{"version", "1.1"}, {"exe", "gone"}}) << "1.1" << "Not installed" << "Install" << "";
    }
    void download_rows() {
        QFETCH(QByteArray, record_text);
        Json record = Json::parse(record_text.toStdString());
        QFETCH(QString, catalog);
        QFETCH(QString, status);
        QFETCH(QString, primary);
        QFETCH(QString, secondary);
        if (!record.is_null()) {
            write_bytes(game_exe_path(), testing::DemoCommunity::game_script(QStringLiteral("Lanternfall")), true);
            if (record.value("exe", "") == "gone")
                record["exe"] = json::sstr(env->root() + QStringLiteral("/nothing-here.exe"));
            else
                record["exe"] = json::sstr(game_exe_path());
            json::write_file(library::detail::library_path(), Json{{"lanternfall", record}});
        }
        GameCard *card = show_one(download_entry(catalog), std::nullopt);
        QVERIFY(card);
        QCOMPARE(card->status->text(), status);
        QCOMPARE(card->btn_primary->text(), primary);
        QCOMPARE(secondary_of(card), secondary);
        QVERIFY(buttons_fit(card));
    }

    void recheck_finds_a_game_installed_meanwhile() {
        installer::write_installed_pack_version(QStringLiteral("2.3.0"));
        GameCard *card = show_one(pack_entry(), pack_manifest(QStringLiteral("2.4.0"), 2));
        QCOMPARE(card->status->text(), QStringLiteral("Needs Vintage Story (the base game)."));
        QCOMPARE(card->btn_secondary->text(), QStringLiteral("Re-check"));
        card->btn_secondary->click();
        QCOMPARE(card->status->text(), QStringLiteral("Needs Vintage Story (the base game)."));

        testing::DemoCommunity::install_standin_game(env->appdata());
        card->btn_secondary->click();
        QCOMPARE(window->cards().front(), card);
        QCOMPARE(card->status->text(), QStringLiteral("Update available: v2.3.0 \u2192 v2.4.0"));
        QCOMPARE(card->btn_primary->text(), QStringLiteral("Update"));
        QCOMPARE(secondary_of(card), QStringLiteral("Play"));
    }

    void get_vintage_story_opens_the_store_page() {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open_url");
        const auto restore = qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); });
        GameCard *card = show_one(pack_entry(), std::nullopt);
        const QString before = card->status->text();
        card->btn_primary->click();
        QCOMPARE(opened, QList<QUrl>{QUrl(installer::OFFICIAL_DOWNLOAD_URL)});
        QCOMPARE(card->status->text(), before);
        QVERIFY(card->btn_primary->isEnabled());
    }

    void pack_without_configured_manifest_offers_nothing() {
        testing::DemoCommunity::install_standin_game(env->appdata());
        window->on_catalog({pack_entry(QStringLiteral("winter-pack")), download_entry(QStringLiteral("1.0")),
                            pack_entry()},
                           {{QStringLiteral("ember-hollow"), pack_manifest(QStringLiteral("1.0.0"), 2)}}, true);
        const auto cards = window->cards();
        QCOMPARE(cards.size(), std::size_t(3));
        QCOMPARE(cards[0]->status->text(), QStringLiteral("This pack can't be installed by this launcher."));
        QVERIFY(cards[0]->btn_primary->isHidden());
        QVERIFY(cards[0]->btn_secondary->isHidden());
        QCOMPARE(cards[1]->status->text(), QStringLiteral("Not installed"));
        QCOMPARE(cards[2]->status->text(), QStringLiteral("Not installed \u00b7 2 mods"));
        QVERIFY(!cards[2]->btn_primary->isHidden());
        QCOMPARE(window->head_note->text(), QStringLiteral("3 games  \u00b7  offline \u2014 showing cached library"));
    }

    void play_data() {
        QTest::addColumn<bool>("runnable");
        QTest::newRow("game starts") << true;
        QTest::newRow("game cannot start") << false;
    }
    void play() {
        QFETCH(bool, runnable);
        // Not a program and not executable, so no system starts it.
        write_bytes(game_exe_path(), runnable ? testing::DemoCommunity::game_script(QStringLiteral("Lanternfall")) : "not a program",
                    runnable);
        library::set_installed(QStringLiteral("lanternfall"), QStringLiteral("1.0"), game_exe_path());
        GameCard *card = show_one(download_entry(QStringLiteral("1.1")), std::nullopt);
        QCOMPARE(card->btn_secondary->text(), QStringLiteral("Play"));
        const QString before = card->status->text();
        card->btn_secondary->click();
        auto *box = window->findChild<QMessageBox *>();
        if (runnable) {
            QVERIFY(!box);
            QCOMPARE(card->status->text(), QStringLiteral("Launched. Have fun!"));
        } else {
            QVERIFY(box);
            QVERIFY(box->isModal() || box->windowModality() != Qt::NonModal);
            QCOMPARE(box->windowTitle(), config::APP_NAME);
            QVERIFY2(box->text().startsWith(QStringLiteral("Cannot start ")), qPrintable(box->text()));
            QVERIFY(!box->text().contains(QStringLiteral("ProcessStartError")));
            QCOMPARE(card->status->text(), before);
            box->close();
        }
        // Play changes no button.
        QCOMPARE(card->btn_primary->text(), QStringLiteral("Update"));
        QVERIFY(card->btn_primary->isEnabled());
        QCOMPARE(secondary_of(card), QStringLiteral("Play"));
    }

    void play_of_a_pack_without_the_game() {
        testing::DemoCommunity::install_standin_game(env->appdata());
        installer::write_installed_pack_version(QStringLiteral("1.0.0"));
        GameCard *card = show_one(pack_entry(), pack_manifest(QStringLiteral("1.0.0"), 1));
        QCOMPARE(card->btn_primary->text(), QStringLiteral("Play"));
        QVERIFY(QFile::remove(env->appdata() + QStringLiteral("/Vintagestory/Vintagestory.exe")));
        card->btn_primary->click();
        auto *box = window->findChild<QMessageBox *>();
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("Vintage Story is not installed."));
        box->close();
    }

    void worker_reports_once_after_its_progress_data() {
        QTest::addColumn<int>("outcome"); // 0 returns, 1 raises our error, 2 raises a foreign one, 3 anything
        QTest::addColumn<QString>("text");
        QTest::newRow("returns") << 0 << "Installed.";
        QTest::newRow("raises RuntimeError") << 1 << "RuntimeError: Downloaded archive contains no runnable .exe.";
        QTest::newRow("raises a standard error") << 2 << "Error: stoi";
        QTest::newRow("raises something else") << 3 << "Error: the job stopped with an unknown error";
    }
    void worker_reports_once_after_its_progress() {
        QFETCH(int, outcome);
        QFETCH(QString, text);
        app::ActionWorker worker([outcome](const services::ProgressFn &progress) -> QString {
            progress(-1, 0, QStringLiteral("Connecting\u2026"));
            progress(qint64(5) << 30, qint64(6) << 30, QStringLiteral("Downloading\u2026 5120 MB"));
            if (outcome == 1)
                throw RuntimeError(QStringLiteral("Downloaded archive contains no runnable .exe."));
            if (outcome == 2)
                throw std::invalid_argument("stoi");
            if (outcome == 3)
                throw 42;
            return QStringLiteral("Installed.");
        });
        QStringList order;
        connect(&worker, &app::ActionWorker::progressed, this,
                [&order](qint64 done, qint64 total, const QString &t) {
                    order << QStringLiteral("%1/%2 %3").arg(done).arg(total).arg(t);
                });
        connect(&worker, &app::ActionWorker::finished_ok, this, [&order](const QString &t) { order << "ok " + t; });
        connect(&worker, &app::ActionWorker::failed, this, [&order](const QString &t) { order << "failed " + t; });
        worker.start();
        QVERIFY(worker.wait(10000));
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 3, 5000);
        QTest::qWait(20);
        QCOMPARE(order, (QStringList{QStringLiteral("-1/0 Connecting\u2026"),
                                     QStringLiteral("5368709120/6442450944 Downloading\u2026 5120 MB"),
                                     (outcome == 0 ? QStringLiteral("ok ") : QStringLiteral("failed ")) + text}));
    }
};

QTEST_MAIN(TestCards)
#include "tst_cards.moc"
