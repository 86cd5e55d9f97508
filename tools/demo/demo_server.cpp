// Runs the demo community until interrupted, and tells the demo launcher how to reach it.

#include "certs.h"
#include "democommunity.h"
#include "platform/jsonfile.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

// A signal handler may only set a lock-free atomic; the event loop looks at it a few times a second. Works
// alike with POSIX signals and with Windows' console Ctrl+C, which the C runtime delivers as SIGINT.
std::atomic<bool> stop_requested{false};
// Stops the build on a platform where the flag would need a lock: a handler that interrupts the
// holder of that lock would wait for ever.
static_assert(std::atomic<bool>::is_always_lock_free);

// Ignores the signal number, so SIGINT and SIGTERM end the server in the same way. The actual quit
// comes from the timer in main.
void on_signal(int) { stop_requested = true; }

} // namespace

int main(int argc, char **argv) {
    // Comes first because the parser takes its arguments from this object and the timer below
    // needs its event loop.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("thornmere_demo_server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The Thornmere demo community on https://127.0.0.1"));
    parser.addHelpOption();
    // The default is text and goes through the same parsing and range check as a port given by the
    // user.
    const QCommandLineOption port_option(QStringLiteral("port"),
                                         QStringLiteral("Port to listen on; 0 for any free one."),
                                         QStringLiteral("port"), QStringLiteral("47615"));
    // Optional: without it the settings are only printed, and the launcher needs them passed on by
    // other means.
    const QCommandLineOption file_option(QStringLiteral("settings-file"),
                                         QStringLiteral("Where to write the settings for the demo launcher."),
                                         QStringLiteral("path"));
    const QCommandLineOption version_option(QStringLiteral("pack-version"),
                                            QStringLiteral("The packVersion the manifest offers."),
                                            QStringLiteral("version"));
    const QCommandLineOption standin_option(QStringLiteral("standin-appdata"),
                                            QStringLiteral("Put a stand-in Vintagestory.exe into this APPDATA folder."),
                                            QStringLiteral("folder"));
    const QCommandLineOption program_option(
        QStringLiteral("standin-program"),
        QStringLiteral("Make the demo games from this program instead of the stand-in built for this system "
                       "(the Windows one, for a launcher under Wine)."),
        QStringLiteral("path"));
    const QCommandLineOption known_option(
        QStringLiteral("only-known-mods"),
        QStringLiteral("Leave the mod the Mod DB does not know out of the pack, so a sync can succeed in full."));
    const QCommandLineOption catalog_delay_option(
        QStringLiteral("catalog-delay"), QStringLiteral("Answer the catalog only after this many milliseconds."),
        QStringLiteral("ms"));
    const QCommandLineOption moddb_down_option(
        QStringLiteral("moddb-down"),
        QStringLiteral("The Mod DB answers 503 to everything, so a sync retries each mod."));
    const QCommandLineOption cut_games_option(QStringLiteral("cut-game-downloads"),
                                              QStringLiteral("Game downloads stop halfway, so each is retried."));
    const QCommandLineOption slow_games_option(QStringLiteral("slow-game-downloads"),
                                               QStringLiteral("Game files go out at 40 KB/s."));
    const QCommandLineOption updates_option(
        QStringLiteral("launcher-updates"),
        QStringLiteral("Serve this folder's launcher-update.json and packages under /launcher/, and name it to the "
                       "demo launcher as its update file."),
        QStringLiteral("folder"));
    const QCommandLineOption slow_updates_option(QStringLiteral("slow-launcher-downloads"),
                                                 QStringLiteral("Launcher packages go out at 2.5 MB/s."));
    parser.addOptions({port_option, file_option, version_option, standin_option, program_option, known_option,
                       catalog_delay_option, moddb_down_option, cut_games_option, slow_games_option, updates_option,
                       slow_updates_option});
    // Ends the process itself after --help or an unknown option, so nothing below runs in those
    // cases.
    parser.process(app);

    // A failed conversion returns 0, which is also the valid request for a free port; only this
    // flag tells "abc" from "0".
    bool ok = false;
    const uint port = parser.value(port_option).toUInt(&ok);
    // The upper limit keeps the cast to quint16 below lossless: 70000 would otherwise wrap round
    // to port 4464.
    if (!ok || port > 65535) {
        std::fprintf(stderr, "Not a port: %s\n", qPrintable(parser.value(port_option)));
        return 2;
    }

    // Exceptions from setting up the community or writing the settings file end in exit code 1,
    // apart from the 2 for a bad port.
    try {
        if (parser.isSet(program_option))
            thornmere::testing::DemoCommunity::use_standin_program(parser.value(program_option));
        if (parser.isSet(standin_option))
            thornmere::testing::DemoCommunity::install_standin_game(parser.value(standin_option));
        // Lives until the end of the try block, and so for as long as the event loop runs.
        thornmere::testing::DemoCommunity demo{quint16(port)};
        if (parser.isSet(version_option))
            demo.set_pack_version(parser.value(version_option));
        // Text that is not a number converts to 0.
        if (parser.isSet(catalog_delay_option))
            demo.set_catalog_delay_ms(parser.value(catalog_delay_option).toInt());
        if (parser.isSet(moddb_down_option))
            demo.set_moddb_outage(thornmere::testing::DemoCommunity::ModDbOutage::Unavailable);
        demo.set_cut_game_downloads(parser.isSet(cut_games_option));
        demo.set_slow_game_downloads(parser.isSet(slow_games_option));
        if (parser.isSet(updates_option))
            demo.serve_launcher_updates(parser.value(updates_option));
        demo.set_slow_launcher_downloads(parser.isSet(slow_updates_option));
        // Works on a copy of the manifest and hands it back with a filtered list: mods a,
        // emberhollowtweaks, b become a, b in the same order. An entry without a modid compares as
        // an empty string and is kept.
        if (parser.isSet(known_option)) {
            thornmere::json::Json manifest = demo.manifest();
            thornmere::json::Json mods = thornmere::json::Json::array();
            for (const auto &mod : manifest["mods"])
                if (mod.value("modid", std::string()) != "emberhollowtweaks")
                    mods.push_back(mod);
            // Replaces just the list; the other manifest fields, including a version set above, go
            // back as they were read.
            manifest["mods"] = mods;
            demo.set_manifest(manifest);
        }
        // Taken after the options are applied, so that the update address reflects
        // serve_launcher_updates.
        const thornmere::config::Settings s = demo.settings();
        // The keys must match those the demo launcher looks up, because it reads an unknown or
        // misspelled one as empty. An unset Mod DB base is written as an empty string, which the
        // launcher takes as "keep the default".
        const thornmere::json::Json settings = {
            {"supabase_url", s.supabase_url.toStdString()},
            {"supabase_anon_key", s.supabase_anon_key.toStdString()},
            {"site_host", s.site_host.toStdString()},
            {"moddb_api_base", s.moddb_api_base.value_or(QString()).toStdString()},
            {"ca_certificate", thornmere::testing::test_ca_certificate_path().toStdString()},
            {"update_url", s.update_url.toStdString()},
        };
        // Written before anything is printed, so a script that waits for the output below finds
        // the file complete.
        if (parser.isSet(file_option))
            thornmere::json::write_file(parser.value(file_option), settings);
        std::printf("Thornmere demo community at %s\n%s\n", qPrintable(demo.origin()), settings.dump(2).c_str());
        // Output to a pipe or file is buffered, and exec below does not return until the server
        // stops; without the flush a waiting reader would see nothing.
        std::fflush(stdout);

        // Carries the stop request from the signal handler into the event loop, where calling quit
        // is allowed. With a tick of 100 ms, a stop takes effect about a tenth of a second after
        // the signal at the latest, unless the loop is busy.
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, &app, [] {
            if (stop_requested)
                QCoreApplication::quit();
        });
        watch.start(100);
        // Until here a signal ends the process in the default way. One that arrives between this
        // line and exec is not lost, because the flag stays set and the first tick sees it.
        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        // Returns 0 after a requested stop; leaving the block then destroys the timer first and
        // the community after it.
        return app.exec();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "The demo community cannot start: %s\n", e.what());
        return 1;
    }
}
