/*
 * Answers in one process for the online services the launcher uses: the game catalogue, the pack
 * manifest, the Mod DB, mod and game files and launcher updates. The constructor fills a State,
 * then registers handlers on a loopback server that share it by shared_ptr. Setters change that
 * State under its mutex, so a later request sees the change. Handlers take what they need under
 * the lock and let go of it before they call delayed(), which locks the same mutex. Game
 * executables are built from one program cached for the whole process, behind a mutex of its own.
 */
#include "democommunity.h"

#include "zipfile.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>

#include <mutex>
#include <optional>
#include <vector>

namespace thornmere::testing {

using Json = nlohmann::ordered_json;

namespace {

// Modes a ZIP made on Unix carries, so extraction on Linux keeps the programs runnable.
constexpr quint32 PROGRAM_MODE = 0100755;
constexpr quint32 FILE_MODE = 0100644;

std::string sstr(const QString &s) { return s.toStdString(); }
QString qstr(const std::string &s) { return QString::fromStdString(s); }

// JWT segments use the URL alphabet without padding: one byte becomes two characters here, not two
// and "==".
QByteArray base64url(const QByteArray &bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

// Looks for the word anywhere in the header, so a list such as "gzip, deflate" counts.
bool accepts_gzip(const SeenRequest &req) { return req.header("Accept-Encoding").contains("gzip"); }

Reply error_json(int status, const Json &body) { return Reply::json(body, status); }

} // namespace

// What the handlers answer from. They and the DemoCommunity each hold a shared_ptr to it, so it
// lives until the last of them lets go. Once the routes are registered, a field may be touched
// only with `mutex` held.
struct DemoCommunity::State {
    std::mutex mutex;
    QString origin;
    QString key;
    Json rows = Json::array(); // every row of the games table, approved or not
    Json manifest;
    std::vector<Json> mods;                                  // Mod DB "mod" objects, releases newest first
    std::map<QString, QByteArray> files;                     // decoded path -> mod file
    std::map<QString, std::pair<QString, QByteArray>> games; // slug -> (decoded path, file)
    // Ids are handed out in the order releases are made, so a release inserted in the middle of
    // the constructor's list shifts the ids of those after it.
    int next_release = 21840;
    int next_file = 43117;
    bool manifest_down = false;
    ModDbOutage moddb = ModDbOutage::None;
    bool cut_games = false;
    bool slow_games = false;
    int delay_ms = 0;
    int catalog_delay_ms = 0;
    QString launcher_updates; // the folder served under /launcher/; empty: none
    QString update_file;
    bool slow_launcher = false;

    // Locks the mutex itself, and std::mutex is not recursive: a caller that still holds it would
    // block forever. It overwrites the reply's delay, so an extra delay has to be added
    // afterwards.
    Reply delayed(Reply r) {
        std::lock_guard lock(mutex);
        r.delay_ms = delay_ms;
        return r;
    }

    // Accepts a mod's text id in any letter case, or its asset id or mod number in decimal:
    // "PrimitiveSurvival" finds primitivesurvival and "3311" finds prospectorinfo. The first match
    // wins, so no number may serve as one mod's asset id and another's mod number. The caller
    // holds the mutex for as long as it uses the pointer, which also goes stale once `mods` grows.
    Json *find_mod(const QString &ref) {
        for (Json &mod : mods) {
            if (ref.compare(qstr(mod["urlalias_modidstr"].get<std::string>()), Qt::CaseInsensitive) == 0 ||
                ref == QString::number(mod["assetid"].get<int>()) || ref == QString::number(mod["modid"].get<int>()))
                return &mod;
        }
        return nullptr;
    }

    // A mod file as the game loads it: modinfo.json at the root and a language file.
    QByteArray mod_zip(const Json &mod, const QString &version) const {
        const QString modid = qstr(mod["urlalias_modidstr"].get<std::string>());
        Json info = {{"type", "code"},
                     {"modid", sstr(modid)},
                     {"name", mod["name"]},
                     {"authors", Json::array({mod["author"]})},
                     {"description", mod["text_plain"]},
                     {"version", sstr(version)},
                     {"side", mod["side"]},
                     {"dependencies", {{"game", "1.19.0"}}}};
        // The key carries the mod id as its domain, as in "carryon:modname", matching the
        // assets/carryon folder the file is stored in.
        Json lang = {{sstr(modid) + ":modname", mod["name"]}};
        return zip_bytes({{"modinfo.json", QByteArray::fromStdString(info.dump(2)), FILE_MODE},
                          {QStringLiteral("assets/%1/lang/en.json").arg(modid).toUtf8(),
                           QByteArray::fromStdString(lang.dump(2)), FILE_MODE}});
    }

