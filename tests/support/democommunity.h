#pragma once

#include "loopbackserver.h"
#include "modules/config.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <memory>

namespace thornmere::testing {

// The Thornmere community on one HTTPS loopback server (trusted test CA): its Supabase catalog, the web
// site with the Ember Hollow pack manifest and the download games, and a Mod DB with mod files. Answers
// have the shapes of the real services.
class DemoCommunity {
public:
    enum class ModDbOutage {
        None,
        Unavailable, // 503 from the API
        Dropped,     // the API closes the connection without answering
    };

    // The environment variable naming the file that the demo games append a line to when started.
    static constexpr const char *PLAYLOG_ENV = "THORNMERE_DEMO_PLAYLOG";

    explicit DemoCommunity(quint16 port = 0);
    ~DemoCommunity();
    DemoCommunity(const DemoCommunity &) = delete;
    DemoCommunity &operator=(const DemoCommunity &) = delete;

    // supabase_url: the origin; a made-up anon key; site_host "127.0.0.1:PORT"; moddb_api_base origin + "/api".
    config::Settings settings() const;
    QString origin() const;
    quint16 port() const;
    QString anon_key() const;
    LoopbackServer &server();

    // The catalog's rows as the catalog answers them (approved only, ordered by title).
    nlohmann::ordered_json catalog_rows() const;
    nlohmann::ordered_json manifest() const;
    void set_manifest(nlohmann::ordered_json manifest);
    void set_pack_version(const QString &version);
    QUrl manifest_url() const;

    // The two download games: "lanternfall" (a single .exe) and "cinderbrook" (a .zip with a game folder).
    QUrl game_url(const QString &slug) const;
    QByteArray game_file(const QString &slug) const;

    // A new release of a known mod, newest first from now on, with a file of its own.
    void publish_release(const QString &modid, const QString &modversion, const QStringList &tags);

    void set_manifest_down(bool down); // 503 for the manifest
    void set_moddb_outage(ModDbOutage outage);
    void set_cut_game_downloads(bool cut);   // game downloads stop halfway and the connection closes
    void set_slow_game_downloads(bool slow); // game files go out at 40 KB/s
    void set_delay_ms(int ms);               // before every answer
    void set_catalog_delay_ms(int ms);       // before the catalog's answer, on top of that
    // Serves the files of `folder` under /launcher/ as they are when asked for (a launcher's update file and its
    // packages); settings() then names `update_file` there as the update file.
    void set_slow_launcher_downloads(bool slow); // launcher packages go out at 2.5 MB/s
    void serve_launcher_updates(const QString &folder,
                                const QString &update_file = QStringLiteral("launcher-update.json"));

    // A stand-in Vintagestory.exe at <appdata>/Vintagestory/Vintagestory.exe that logs its start.
    static void install_standin_game(const QString &appdata);
    // The bytes of a demo game: the stand-in program (tests/support/standin_game.cpp) named `name`, which
    // appends "<name> <working folder>" to the play log when started, and `padding` bytes more.
    static QByteArray game_script(const QString &name, int padding = 0);
    // Demo games made from this program from now on, instead of the stand-in built for this system: a demo
    // community on Linux serving a launcher under Wine serves the Windows stand-in.
    static void use_standin_program(const QString &path);

    struct State;

private:
    std::unique_ptr<LoopbackServer> server_;
    std::shared_ptr<State> state_;
};

} // namespace thornmere::testing