    // Caller holds the mutex.
    Json make_release(const Json &mod, const QString &version, const QStringList &tags, const QString &created,
                      const QString &filename_override) {
        // The id is read back from the mod's bookkeeping key, so this works on a stored mod, not
        // on one that has been through public_mod().
        const QString modid = qstr(mod["urlalias_modidstr"].get<std::string>());
        const QString filename =
            filename_override.isEmpty() ? QStringLiteral("%1_%2.zip").arg(modid, version) : filename_override;
        const QByteArray hash =
            QCryptographicHash::hash((modid + QLatin1Char('@') + version).toUtf8(), QCryptographicHash::Md5).toHex();
        // Cuts the last four characters unseen, so an override has to end in ".zip" or another
        // suffix of that length.
        QString stem = filename.left(filename.size() - 4);
        stem.replace(QLatin1Char(' '), QLatin1Char('_'));
        // The stem is held to 24 characters: "PrimitiveSurvival v3.6.0-pre.1.zip" gives
        // "PrimitiveSurvival_v3.6.0" before the hash. Shortened stems may coincide; the hash of
        // mod and version keeps the paths apart.
        const QString path = QStringLiteral("/files/%1_%2.zip").arg(stem.left(24), QString::fromLatin1(hash));
        // Stored under the path without the query, which is what the /files/ handler looks up.
        // Making the release is thus enough to have its file served.
        files[path] = mod_zip(mod, version);
        Json tag_list = Json::array();
        for (const QString &t : tags)
            tag_list.push_back(sstr(t));
        // Taken once, because the download count is derived from it too: the first release, 21840,
        // gets 1200 + 808080 % 9000 = 8280. Such counts look varied yet repeat in each run.
        const int id = next_release++;
        // The real service names the file in the query, unencoded, spaces and all.
        return Json{{"releaseid", id},
                    {"mainfile", sstr(origin + path + QStringLiteral("?dl=") + filename)},
                    {"filename", sstr(filename)},
                    {"fileid", next_file++},
                    {"downloads", 1200 + (id * 37) % 9000},
                    {"tags", tag_list},
                    {"modidstr", sstr(modid)},
                    {"modversion", sstr(version)},
                    {"created", sstr(created)},
                    {"changelog", sstr(QStringLiteral("<ul><li>Release %1</li></ul>").arg(version))}};
    }

    // Appends a mod without releases; the add_release() calls that follow fill it. The popularity
    // figures come from the asset id, so they are stable: 1822 gives 5000 + 238682 = 243682
    // downloads and 40 + 22 = 62 follows.
    void add_mod(const QString &modid, int modid_num, int assetid, const QString &name, const QString &author,
                 const QString &side, const QString &category, const QString &about) {
        mods.push_back(Json{{"modid", modid_num},
                            {"assetid", assetid},
                            {"name", sstr(name)},
                            {"text", sstr(QStringLiteral("<p>%1</p>").arg(about))},
                            {"author", sstr(author)},
                            {"urlalias", nullptr},
                            {"logofilename", nullptr},
                            {"homepageurl", nullptr},
                            {"sourcecodeurl", nullptr},
                            {"trailervideourl", nullptr},
                            {"issuetrackerurl", nullptr},
                            {"wikiurl", nullptr},
                            {"downloads", 5000 + (assetid * 131) % 250000},
                            {"follows", 40 + assetid % 900},
                            {"trendingpoints", assetid % 97},
                            {"comments", assetid % 61},
                            {"side", sstr(side)},
                            {"type", "mod"},
                            {"created", "2022-03-14 09:12:44"},
                            {"lastmodified", "2024-06-02 18:40:05"},
                            {"tags", Json::array({sstr(category)})},
                            {"releases", Json::array()},
                            {"screenshots", Json::array()},
                            // Bookkeeping of the demo, removed before answering:
                            {"urlalias_modidstr", sstr(modid)},
                            {"text_plain", sstr(about)}});
    }

    // Adds to the mod appended last, so an add_mod() call must come first; back() on an empty
    // vector is undefined. Releases keep the order of the calls, and nothing sorts them by date:
    // the caller lists the newest first.
    void add_release(const QString &version, const QStringList &tags, const QString &created,
                     const QString &filename = {}) {
        Json &mod = mods.back();
        mod["releases"].push_back(make_release(mod, version, tags, created, filename));
    }

    // Takes the mod by value, so the bookkeeping keys vanish from the answer while the stored mod
    // keeps them for find_mod() and make_release().
    static Json public_mod(Json mod) {
        mod.erase("urlalias_modidstr");
        mod.erase("text_plain");
        return mod;
    }
};

namespace {

// The link columns are Json rather than text so that a row can hold null or an empty string, and
// the table below uses both. `status` steers the filter and is taken out before a row is served.
Json catalog_row(const char *slug, const char *title, const char *tagline, const char *short_text, const char *genre,
                 const char *platform, const char *engine, const char *accent, const char *version, Json cover,
                 Json download, Json play, Json external, const char *status = "approved") {
    return Json{{"slug", slug},
                {"title", title},
                {"tagline", tagline},
                {"short", short_text},
                {"genre", genre},
                {"platform", platform},
                {"engine", engine},
                {"accent", accent},
                {"version", version},
                {"cover_url", cover},
                {"download_url", download},
                {"play_url", play},
                {"external_url", external},
                {"status", status}};
}

// The columns a catalogue request must ask for, in this order. They are catalog_row()'s keys
// without `status`: a new column goes into both places, or the rows and the accepted query drift
// apart.
const char *kFields =
    "slug,title,tagline,short,genre,platform,engine,accent,version,cover_url,download_url,play_url,external_url";

} // namespace

// The server is made first because its origin, port included, is written into the catalogue rows,
// the manifest and the release links. State is filled without the lock: no handler can reach it
// until the routes are registered at the end.
DemoCommunity::DemoCommunity(quint16 port)
    : server_(std::make_unique<LoopbackServer>(Tls::Trusted, port)), state_(std::make_shared<State>()) {
    State &s = *state_;
    // Must be set before the first add_release(), since make_release() copies it into the
    // release's download link.
    s.origin = server_->origin();
    const QByteArray header = base64url(R"({"alg":"HS256","typ":"JWT"})");
    const QByteArray payload =
        base64url(R"({"iss":"supabase-demo","ref":"thornmere-demo","role":"anon","iat":1735689600,"exp":2051222400})");
    // Has the three dotted parts of a JWT, and the first two decode to real JSON. The third is
    // plain text rather than a computed signature, so the key suits clients that read the token,
    // not ones that verify it.
    s.key = QString::fromLatin1(header + '.' + payload + '.' + base64url("thornmere demo community, not a secret"));

    const std::string o = sstr(s.origin);
    // Download games. The .exe files are the stand-in program, so Play really starts something.
    const QByteArray lantern = game_script(QStringLiteral("Lanternfall"), 6000);
    // The path is repeated in the game's catalogue row below. The two must stay equal, or the
    // row's download link ends in a 404.
    s.games[QStringLiteral("lanternfall")] = {QStringLiteral("/games/lanternfall/Lanternfall.exe"), lantern};
    // Left uninitialised because the loop writes each of its 49152 bytes.
    QByteArray level(48 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < level.size(); ++i)
        level[i] = char((i * 7919) % 253);
    // The three executables share one program and differ in name and padding: 9000 bytes for the
    // game, 30000 for the uninstaller, 60000 for the redistributable. The game is the smallest, so
    // picking the largest .exe would start the wrong one; the names and folders have to decide.
    const QByteArray cinder = zip_bytes({
        {"Cinderbrook/Cinderbrook.exe", game_script(QStringLiteral("Cinderbrook"), 9000), PROGRAM_MODE},
        {"Cinderbrook/unins000.exe", game_script(QStringLiteral("Cinderbrook uninstaller"), 30000), PROGRAM_MODE},
        {"Cinderbrook/redist/vcredist_x64.exe", game_script(QStringLiteral("vcredist_x64"), 60000), PROGRAM_MODE},
        {"Cinderbrook/Cinderbrook_Data/level0.dat", level, FILE_MODE},
        {"Cinderbrook/README.txt",
         "Cinderbrook 0.9.1\r\nA cosy farming village at the edge of the Thornmere marshes.\r\n", FILE_MODE},
    });
    s.games[QStringLiteral("cinderbrook")] = {QStringLiteral("/games/cinderbrook/Cinderbrook-0.9.1.zip"), cinder};

    // Keep the rows sorted by title: the accepted query asks for order=title, and the handler
    // sends them as they stand here. They cover different link cases: a download alone, play
    // beside download, an external store, and no link at all. Only the first and third have a file
    // in `games`; the other /games/ links get a 404. The pending row is there to be filtered out.
    s.rows = Json::array({
        catalog_row("cinderbrook", "Cinderbrook", "", "A cosy farming village at the edge of the marshes.",
                    "Farming sim", "Windows", "Unity", "#7fae5a", "0.9.1", nullptr,
                    o + "/games/cinderbrook/Cinderbrook-0.9.1.zip", "", nullptr),
        catalog_row("ember-hollow", "Ember Hollow", "Our Vintage Story pack for long winters and short tempers.",
                    "The Thornmere Vintage Story modpack.", "Survival", "Windows", "Vintage Story", "#d9733b", "2.3.0",
                    nullptr, nullptr, nullptr, nullptr),
        catalog_row("lanternfall", "Lanternfall", "Carry the last light down through the drowned mines.", "",
                    "Roguelite", "Windows", "Godot", "#5b8def", "1.4.2", o + "/covers/lanternfall.png",
                    o + "/games/lanternfall/Lanternfall.exe", nullptr, nullptr),
        catalog_row("mossbell-tactics", "Mossbell Tactics", "Turn-based skirmishes in the browser.", "", "Strategy",
                    "Browser", "Phaser", "#9b6bd3", "3.0", nullptr, o + "/games/mossbell/mossbell.zip",
                    o + "/play/mossbell", nullptr),
        catalog_row("quillmarsh", "Quillmarsh", "A letter-writing game, coming soon.", "", "Narrative", "Windows",
                    "Ren'Py", "#c2b280", "0.1", nullptr, nullptr, nullptr, nullptr),
        catalog_row("starwake", "Starwake", "Sold on its own store page.", "", "Shooter", "Windows", "Unreal",
                    "#e05d5d", "1.0.3", nullptr, o + "/games/starwake/Starwake.exe", nullptr,
                    "https://store.example.invalid/starwake"),
        catalog_row("thornmere-kart", "Thornmere Kart", "Waiting for review.", "", "Racing", "Windows", "Godot",
                    "#4fc1c9", "0.0.1", nullptr, o + "/games/kart/ThornmereKart.exe", nullptr, nullptr, "pending"),
    });

    // The Mod DB. Releases newest first by upload date, so stable and pre-releases interleave.
    s.add_mod(QStringLiteral("carryon"), 1185, 1822, QStringLiteral("Carry On"), QStringLiteral("copygirl"),
              QStringLiteral("both"), QStringLiteral("Utility"), QStringLiteral("Pick up chests and baskets."));
    // The newest upload is a release candidate for game 1.20, so taking the first entry is wrong
    // for the manifest's game version, 1.19.8. The newest release tagged for that is the next one,
    // 1.7.5.
    s.add_release(QStringLiteral("1.8.0-rc.3"), {QStringLiteral("1.20.0-rc.2")}, QStringLiteral("2024-05-01 10:22:13"));
    // Named with a "v", while the release above gets the default carryon_1.8.0-rc.3.zip: a file
    // name cannot be worked out from mod id and version, only read from the release.
    s.add_release(QStringLiteral("1.7.5"), {QStringLiteral("1.19.7"), QStringLiteral("1.19.8")},
                  QStringLiteral("2024-04-20 16:03:55"), QStringLiteral("carryon_v1.7.5.zip"));
    s.add_release(QStringLiteral("1.7.4"), {QStringLiteral("1.19.4"), QStringLiteral("1.19.5")},
                  QStringLiteral("2024-02-10 08:41:02"), QStringLiteral("carryon_v1.7.4.zip"));

    s.add_mod(QStringLiteral("expandedfoods"), 1301, 2106, QStringLiteral("Expanded Foods"), QStringLiteral("Division"),
              QStringLiteral("both"), QStringLiteral("Food"), QStringLiteral("More recipes, more cooking."));
    // Newer than 1.6.9 and tagged for 1.19.8 as well. The manifest pins 1.6.9, so this release
    // shows whether the pin is obeyed.
    s.add_release(QStringLiteral("1.7.0"), {QStringLiteral("1.19.8")}, QStringLiteral("2024-06-11 21:10:00"));
    s.add_release(QStringLiteral("1.6.9"), {QStringLiteral("1.19.7"), QStringLiteral("1.19.8")},
                  QStringLiteral("2024-03-28 12:00:41"));
    s.add_release(QStringLiteral("1.6.8"), {QStringLiteral("1.19.4")}, QStringLiteral("2024-01-19 19:55:12"));

    s.add_mod(QStringLiteral("aculinaryartillery"), 1299, 2095, QStringLiteral("A Culinary Artillery"),
              QStringLiteral("Division"), QStringLiteral("both"), QStringLiteral("Library"),
              QStringLiteral("Cooking tools that other mods build on."));
    s.add_release(QStringLiteral("1.2.2"), {QStringLiteral("1.19.7"), QStringLiteral("1.19.8")},
                  QStringLiteral("2024-03-27 09:14:30"));
    s.add_release(QStringLiteral("1.2.1"), {QStringLiteral("1.19.4")}, QStringLiteral("2023-12-30 14:02:11"));

    // The manifest spells this id "PrimitiveSurvival", which find_mod() matches without regard to
    // case.
    s.add_mod(QStringLiteral("primitivesurvival"), 904, 1407, QStringLiteral("Primitive Survival"),
              QStringLiteral("Spear and Fang"), QStringLiteral("both"), QStringLiteral("Gameplay"),
              QStringLiteral("Traps, fishing and a touch of dread."));
    // File names with spaces: the path gets underscores, while the `filename` field and the link's
    // query keep the spaces.
    s.add_release(QStringLiteral("3.6.0-pre.1"), {QStringLiteral("1.20.0-pre.9")},
                  QStringLiteral("2024-06-20 07:45:00"), QStringLiteral("PrimitiveSurvival v3.6.0-pre.1.zip"));
    s.add_release(QStringLiteral("3.5.4"), {QStringLiteral("1.19.8")}, QStringLiteral("2024-05-12 18:31:09"),
                  QStringLiteral("PrimitiveSurvival v3.5.4.zip"));
    // Two releases carry the tag 1.19.8, this one and 3.5.4. The tag alone does not settle the
    // choice; the order does.
    s.add_release(QStringLiteral("3.5.3"), {QStringLiteral("1.19.7"), QStringLiteral("1.19.8")},
                  QStringLiteral("2024-04-02 11:12:13"), QStringLiteral("PrimitiveSurvival v3.5.3.zip"));

    s.add_mod(QStringLiteral("betterruins"), 2230, 3417, QStringLiteral("Better Ruins"), QStringLiteral("Nemi"),
              QStringLiteral("server"), QStringLiteral("Worldgen"), QStringLiteral("Ruins worth exploring."));
    s.add_release(QStringLiteral("0.3.8"), {QStringLiteral("1.19.8")}, QStringLiteral("2024-05-30 20:20:20"));

    // The manifest lists this mod by asset id 3311 and gives no text id, so it exercises the
    // numeric lookup.
    s.add_mod(QStringLiteral("prospectorinfo"), 1620, 3311, QStringLiteral("Prospector Info"),
              QStringLiteral("P3t3rix"), QStringLiteral("client"), QStringLiteral("Utility"),
              QStringLiteral("Remembers what your pick found."));
    s.add_release(QStringLiteral("4.2.0"),
                  {QStringLiteral("1.19.6"), QStringLiteral("1.19.7"), QStringLiteral("1.19.8")},
                  QStringLiteral("2024-04-15 10:00:00"));
    s.add_release(QStringLiteral("4.1.3"), {QStringLiteral("1.19.4")}, QStringLiteral("2024-01-05 10:00:00"));

    s.add_mod(QStringLiteral("hudclock"), 731, 1102, QStringLiteral("HUD Clock"), QStringLiteral("Tyron's Fan"),
              QStringLiteral("client"), QStringLiteral("QoL"), QStringLiteral("Time, season and temperature."));
    s.add_release(QStringLiteral("3.1.0"), {QStringLiteral("1.19.8")}, QStringLiteral("2024-04-04 04:04:04"));
    // Tagged for 1.18.15 alone, so it does not fit the manifest's game version even if 3.1.0 were
    // taken away.
    s.add_release(QStringLiteral("3.0.2"), {QStringLiteral("1.18.15")}, QStringLiteral("2023-09-09 09:09:09"));

    s.add_mod(QStringLiteral("playercorpse"), 1077, 1666, QStringLiteral("Player Corpse"),
              QStringLiteral("DArkHekRoMaNT"), QStringLiteral("both"), QStringLiteral("Gameplay"),
              QStringLiteral("Your things wait where you fell."));
    s.add_release(QStringLiteral("1.10.1"), {QStringLiteral("1.19.8")}, QStringLiteral("2024-05-05 15:15:15"));
    s.add_release(QStringLiteral("1.9.0"), {QStringLiteral("1.18.15")}, QStringLiteral("2023-08-08 08:08:08"));

    s.add_mod(QStringLiteral("fromgoldencombs"), 1405, 2290, QStringLiteral("From Golden Combs"),
              QStringLiteral("Thalius"), QStringLiteral("both"), QStringLiteral("Farming"),
              QStringLiteral("Bees, hives and honey."));
    // As with Carry On, a candidate for 1.20 hides the release for 1.19.8 that follows it.
    s.add_release(QStringLiteral("1.8.0-rc.1"), {QStringLiteral("1.20.0-rc.1")}, QStringLiteral("2024-06-01 12:00:00"));
    s.add_release(QStringLiteral("1.7.2"), {QStringLiteral("1.19.8")}, QStringLiteral("2024-04-28 12:00:00"));

    s.add_mod(QStringLiteral("canjewelry"), 1960, 2733, QStringLiteral("CAN Jewelry"), QStringLiteral("G3rste"),
              QStringLiteral("both"), QStringLiteral("Crafting"), QStringLiteral("Cut gems and set them."));
    s.add_release(QStringLiteral("0.8.2"), {QStringLiteral("1.19.8")}, QStringLiteral("2024-05-21 10:10:10"));
    // The naming changed between releases: canjewelry_v0.8.1.zip, then canjewelry_0.8.2.zip. An
    // old copy in a Mods folder is recognised by the names its releases list, not by a common
    // pattern.
    s.add_release(QStringLiteral("0.8.1"), {QStringLiteral("1.19.7")}, QStringLiteral("2024-03-03 10:10:10"),
                  QStringLiteral("canjewelry_v0.8.1.zip"));

    s.add_mod(QStringLiteral("butchering"), 1510, 2455, QStringLiteral("Butchering"), QStringLiteral("Gerste"),
              QStringLiteral("both"), QStringLiteral("Gameplay"), QStringLiteral("Hang, skin and smoke your catch."));
    s.add_release(QStringLiteral("1.6.3"), {QStringLiteral("1.19.8")}, QStringLiteral("2024-05-18 17:17:17"));

    // Pack version 2.3.0 equals the one in the ember-hollow catalogue row; set_pack_version()
    // later moves this one alone. The last mod, emberhollowtweaks, has no add_mod() call above, so
    // its lookup gets the Mod DB's 404 body and a sync of this manifest meets one unknown mod.
    s.manifest = Json{{"packName", "Ember Hollow"},
                      {"packVersion", "2.3.0"},
                      {"gameVersion", "1.19.8"},
                      {"gameInstallerUrl", o + "/downloads/vs_install_win-x64_1.19.8.exe"},
                      {"mods", Json::array({
                                   {{"name", "Carry On"}, {"modid", "carryon"}},
                                   {{"name", "Expanded Foods"}, {"modid", "expandedfoods"}, {"pinnedVersion", "1.6.9"}},
                                   {{"name", "A Culinary Artillery"}, {"modid", "aculinaryartillery"}},
                                   {{"name", "Primitive Survival"}, {"modid", "PrimitiveSurvival"}},
                                   {{"name", "Better Ruins"}, {"modid", "betterruins"}},
                                   {{"name", "Prospector Info"}, {"assetid", 3311}},
                                   {{"name", "HUD Clock"}, {"modid", "hudclock"}},
                                   {{"name", "Player Corpse"}, {"modid", "playercorpse"}},
                                   {{"name", "From Golden Combs"}, {"modid", "fromgoldencombs"}},
                                   {{"name", "CAN Jewelry"}, {"modid", "canjewelry"}},
                                   {{"name", "Butchering"}, {"modid", "butchering"}},
                                   {{"name", "Ember Hollow Tweaks"}, {"modid", "emberhollowtweaks"}},
                               })}};

    // The handlers capture this copy instead of `this`, so they depend on the State alone and keep
    // it alive.
    std::shared_ptr<State> st = state_;
    // Percent-encoding turns the commas into %2C, so the query reads select=slug%2Ctitle%2C and so
    // on. The comparison is made on the raw text, and a request with bare commas is refused.
    const QString expected_query = [] {
        QByteArray q =
            "status=eq.approved&select=" + QUrl::toPercentEncoding(QString::fromLatin1(kFields)) + "&order=title";
        return QString::fromLatin1(q);
    }();

    server_->route(QStringLiteral("/rest/v1/games"), [st, expected_query](const SeenRequest &req) {
        // Copied in a scope of its own, so the lock is gone before a delayed() call below takes it
        // again.
        const QByteArray key = [&] {
            std::lock_guard lock(st->mutex);
            return st->key.toLatin1();
        }();
        if (req.header("apikey").isEmpty())
            return st->delayed(error_json(401, {{"message", "No API key found in request"},
                                                {"hint", "No `apikey` request header or url param was found."}}));
        // Both headers must carry the key, the second after "Bearer ". A client that sends one of
        // them is refused just like one with a wrong key.
        if (req.header("apikey") != key || req.header("Authorization") != "Bearer " + key)
            return st->delayed(
                error_json(401, {{"message", "Invalid API key"},
                                 {"hint", "Double check your Supabase `anon` or `service_role` API key."}}));
        // Works on the raw target, where the query is still encoded. Without a "?" the query is
        // empty, matches nothing expected and gets the 400 below.
        const qsizetype q = req.target.indexOf('?');
        const QString query = q < 0 ? QString() : QString::fromLatin1(req.target.mid(q + 1));
        if (req.method != "GET" || query != expected_query)
            return st->delayed(error_json(
                400, {{"code", "PGRST100"},
                      {"details", sstr(QStringLiteral("unexpected request %1 %2")
                                           .arg(QString::fromLatin1(req.method), QString::fromLatin1(req.target)))},
                      {"hint", sstr(QStringLiteral("the demo catalog answers only ?") + expected_query)},
                      {"message", "\"failed to parse filter\""}}));
        Json rows = Json::array();
        {
            std::lock_guard lock(st->mutex);
            // Copies each row on purpose: `status` is erased from the copy, and the stored row
            // needs it for the next request.
            for (Json row : st->rows) {
                if (row["status"] != "approved")
                    continue;
                row.erase("status");
                rows.push_back(std::move(row));
            }
        }
        Reply reply = Reply::json(rows);
        reply.headers.emplaceBack("Content-Range", QByteArray("0-") + QByteArray::number(rows.size() - 1) + "/*");
        // As the hosted service does behind its proxy: compressed on the fly, so chunked.
        reply.gzip = accepts_gzip(req);
        reply.chunked = reply.gzip;
        // The order matters: delayed() sets the general delay and would wipe out an earlier
        // addition. With 200 ms in general and 300 ms for the catalogue, the reply waits 500 ms.
        reply = st->delayed(std::move(reply));
        std::lock_guard lock(st->mutex);
        reply.delay_ms += st->catalog_delay_ms;
        return reply;
    });

    // A unique_lock, unlike a lock_guard, can be released early, as it must be before delayed()
    // locks the same mutex.
    server_->route(QStringLiteral("/emberhollow/modpack.json"), [st](const SeenRequest &req) {
        std::unique_lock lock(st->mutex);
        if (st->manifest_down) {
            lock.unlock();
            return st->delayed(
                Reply::text("<html><body><h1>503 Service Unavailable</h1></body></html>", 503, "text/html"));
        }
        Reply reply = Reply::text(QByteArray::fromStdString(st->manifest.dump(2)), 200, "application/json");
        lock.unlock();
        reply.headers.emplaceBack("Cache-Control", "max-age=60");
        reply.gzip = accepts_gzip(req);
        return st->delayed(std::move(reply));
    });

    server_->route_prefix(QStringLiteral("/api/mod/"), [st](const SeenRequest &req) {
        std::unique_lock lock(st->mutex);
        if (st->moddb == ModDbOutage::Unavailable) {
            lock.unlock();
            return st->delayed(
                Reply::text("<html><body>The Mod DB is down for maintenance.</body></html>", 503, "text/html"));
        }
        // Returns without delayed(), so the configured delay does not apply to a dropped
        // connection. The lock is released as the handler returns.
        if (st->moddb == ModDbOutage::Dropped) {
            Reply r;
            r.drop_before_headers = true;
            return r;
        }
        const QString ref = req.path.mid(QStringLiteral("/api/mod/").size());
        // `mod` points into the State, so the body is built from it, as a copy, before the lock is
        // released.
        const Json *mod = st->find_mod(ref);
        // The real API answers an unknown mod with HTTP 200 and a status inside the body.
        Json body = mod ? Json{{"mod", State::public_mod(*mod)}, {"statuscode", "200"}} : Json{{"statuscode", "404"}};
        lock.unlock();
        return st->delayed(Reply::json(body));
    });

    server_->route_prefix(QStringLiteral("/files/"), [st](const SeenRequest &req) {
        std::unique_lock lock(st->mutex);
        const auto it = st->files.find(req.path);
        if (it == st->files.end()) {
            lock.unlock();
            return st->delayed(Reply::text("Not found", 404));
        }
        // The reply is made under the lock because publish_release() may write to the map from
        // another thread.
        Reply reply = Reply::text(it->second, 200, "application/zip");
        lock.unlock();
        return st->delayed(std::move(reply));
    });

    server_->route_prefix(QStringLiteral("/games/"), [st](const SeenRequest &req) {
        std::unique_lock lock(st->mutex);
        // The map is keyed by slug for game_url() and game_file(), so a request's path has to be
        // searched for among the values.
        for (const auto &[slug, game] : st->games) {
            if (game.first != req.path)
                continue;
            Reply reply = Reply::text(game.second, 200, "application/octet-stream");
            // Half the file's size: Lanternfall's download, for example, stops well inside its
            // content rather than at the very end. Cutting and slowing are independent and may be
            // on together.
            if (st->cut_games)
                reply.cut_after = game.second.size() / 2;
            // Pieces of 4096 bytes at 100 ms steps come to about 40 KB a second, which leaves time
            // to act while a download runs.
            if (st->slow_games) {
                reply.trickle_ms = 100;
                reply.trickle_bytes = 4096;
            }
            lock.unlock();
            return st->delayed(std::move(reply));
        }
        lock.unlock();
        return st->delayed(Reply::text("Not found", 404));
    });

    server_->route_prefix(QStringLiteral("/launcher/"), [st](const SeenRequest &req) {
        std::unique_lock lock(st->mutex);
        // The folder and the flag are copied so that the file is read from disk without holding up
        // other requests.
        const QString folder = st->launcher_updates;
        const bool slow = st->slow_launcher;
        lock.unlock();
        const QString name = req.path.mid(QStringLiteral("/launcher/").size());
        QFile file(QDir(folder).filePath(name));
        // The order of the tests counts: with no folder set, or a name that has a slash or starts
        // with a dot, the chain ends before open() is tried. Just a plain name directly inside the
        // folder gets through, so ".." and subfolders give a 404.
        if (folder.isEmpty() || name.isEmpty() || name.contains(QLatin1Char('/')) ||
            name.startsWith(QLatin1Char('.')) || !file.open(QIODevice::ReadOnly))
            return st->delayed(Reply::text("Not found", 404));
        const bool package = !name.endsWith(QLatin1String(".json"));
        Reply reply = Reply::text(file.readAll(), 200, package ? "application/octet-stream" : "application/json");
        // Slows the package and not the .json file, so the update is announced at once and then
        // downloads at about 2.5 MB a second.
        if (slow && package) {
            reply.trickle_ms = 100;
            reply.trickle_bytes = 256 * 1024;
        }
        return st->delayed(std::move(reply));
    });
}

// Takes the server down first, whatever the order of the members, so that it is gone before the
// rest is destroyed.
DemoCommunity::~DemoCommunity() { server_.reset(); }

void DemoCommunity::set_slow_launcher_downloads(bool slow) {
    std::lock_guard lock(state_->mutex);
    state_->slow_launcher = slow;
}

// `update_file` is a bare name inside `folder`; settings() appends it to /launcher/. An empty
// folder switches updates off: the route answers 404 and settings() leaves update_url at its
// default.
void DemoCommunity::serve_launcher_updates(const QString &folder, const QString &update_file) {
    std::lock_guard lock(state_->mutex);
    state_->launcher_updates = folder;
    state_->update_file = update_file;
}

// Settings that point a launcher at this server. The Mod DB base ends in /api because the route
// registered above is /api/mod/.
config::Settings DemoCommunity::settings() const {
    config::Settings s;
    s.supabase_url = origin();
    s.supabase_anon_key = anon_key();
    s.site_host = QStringLiteral("127.0.0.1:%1").arg(port());
    s.moddb_api_base = origin() + QStringLiteral("/api");
    // Locked only now: anon_key() above takes the same mutex and would block if it were already
    // held.
    std::lock_guard lock(state_->mutex);
    if (!state_->launcher_updates.isEmpty())
        s.update_url = origin() + QStringLiteral("/launcher/") + state_->update_file;
    return s;
}

QString DemoCommunity::origin() const { return server_->origin(); }
quint16 DemoCommunity::port() const { return server_->port(); }

QString DemoCommunity::anon_key() const {
    std::lock_guard lock(state_->mutex);
    return state_->key;
}

LoopbackServer &DemoCommunity::server() { return *server_; }

// Returns what the catalogue route serves, through the same filter written a second time. A change
// to one belongs in the other, or a comparison with the served rows fails.
Json DemoCommunity::catalog_rows() const {
    std::lock_guard lock(state_->mutex);
    Json rows = Json::array();
    for (Json row : state_->rows) {
        if (row["status"] != "approved")
            continue;
        row.erase("status");
        rows.push_back(std::move(row));
    }
    return rows;
}

Json DemoCommunity::manifest() const {
    std::lock_guard lock(state_->mutex);
    return state_->manifest;
}

// Replaces the whole document without checking its shape, so a test can serve a malformed manifest
// too. Later requests get the new one.
void DemoCommunity::set_manifest(Json manifest) {
    std::lock_guard lock(state_->mutex);
    state_->manifest = std::move(manifest);
}

// Changes this one field and leaves the mods and the catalogue row alone. It needs a manifest that
// is an object or null: on an array or plain value, operator[] throws.
void DemoCommunity::set_pack_version(const QString &version) {
    std::lock_guard lock(state_->mutex);
    state_->manifest["packVersion"] = sstr(version);
}

QUrl DemoCommunity::manifest_url() const { return server_->url(QStringLiteral("/emberhollow/modpack.json")); }

// Knows the games that have a file. For other slugs, such as starwake, it returns an empty URL
// even though the catalogue row holds a link.
QUrl DemoCommunity::game_url(const QString &slug) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->games.find(slug);
    return it == state_->games.end() ? QUrl() : server_->url(it->second.first);
}

// The exact bytes the /games/ route serves, to compare with a finished download; empty for an
// unknown slug.
QByteArray DemoCommunity::game_file(const QString &slug) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->games.find(slug);
    return it == state_->games.end() ? QByteArray() : it->second.second;
}

// Accepts the same references as find_mod() and throws for an unknown one before a file or id is
// made. The upload date is fixed, later than those of the built-in releases. The first call gets
// id 21863, after the 23 built-in ones.
void DemoCommunity::publish_release(const QString &modid, const QString &modversion, const QStringList &tags) {
    std::lock_guard lock(state_->mutex);
    Json *mod = state_->find_mod(modid);
    if (!mod)
        throw std::invalid_argument("publish_release: unknown mod " + sstr(modid));
    Json release = state_->make_release(*mod, modversion, tags, QStringLiteral("2024-07-01 12:00:00"), {});
    // A JSON array has no push_front, so a new one is built with the release at its head. Appended
    // at the end it would break the newest-first order.
    Json releases = Json::array({release});
    for (const Json &r : (*mod)["releases"])
        releases.push_back(r);
    (*mod)["releases"] = std::move(releases);
}

void DemoCommunity::set_manifest_down(bool down) {
    std::lock_guard lock(state_->mutex);
    state_->manifest_down = down;
}

void DemoCommunity::set_moddb_outage(ModDbOutage outage) {
    std::lock_guard lock(state_->mutex);
    state_->moddb = outage;
}

void DemoCommunity::set_cut_game_downloads(bool cut) {
    std::lock_guard lock(state_->mutex);
    state_->cut_games = cut;
}

void DemoCommunity::set_slow_game_downloads(bool slow) {
    std::lock_guard lock(state_->mutex);
    state_->slow_games = slow;
}

void DemoCommunity::set_delay_ms(int ms) {
    std::lock_guard lock(state_->mutex);
    state_->delay_ms = ms;
}

// Comes on top of the general delay and affects successful catalogue answers; the 401 and 400
// replies get the general delay alone.
void DemoCommunity::set_catalog_delay_ms(int ms) {
    std::lock_guard lock(state_->mutex);
    state_->catalog_delay_ms = ms;
}

namespace {
std::mutex standin_mutex;
// Empty until first needed or set, then kept for the rest of the process and shared by the
// DemoCommunity objects in it.
std::optional<QByteArray> standin_program;

// Tries the places in order and takes the first that opens. The exception lists them all, which
// shows where the program was expected.
QByteArray read_standin(const QStringList &places) {
    for (const QString &place : places) {
        QFile file(place);
        if (file.open(QIODevice::ReadOnly))
            return file.readAll();
    }
    throw std::runtime_error("cannot read the stand-in game " + sstr(places.join(QStringLiteral(", "))));
}
} // namespace

// Reads before it locks and assigns, so an unreadable path throws and leaves the earlier program
// in use. Call it before making a DemoCommunity: the constructor copies the program into its game
// files, and those do not change afterwards.
void DemoCommunity::use_standin_program(const QString &path) {
    QByteArray program = read_standin({path});
    std::lock_guard lock(standin_mutex);
    standin_program = std::move(program);
}

QByteArray DemoCommunity::game_script(const QString &name, int padding) {
    QByteArray game;
    {
        std::lock_guard lock(standin_mutex);
        // Checked and loaded under the lock, so threads that arrive together read the file once.
        // If reading throws, the optional stays empty and the next call tries again.
        if (!standin_program) {
            // The stand-in program built with the tests, found beside the running program or where it was built.
            QStringList places;
            // applicationDirPath() needs a QCoreApplication; without one, the build location is
            // the single place tried.
            if (QCoreApplication::instance())
                places << QCoreApplication::applicationDirPath() + QStringLiteral("/") +
                              QFileInfo(QStringLiteral(THORNMERE_STANDIN_GAME)).fileName();
            places << QStringLiteral(THORNMERE_STANDIN_GAME);
            standin_program = read_standin(places);
        }
        game = *standin_program;
    }
    // Appended after the program's own bytes, so one program can appear as many games whose files
    // differ in content. Lanternfall ends in its name line and 6000 dots.
    game += "\n#standin-name: " + name.toUtf8() + "\n";
    // Padding gives each demo executable the size that makes the launcher's choice among them meaningful.
    return game + QByteArray(padding, '.');
}

// Puts a startable Vintagestory.exe where an installed game would lie under the given folder.
// mkpath() succeeds if the folder exists, and an older file is overwritten, so repeated calls are
// fine.
void DemoCommunity::install_standin_game(const QString &appdata) {
    const QString dir = appdata + QStringLiteral("/Vintagestory");
    if (!QDir().mkpath(dir))
        throw std::runtime_error("cannot create " + sstr(dir));
    QFile exe(dir + QStringLiteral("/Vintagestory.exe"));
    const QByteArray script = game_script(QStringLiteral("Vintagestory"));
    if (!exe.open(QIODevice::WriteOnly | QIODevice::Truncate) || exe.write(script) != script.size())
        throw std::runtime_error("cannot write " + sstr(exe.fileName()));
    // Closed first, so that buffered bytes are on their way to the file before its permissions
    // change.
    exe.close();
    // Adds the execute bits to the present ones; a newly written file has none on Linux and could
    // not be started there.
    exe.setPermissions(exe.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
}

} // namespace thornmere::testing
