/*
 * Exercises the mod sync, download_modpack and the helpers in its detail namespace, against
 * loopback servers and temporary folders. The first tests call the bookkeeping helpers directly;
 * the later ones run whole syncs and compare the folder, the managed map, the progress events, the
 * result and the requests that the server has seen. Site is the common fixture: it points the
 * process-wide settings at its own server, scripts the answers and records the events of its runs.
 * The file name case rule is process-wide too, so cleanup() restores it after every test. Runs go
 * through run_limited, which ends the program if a sync hangs.
 */
#include "sync/downloader.h"

#include "loopbackserver.h"
#include "modules/config.h"
#include "platform/filenames.h"
#include "platform/files.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>

using namespace thornmere;
using namespace thornmere::downloader;
using json::Json;
using testing::read_all;
using testing::Reply;
using testing::SeenRequest;
using testing::write_all;

// Qt Test keeps the cells of a data table by meta type, so these types need one to be used with
// addColumn and QFETCH.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(QList<testing::Reply>)
Q_DECLARE_METATYPE(testing::Reply)

// What a failed comparison of statuses prints.
namespace thornmere::downloader {
// Qt Test finds this overload through the namespace of its argument, which is why it stands here
// and not in the anonymous namespace. The result must come from qstrdup because Qt Test frees it
// with delete[].
char *toString(ModStatus status) { return qstrdup(qPrintable(to_text(status))); }
} // namespace thornmere::downloader

namespace {

// Fails loudly instead of hanging when a run never ends.
template <typename T> T run_limited(QCoro::Task<T> task, int limit_ms = 20000) {
    // The timer can fire only while this thread processes events, which it does as long as
    // run_blocking waits. Its destructor stops it when the run returns or throws, so it cannot hit
    // a later test.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { qFatal("the run did not finish within its time limit"); });
    watchdog.start(limit_ms);
    return http::run_blocking(std::move(task));
}

// Builds an entry known by its text id. An empty modid leaves the entry without any usable
// reference, which is how one test makes a run end with an error.
manifest::ModEntry mod(const QString &name, const QString &modid, std::optional<QString> pin = std::nullopt) {
    return manifest::ModEntry{name, modid, std::nullopt, std::move(pin)};
}

// A Mod DB and a file host on one loopback server, and a Mods folder.
class Site {
public:
    // Replaces the process-wide Mod DB address with this server's, so the newest Site is the one
    // that syncs talk to. The Mods folder is only named here, not created: some tests leave that
    // to the sync, others create it first to put files in.
    explicit Site(testing::Tls tls = testing::Tls::Trusted) : server(tls) {
        auto s = config::settings();
        s.moddb_api_base = server.origin() + QStringLiteral("/api");
        config::set_settings(s);
        mods_dir = dir.path() + QStringLiteral("/VintagestoryData/Mods");
    }

    QString file_url(const QString &name) const { return server.origin() + QStringLiteral("/files/") + name; }

    // The default tag equals the game version of the manifest built in run(), so a release fits
    // the pack unless a test says otherwise.
    Json release(const QString &version, const QString &file_name, const QString &tag = QStringLiteral("1.21.0")) {
        return Json{{"modversion", json::sstr(version)},
                    {"mainfile", json::sstr(file_url(file_name))},
                    {"filename", json::sstr(file_name)},
                    {"tags", Json::array({json::sstr(tag)})}};
    }

    // Answers in the shape of the Mod DB, with the releases in the order given; the tests list the
    // newest first. The payload is captured by value because the route is used long after this
    // call has returned.
    void serve_mod(const QString &ref, Json releases, int delay_ms = 0) {
        Json payload = {{"mod", {{"releases", std::move(releases)}}}, {"statuscode", "200"}};
        server.route(QStringLiteral("/api/mod/") + ref, [payload, delay_ms](const SeenRequest &) {
            Reply r = Reply::json(payload);
            r.delay_ms = delay_ms;
            return r;
        });
    }

    void serve_file(const QString &name, Reply reply) {
        server.route(QStringLiteral("/files/") + name, [reply](const SeenRequest &) { return reply; });
    }

    // One mod with one release whose file is `body`.
    void simple_mod(const QString &ref, const QString &version, const QByteArray &body, int file_delay_ms = 0) {
        // The reference and the version make up the file name: "mod4" with "1.0" gives
        // mod4_1.0.zip. Tests look for the file under that name.
        const QString name = ref + QLatin1Char('_') + version + QStringLiteral(".zip");
        serve_mod(ref, Json::array({release(version, name)}));
        Reply r = Reply::text(body, 200, "application/zip");
        r.delay_ms = file_delay_ms;
        serve_file(name, r);
    }

    QString path(const QString &name) const { return QDir(mods_dir).filePath(name); }
    bool has(const QString &name) const { return QFileInfo::exists(path(name)); }
    // Lists folders and hidden entries too. The managed map begins with a dot, and a leftover part
    // file or an unexpected folder must show in the comparison as well.
    QStringList files() const {
        return QDir(mods_dir).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }

    DownloadResult run(const std::vector<manifest::ModEntry> &mods, int concurrency = 6, bool remove_orphans = false,
                       CancelFlag cancel = {}) {
        // The game version 1.21.0 matches the default tag of release(); the pack's name and
        // version do not matter to these tests.
        manifest::Manifest m{QStringLiteral("Pack"), QStringLiteral("1.0"), QStringLiteral("1.21.0"), mods, {}, {}};
        // Events reach the caller on its own thread, whichever thread the mod ran on.
        QThread *caller = QThread::currentThread();
        return run_limited(download_modpack(
            m, mods_dir,
            [this, caller](const ModProgress &e) {
                // A failed comparison makes QCOMPARE return from this handler alone: the failure
                // is recorded, the event is not, and the sync goes on.
                QCOMPARE(QThread::currentThread(), caller);
                events.push_back(e);
                // The event is stored before the handler throws, so a test can still see how far
                // the mod had come. With the default empty name this never applies to a named mod.
                if (e.name == fail_on_download_of && e.status == ModStatus::Downloading)
                    throw RuntimeError(QStringLiteral("the caller's handler failed"));
            },
            concurrency, std::move(cancel), remove_orphans));
    }

    // Picks one mod's events by its display name and keeps their order, so a test can look at one
    // mod while others run between.
    std::vector<ModProgress> events_of(const QString &name) const {
        std::vector<ModProgress> out;
        for (const auto &e : events)
            if (e.name == name)
                out.push_back(e);
        return out;
    }

    testing::LoopbackServer server;
    QTemporaryDir dir;
    QString mods_dir;
    // Grows over every run of this Site; a test that syncs twice clears it in between.
    std::vector<ModProgress> events;
    QString fail_on_download_of; // the caller's handler throws when this mod's download begins
};

// Rows for both rules, whatever system runs the test; the test cleanup restores the system's own.
void case_rule_rows() {
    QTest::addColumn<bool>("fold");
    QTest::newRow("letter case counts") << false;
    QTest::newRow("letter case does not count") << true;
}

// Whether the file system under `dir` takes two spellings of a name for one file.
bool folds_case(const QString &dir) {
    // Writes the probe in lower case and looks for it in capitals. It is deleted afterwards
    // because the tests compare the folder's complete contents.
    const QString probe = QDir(dir).filePath(u"case-probe"_qs);
    write_all(probe, "x");
    const bool folds = QFileInfo::exists(QDir(dir).filePath(u"CASE-PROBE"_qs));
    QFile::remove(probe);
    return folds;
}

// The row's rule, or false when the row cannot hold here: two spellings are two files only where the file
// system tells them apart.
bool use_case_rule_of_row(const QString &dir) {
    // Reads the current data row, so this can be called only from a test whose table comes from
    // case_rule_rows().
    QFETCH(bool, fold);
    // Just one combination is impossible: the exact rule on a folding file system. The folding
    // rule on an exact file system is welcome, since both spellings then remain visible as two
    // files.
    if (!fold && folds_case(dir))
        return false;
    // This changes the rule for the whole process. cleanup() puts it back after the row, also when
    // the row fails.
    filenames::detail::set_case_rule(fold ? filenames::CaseRule::Fold : filenames::CaseRule::Exact);
    return true;
}

// The version is the same for every release made here, so the tests that use it turn on the two
// names alone.
moddb::Release rel(const QString &filename, const QString &mainfile) {
    return moddb::Release{QStringLiteral("1.0"), mainfile, {}, filename};
}

} // namespace

// Qt Test calls cleanup() after every test function and every data row. The environment, the
// shortened retry waits and the remembered case rule belong to the object and thus last for the
// whole program.
class TestDownloader : public QObject {
    Q_OBJECT

    // The retry waits shrink a hundredfold; the texts still name the waits as meant.
    const testing::ScopedRetryTimeScale quick_retries{0.01};

private slots:
    // Site uses TLS by default with the test authority's certificate, so that authority has to be
    // accepted before the first request is made.
    void initTestCase() { testing::trust_test_ca(); }
    void cleanup() { filenames::detail::set_case_rule(default_case_rule_); }

    // Bookkeeping
    void final_path_component_data();
    void final_path_component();
    void load_managed_data();
    void load_managed();
    void save_managed_sorted_and_escaped();
    void release_filenames_data();
    void release_filenames();
    void reserved_names_as_windows_opens_them_data();
    void reserved_names_as_windows_opens_them();
    void stale_removal_touches_only_candidates();
    void orphan_removal_only_recorded_plain_files();
    void case_variants_by_the_file_systems_rule_data();
    void case_variants_by_the_file_systems_rule();

    // Runs
    void mods_begin_in_order_within_the_limit_data();
    void mods_begin_in_order_within_the_limit();
    void events_in_order_over_many_runs();
    void results_in_finishing_order();
    void skip_and_replace();
    void present_under_url_name_only();
    void failures_leave_older_versions();
    void orphans_data();
    void orphans();
    void run_ending_error_keeps_state_and_leaves_no_part_file_data();
    void run_ending_error_keeps_state_and_leaves_no_part_file();
    void cancel_before_run();
    void cancel_during_a_stalled_download();
    void cancel_while_the_mod_db_stalls();
    void stalled_body_times_out();
    void retries_data();
    void retries();
    void cancel_during_a_retry_wait();
    void gzip_body_written_decoded();
    void mod_file_keeps_room_for_the_system_data();
    void mod_file_keeps_room_for_the_system();
    void addresses_and_names_from_the_mod_db();
    void shared_target_name_never_written_twice();
    void one_mod_listed_twice_data();
    void one_mod_listed_twice();
    void names_no_file_system_should_store_data();
    void names_no_file_system_should_store();
    void download_endpoints_name_no_file_data();
    void download_endpoints_name_no_file();
    void map_merge_by_the_file_systems_rule_data();
    void map_merge_by_the_file_systems_rule();

private:
    testing::TestEnv env_;
    // Read when the test object is constructed, which is before any row can set another rule. It
    // is the value that cleanup() goes back to.
    const filenames::CaseRule default_case_rule_ = filenames::case_rule();
};

void TestDownloader::final_path_component_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<QString>>("name");
    const std::optional<QString> none;
    QTest::newRow("plain") << "x_1.2.zip" << std::optional(u"x_1.2.zip"_qs);
    QTest::newRow("parent escape") << "../../evil.zip" << std::optional(u"evil.zip"_qs);
    QTest::newRow("drive relative") << "C:evil.zip" << std::optional(u"evil.zip"_qs);
    QTest::newRow("backslashes") << "a\\b\\c.dll" << std::optional(u"c.dll"_qs);
    QTest::newRow("trailing dot piece") << "a/b.zip/." << std::optional(u"b.zip"_qs);
    QTest::newRow("ends in ..") << "https://h/files/.." << none;
    QTest::newRow("only separators") << "//:\\" << none;
    QTest::newRow("empty") << "" << none;
    QTest::newRow("percent kept") << "https://h/mod%20pack.zip" << std::optional(u"mod%20pack.zip"_qs);
}

void TestDownloader::final_path_component() {
    QFETCH(QString, text);
    QFETCH(std::optional<QString>, name);
    QCOMPARE(detail::final_path_component(text), name);
}

// A managed map that cannot be read as a JSON object counts as empty and raises no error. That
// costs the sync its knowledge of older files, but nothing is deleted on the strength of damaged
// data.
void TestDownloader::load_managed_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("flat"); // name, ref, name, ref...
    QTest::newRow("array") << QByteArray("[]") << QStringList{};
    QTest::newRow("number") << QByteArray("42") << QStringList{};
    QTest::newRow("not JSON") << QByteArray("{oops") << QStringList{};
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{\"a.zip\": \"a\"}") << QStringList{};
    QTest::newRow("not UTF-8") << QByteArray("{\"a\xff.zip\": \"a\"}") << QStringList{};
    // The entries keep the order of the file, z before a, and a value that is a number is taken as
    // its text.
    QTest::newRow("order kept, numbers as text") << QByteArray("{\r\n  \"z.zip\": \"zed\",\r\n  \"a.zip\": 5\r\n}")
                                                 << QStringList{u"z.zip"_qs, u"zed"_qs, u"a.zip"_qs, u"5"_qs};
}

void TestDownloader::load_managed() {
    QFETCH(QByteArray, content);
    QFETCH(QStringList, flat);
    QTemporaryDir dir;
    QVERIFY(detail::load_managed(dir.path()).empty()); // no file yet
    write_all(QDir(dir.path()).filePath(QLatin1String(detail::MANAGED_FILE)), content);
    detail::ManagedMap expected;
    // Takes the flat list two by two, name and then reference. An empty list leaves the expected
    // map empty.
    for (qsizetype i = 0; i + 1 < flat.size(); i += 2)
        expected.emplace_back(flat[i], flat[i + 1]);
    QCOMPARE(detail::load_managed(dir.path()), expected);
}

void TestDownloader::save_managed_sorted_and_escaped() {
    QTemporaryDir dir;
    const QString file = QDir(dir.path()).filePath(QLatin1String(detail::MANAGED_FILE));
    detail::save_managed(dir.path(), {});
    QCOMPARE(read_all(file), QByteArray("{}"));
    detail::save_managed(dir.path(), {{u"b.zip"_qs, u"b"_qs},
                                      {u"B.zip"_qs, u"B"_qs},
                                      {QString::fromUtf8("é.zip"), u"e"_qs},
                                      {u"a.zip"_qs, u"a"_qs}});
    const QByteArray expected = testing::native_lines(
        "{\n  \"B.zip\": \"B\",\n  \"a.zip\": \"a\",\n  \"b.zip\": \"b\",\n  \"\\u00e9.zip\": \"e\"\n}");
    QCOMPARE(read_all(file), expected);
    // A folder that cannot be written is ignored.
    detail::save_managed(dir.path() + u"/missing/deeper"_qs, {{u"a.zip"_qs, u"a"_qs}});
}

// The names a release's file may have in the folder come from its filename and from the last path
// piece of its address, without the query. They are expected in sorted order, not by source: in
// the CDN row the address's name comes first, in the row with a.DLL the release's. Names that are
// unusable, reserved or without a mod's extension are left out, and an empty list means that the
// release has no usable name.
void TestDownloader::release_filenames_data() {
    QTest::addColumn<QString>("filename");
    QTest::addColumn<QString>("mainfile");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("same name once") << "x_1.2.zip"
                                    << "https://h/files/x_1.2.zip?dl=1" << QStringList{u"x_1.2.zip"_qs};
    // The file host adds a hash to the name in the path, so both spellings count. The third
    // spelling, in the dl parameter, is ignored together with the rest of the query.
    QTest::newRow("CDN hashed path") << "canjewelry_v0.8.2.zip"
                                     << "https://cdn/canjewelry_0.8.2_acc39f.zip?dl=canjewelry_0.8.2.zip"
                                     << QStringList{u"canjewelry_0.8.2_acc39f.zip"_qs, u"canjewelry_v0.8.2.zip"_qs};
    QTest::newRow("no filename") << ""
                                 << "https://h/a/b.zip" << QStringList{u"b.zip"_qs};
    QTest::newRow("neither") << ""
                             << "" << QStringList{};
    // The fragment stays part of the name, which then is no mod's file name.
    QTest::newRow("fragment not cut") << ""
                                      << "https://h/a/b.zip#frag" << QStringList{};
    // The last path piece here is "download", which has no extension that the game loads. Without
    // that condition a player's own file called "download" would become a candidate for deletion.
    QTest::newRow("download endpoint") << ""
                                       << "https://mods.example/download?fileid=8301" << QStringList{};
    QTest::newRow("download endpoint, named release")
        << "tracked_1.0.zip"
        << "https://mods.example/download?fileid=8301" << QStringList{u"tracked_1.0.zip"_qs};
    QTest::newRow("extensions the game loads") << "a.DLL"
                                               << "https://h/files/b.cs" << QStringList{u"a.DLL"_qs, u"b.cs"_qs};
    QTest::newRow("upper-case extension") << ""
                                          << "https://h/files/MOD.ZIP?x=1" << QStringList{u"MOD.ZIP"_qs};
    QTest::newRow("other extension") << ""
                                     << "https://h/files/mod.json" << QStringList{};
    QTest::newRow("extension alone") << ""
                                     << "https://h/files/.zip" << QStringList{};
    QTest::newRow("hostile both") << "../../evil.zip"
                                  << "https://h/files/.." << QStringList{u"evil.zip"_qs};
    QTest::newRow("launcher's own files") << "../.emberhollow-managed.json"
                                          << "https://h/.EmberHollow-Pack.json?x" << QStringList{};
    QTest::newRow("NUL in both") << QStringLiteral(".emberhollow-managed.json") + QChar(0)
                                 << QStringLiteral("https://h/mod.zip") + QChar(0) << QStringList{};
    // Without its query the address ends in "mod.zip. ", with a space at the end, and "aux" is a
    // device name on Windows whatever extension follows.
    QTest::newRow("Windows cannot store") << "aux.zip"
                                          << "https://h/files/mod.zip. ?dl=1" << QStringList{};
    // The two names are judged separately: the bad one does not take the good one with it.
    QTest::newRow("one of two unusable") << "nul.tar.gz"
                                         << "https://h/files/ok.zip" << QStringList{u"ok.zip"_qs};
}

// Windows ignores letter case and drops dots and spaces at the end of a name, and a C string ends
// at a NUL. Names that would thereby reach the launcher's own files must count as those files, and
// so must names that continue them with a further extension, such as the temporary of a write.
void TestDownloader::reserved_names_as_windows_opens_them_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("reserved");
    QTest::newRow("managed map") << ".emberhollow-managed.json" << true;
    QTest::newRow("pack state") << ".emberhollow-pack.json" << true;
    QTest::newRow("other case") << ".EmberHollow-Managed.JSON" << true;
    QTest::newRow("trailing dot") << ".emberhollow-managed.json." << true;
    QTest::newRow("trailing spaces and dots") << ".emberhollow-pack.json . ." << true;
    QTest::newRow("cut at NUL") << QStringLiteral(".emberhollow-managed.json") + QChar(0) + QStringLiteral("x") << true;
    QTest::newRow("a temporary of the managed map") << ".emberhollow-managed.json.tmp-0000abcd" << true;
    QTest::newRow("beginning like the pack state") << ".EMBERHOLLOW-PACK.JSON.zip" << true;
    // Beginning with the same letters is not enough. In the reserved rows the launcher's name ends
    // or goes on with a dot, a space or a NUL; here it goes on with an x.
    QTest::newRow("longer name") << ".emberhollow-managed.jsonx.zip" << false;
    QTest::newRow("mod") << "emberhollow.zip" << false;
}

void TestDownloader::reserved_names_as_windows_opens_them() {
    QFETCH(QString, name);
    QFETCH(bool, reserved);
    QCOMPARE(detail::is_reserved_name(name), reserved);
    if (reserved) // never a candidate, so never written or deleted
        QVERIFY(detail::release_filenames(rel(name, u"https://h/files/"_qs + name)).empty());
}

void TestDownloader::release_filenames() {
    QFETCH(QString, filename);
    QFETCH(QString, mainfile);
    QFETCH(QStringList, names);
    const auto got = detail::release_filenames(rel(filename, mainfile));
    QCOMPARE(QStringList(got.begin(), got.end()), names);
}

// Stale removal may delete only files named like one of the mod's releases, and never the one that
// is kept. The part file, the unrelated mod and the folder that happens to bear a release's name
// all have to survive.
void TestDownloader::stale_removal_touches_only_candidates() {
    QTemporaryDir dir;
    const QString d = dir.path();
    for (const char *name : {"a_1.0.zip", "a_1.1.zip", "unrelated.zip", "a_0.9.zip.part"})
        write_all(QDir(d).filePath(QLatin1String(name)), "x");
    QVERIFY(QDir(d).mkdir(u"a_0.9.zip"_qs)); // a folder under a candidate name
    const std::vector<moddb::Release> releases{rel(u"a_1.1.zip"_qs, u"https://h/a_1.1.zip"_qs),
                                               rel(u"a_1.0.zip"_qs, u""_qs), rel(u"a_0.9.zip"_qs, u""_qs),
                                               rel(u""_qs, u""_qs)};
    // The last release in the list has no name at all, so there is nothing by which it could be
    // found present.
    QVERIFY(detail::already_present(d, releases[0]));
    QVERIFY(!detail::already_present(d, releases[3]));
    // Held by another program for a moment, the old version still goes.
    std::atomic<int> asked{0};
    // Reports a_1.0.zip as busy for the first two questions and free on the third, so the count
    // must end at 3. The path is tested first, so questions about other files do not count.
    files::detail::set_busy_seam([&](const QString &path) { return path.endsWith(u"/a_1.0.zip"_qs) && ++asked <= 2; });
    // Takes the hook out again even when a comparison below returns early. It is declared after
    // the counter and so runs before the counter is gone, which the hook refers to.
    const auto let_go = qScopeGuard([] { files::detail::set_busy_seam({}); });
    QCOMPARE(detail::remove_stale_versions(d, releases, u"a_1.1.zip"_qs), std::vector<QString>{u"a_1.0.zip"_qs});
    QCOMPARE(asked.load(), 3);
    QCOMPARE(QDir(d).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name),
             (QStringList{u"a_0.9.zip"_qs, u"a_0.9.zip.part"_qs, u"a_1.1.zip"_qs, u"unrelated.zip"_qs}));
}

// An orphan is deleted only if its key is a plain name, a file of that name lies directly in the
// folder, its mod is no longer in the pack and the name is not one of the launcher's own. Of seven
// entries this holds for x.zip alone. An entry that leads to no deletion stays in the map.
void TestDownloader::orphan_removal_only_recorded_plain_files() {
    QTemporaryDir outer;
    const QString d = outer.path() + u"/Mods"_qs;
    QVERIFY(QDir().mkpath(d + u"/sub"_qs));
    // Three files are called x.zip, in the folder, below it and above it. The keys "sub/x.zip" and
    // "../x.zip" point at the outer two, so a removal that followed paths would show at once.
    for (const char *name : {"Mods/x.zip", "Mods/sub/x.zip", "x.zip", "Mods/player.zip", "Mods/keep.zip"})
        write_all(QDir(outer.path()).filePath(QLatin1String(name)), "x");
    QVERIFY(QDir(d).mkdir(u"folder.zip"_qs));
    detail::ManagedMap managed{{u"x.zip"_qs, u"old-mod"_qs},
                               {u"sub/x.zip"_qs, u"old-mod"_qs},
                               {u"../x.zip"_qs, u"old-mod"_qs},
                               {u"gone.zip"_qs, u"old-mod"_qs},
                               {u"folder.zip"_qs, u"old-mod"_qs},
                               {u"keep.zip"_qs, u"new-mod"_qs},
                               {u".emberhollow-pack.json"_qs, u"old-mod"_qs}};
    write_all(d + u"/.emberhollow-pack.json"_qs, "{}");
    const auto removed = detail::apply_orphan_removal(d, managed, {u"new-mod"_qs});
    QCOMPARE(removed, std::vector<QString>{u"x.zip"_qs});
    QCOMPARE(managed, (detail::ManagedMap{{u"sub/x.zip"_qs, u"old-mod"_qs},
                                          {u"../x.zip"_qs, u"old-mod"_qs},
                                          {u"gone.zip"_qs, u"old-mod"_qs},
                                          {u"folder.zip"_qs, u"old-mod"_qs},
                                          {u"keep.zip"_qs, u"new-mod"_qs},
                                          {u".emberhollow-pack.json"_qs, u"old-mod"_qs}}));
    QVERIFY(QFile::exists(d + u"/.emberhollow-pack.json"_qs));
    QVERIFY(QFile::exists(d + u"/sub/x.zip"_qs));
    QVERIFY(QFile::exists(outer.path() + u"/x.zip"_qs));
    QVERIFY(QFile::exists(d + u"/player.zip"_qs));
    QVERIFY(QFileInfo(d + u"/folder.zip"_qs).isDir());
}

// On Linux both spellings are two files, so what the Windows rule spares stays visible.
void TestDownloader::case_variants_by_the_file_systems_rule_data() { case_rule_rows(); }

// The release has the file under two spellings, and the one from the address is kept. Under the
// folding rule Mod_1.1.zip is that same file and must be spared; under the exact rule it is
// another file with a candidate's name and goes.
void TestDownloader::case_variants_by_the_file_systems_rule() {
    QFETCH(bool, fold);
    QTemporaryDir dir;
    const QString d = dir.path();
    if (!use_case_rule_of_row(d))
        QSKIP("this file system takes both spellings for one file");
    for (const char *name : {"Mod_1.1.zip", "mod_1.1.zip", "mod_1.0.zip", "Keep.zip", "keep.zip"})
        write_all(QDir(d).filePath(QLatin1String(name)), "x");

    // The kept file found under its URL spelling; the release file name differs only in case.
    const std::vector<moddb::Release> releases{rel(u"Mod_1.1.zip"_qs, u"https://h/files/mod_1.1.zip"_qs),
                                               rel(u"mod_1.0.zip"_qs, u""_qs)};
    auto removed = detail::remove_stale_versions(d, releases, u"mod_1.1.zip"_qs);
    // The order of removal is not what is tested, so the names are sorted first. Capitals sort
    // before small letters, which is why Mod_1.1.zip is expected ahead of mod_1.0.zip.
    std::sort(removed.begin(), removed.end());
    QCOMPARE(removed, (fold ? std::vector<QString>{u"mod_1.0.zip"_qs}
                            : std::vector<QString>{u"Mod_1.1.zip"_qs, u"mod_1.0.zip"_qs}));
    // Holds on either kind of file system under the folding rule: the second file was spared, or
    // both spellings lead to the one that was kept.
    QCOMPARE(QFileInfo::exists(d + u"/Mod_1.1.zip"_qs), fold);
    QVERIFY(QFileInfo::exists(d + u"/mod_1.1.zip"_qs));

    // An orphan key spelling a current mod's file otherwise.
    detail::ManagedMap managed{{u"Keep.zip"_qs, u"old-mod"_qs}, {u"keep.zip"_qs, u"new-mod"_qs}};
    // Kept for the folding row, where the orphan's key means the current mod's file and the map
    // must come back unchanged. In the exact row the orphan and its entry both go.
    const detail::ManagedMap before = managed;
    QCOMPARE(detail::apply_orphan_removal(d, managed, {u"new-mod"_qs}),
             fold ? std::vector<QString>{} : std::vector<QString>{u"Keep.zip"_qs});
    QCOMPARE(managed, (fold ? before : detail::ManagedMap{{u"keep.zip"_qs, u"new-mod"_qs}}));
    QCOMPARE(QFileInfo::exists(d + u"/Keep.zip"_qs), fold);
    QVERIFY(QFileInfo::exists(d + u"/keep.zip"_qs));
}

// The second column is the number of mods that may really run at once. A limit below one is taken
// as one, since zero lanes would never finish.
void TestDownloader::mods_begin_in_order_within_the_limit_data() {
    QTest::addColumn<int>("concurrency");
    QTest::addColumn<int>("permits");
    QTest::newRow("default") << 6 << 6;
    QTest::newRow("zero runs one at a time") << 0 << 1;
    QTest::newRow("negative too") << -3 << 1;
}

// Rebuilds the number of running mods from the order of the events alone: a Resolving event starts
// one, a Done event ends one. The highest count must equal the limit, which shows that the lanes
// are used as well as bounded.
void TestDownloader::mods_begin_in_order_within_the_limit() {
    QFETCH(int, concurrency);
    QFETCH(int, permits);
    Site site;
    std::vector<manifest::ModEntry> mods;
    // The file of mod 1 is held back 20 * 10 = 200 ms, that of mod 10 only 20 ms, and mod i's body
    // has 1000 * i bytes, so each file can be told by its size.
    for (int i = 1; i <= 10; ++i) {
        const QString ref = QStringLiteral("mod%1").arg(i);
        // Later mods are quicker, so finishing order differs from manifest order.
        site.simple_mod(ref, u"1.0"_qs, QByteArray(1000 * i, 'x'), 20 * (11 - i));
        mods.push_back(mod(QStringLiteral("Mod %1").arg(i), ref));
    }
    const DownloadResult result = site.run(mods, concurrency);
    // Also makes the counting below valid: with all ten installed, each mod ends in a Done event.
    QCOMPARE(result.installed.size(), std::size_t(10));

    std::vector<int> begun;
    int active = 0;
    int max_active = 0;
    for (std::size_t k = 0; k < site.events.size(); ++k) {
        const ModProgress &e = site.events[k];
        QCOMPARE(e.total, 10);
        if (e.status == ModStatus::Resolving) {
            begun.push_back(e.index);
            max_active = std::max(max_active, ++active);
            // A mod beyond the first permits begins only once another one has sent its last event.
            if (int(begun.size()) > permits) {
                int ended = 0;
                for (std::size_t j = 0; j < k; ++j)
                    ended += site.events[j].status == ModStatus::Done;
                // The count of begun mods already includes this one. With six permits the seventh
                // mod needs 7 - 6 = 1 ended mod before it, the eighth needs two.
                QVERIFY2(ended >= int(begun.size()) - permits, qPrintable(QStringLiteral("mod %1").arg(e.index)));
            }
        } else if (e.status == ModStatus::Done) {
            --active;
        }
    }
    QCOMPARE(begun, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    QCOMPARE(max_active, permits);
    if (permits == 6) // the first six begin before any other event
        for (int k = 0; k < 6; ++k)
            QCOMPARE((std::pair{site.events[k].index, site.events[k].status}),
                     (std::pair{k + 1, ModStatus::Resolving}));
    // An installed mod sends three events here: resolving, downloading, done. With one permit,
    // events 3 * i to 3 * i + 2 therefore belong to mod i + 1; events 9 to 11, for example, are
    // those of mod 4.
    if (permits == 1) { // strictly one after the other
        for (int i = 0; i < 10; ++i)
            for (int s = 0; s < 3; ++s)
                QCOMPARE(site.events[3 * i + s].index, i + 1);
    }
    for (const auto &e : site.events_of(u"Mod 4"_qs))
        QCOMPARE(e.index, 4);
    const auto mod4 = site.events_of(u"Mod 4"_qs);
    QCOMPARE(mod4.size(), std::size_t(3));
    QCOMPARE(mod4[1].status, ModStatus::Downloading);
    QCOMPARE(mod4[1].message, u"v1.0"_qs);
    QCOMPARE(mod4[2].message, u"v1.0"_qs);
    QCOMPARE(read_all(site.path(u"mod4_1.0.zip"_qs)), QByteArray(4000, 'x'));
}

// The three outcomes that close a mod's events; after resolving, downloading or retrying more may
// follow. A mod that is cancelled sends none of them, so counting endings this way fits only runs
// that are not cancelled.
bool is_last_event(const ModProgress &e) {
    return e.status == ModStatus::Done || e.status == ModStatus::Skipped || e.status == ModStatus::Failed;
}

// Writes the events as "index: status" in one line, for the message of a failed run.
QString shown(const std::vector<ModProgress> &events) {
    QStringList parts;
    for (const auto &e : events)
        parts.append(QStringLiteral("%1: %2").arg(e.index).arg(to_text(e.status)));
    return parts.join(u", "_qs);
}

// What is wrong with the order of one run's events, if anything: the first `permits` mods begin first and in
// manifest order, a further one only once a running one has sent its last event, and the outcomes come in
// the order of those last events.
QString order_fault(const std::vector<ModProgress> &events, int permits, int total, const DownloadResult &result) {
    // The name lists are filled in the order in which the closing events arrive, and at the end
    // they are compared with the lists in the result.
    std::vector<QString> finished[3]; // by outcome: done, skipped, failed
    int begun = 0;
    int ended = 0;
    for (std::size_t k = 0; k < events.size(); ++k) {
        const ModProgress &e = events[k];
        // With six permits and ten mods the first six events must be mods 1 to 6 beginning. The
        // smaller of the two numbers is taken so that a pack with fewer mods than permits is not
        // asked for more.
        if (int(k) < std::min(permits, total) && (e.status != ModStatus::Resolving || e.index != int(k) + 1))
            return QStringLiteral("event %1 is not mod %2 beginning").arg(k + 1).arg(k + 1);
        if (e.status == ModStatus::Resolving) {
            // Counting inside the comparison catches a mod that begins twice, one that is left out
            // and one that begins early, since the index must always be the next number.
            if (e.index != ++begun)
                return QStringLiteral("mod %1 begins as number %2").arg(e.index).arg(begun);
            // The count already includes this mod. With six permits and two ended, the eighth may
            // begin (8 = 6 + 2) and the ninth is a fault.
            if (begun > permits + ended)
                return QStringLiteral("mod %1 begins while %2 others run").arg(e.index).arg(begun - 1 - ended);
        } else if (is_last_event(e)) {
            ++ended;
            finished[e.status == ModStatus::Done ? 0 : e.status == ModStatus::Skipped ? 1 : 2].push_back(e.name);
        }
    }
    // The checks above look at single events. Only here would a mod show that never began, or that
    // began and sent no closing event.
    if (begun != total || ended != total)
        return QStringLiteral("%1 mods began and %2 ended").arg(begun).arg(ended);
    std::vector<QString> failed;
    // A failure comes with its text; the names alone say in which order the mods ended.
    for (const auto &[name, detail] : result.failed)
        failed.push_back(name);
    if (result.installed != finished[0] || result.skipped != finished[1] || failed != finished[2])
        return u"the outcomes are not in the order of the mods' last events"_qs;
    return {};
}

// One sync of a batch: what reached the caller, and on which thread.
struct Recorded {
    std::vector<ModProgress> events;
    DownloadResult result;
    bool on_caller_thread = true;
};

// The manifest and the folder are taken by value because the coroutine goes on after the call that
// started it. The record is taken by reference, so it has to stay at its address until this task
// has been awaited.
QCoro::Task<void> record_sync(manifest::Manifest m, QString mods_dir, Recorded &out) {
    QThread *caller = QThread::currentThread();
    out.result = co_await download_modpack(std::move(m), std::move(mods_dir), [&out, caller](const ModProgress &e) {
        // Stays false once a single event has come on another thread, so the caller needs to look
        // only once, after the run.
        out.on_caller_thread = out.on_caller_thread && QThread::currentThread() == caller;
        out.events.push_back(e);
    });
}

// Every task is awaited, also after one has thrown; the first error is then rethrown.
QCoro::Task<void> await_all(std::vector<QCoro::Task<void>> tasks) {
    // Leaving at the first error could let other syncs go on and write into records that the
    // caller is about to drop. QCoro tasks start when they are created, so awaiting them one after
    // another still lets them run side by side.
    std::exception_ptr error;
    for (auto &task : tasks) {
        try {
            co_await std::move(task);
        } catch (...) {
            if (!error)
                error = std::current_exception();
        }
    }
    if (error)
        std::rethrow_exception(error);
}

// A Mod DB that answers at once and folders that hold every mod: mods end as fast as lanes can begin them, so
// any race between beginning and ending shows in the order of the events. Syncs run ten side by side, each
// into a folder of its own, which saves much of the time where a lane's first request is slow (under Wine).
void TestDownloader::events_in_order_over_many_runs() {
    constexpr int total = 10;
    constexpr int side_by_side = 10;
    Site site(testing::Tls::None);
    site.server.set_logged_requests(1);
    manifest::Manifest m{u"Pack"_qs, u"1.0"_qs, u"1.21.0"_qs, {}, {}, {}};
    std::vector<QString> folders;
    for (int k = 0; k < side_by_side; ++k) {
        folders.push_back(site.dir.filePath(QStringLiteral("Mods%1").arg(k)));
        QVERIFY(QDir().mkpath(folders.back()));
    }
    for (int i = 1; i <= total; ++i) {
        const QString ref = QStringLiteral("mod%1").arg(i);
        const QString file = ref + u"_1.0.zip"_qs;
        // Every third one is unknown to the Mod DB, so two kinds of outcome interleave.
        if (i % 3 == 0)
            site.server.route(u"/api/mod/"_qs + ref, [](const SeenRequest &) {
                return Reply::json({{"statuscode", "404"}});
            });
        else
            site.serve_mod(ref, Json::array({site.release(u"1.0"_qs, file)}));
        // The file lies there before the sync, so a mod known to the Mod DB ends as skipped right
        // after the answer, with no download to slow it down.
        for (const QString &folder : folders)
            write_all(QDir(folder).filePath(file), "present");
        m.mods.push_back(mod(QStringLiteral("Mod %1").arg(i), ref));
    }
    // 100 batches of ten syncs make 1000 runs. A race between two lanes may show in very few of
    // them, so a lower number would weaken the test.
    for (int batch = 0; batch < 1000 / side_by_side; ++batch) {
        // Given its full size at once: the syncs hold references to the elements, and a vector
        // that grew would move them.
        std::vector<Recorded> runs(side_by_side);
        std::vector<QCoro::Task<void>> syncs;
        for (int k = 0; k < side_by_side; ++k)
            syncs.push_back(record_sync(m, folders[k], runs[k]));
        run_limited(await_all(std::move(syncs)));
        for (int k = 0; k < side_by_side; ++k) {
            // Numbers the runs from 1 through all batches: batch 99 with k = 9 is run 1000.
            const int run = batch * side_by_side + k + 1;
            QVERIFY2(runs[k].on_caller_thread,
                     qPrintable(QStringLiteral("run %1: an event on another thread").arg(run)));
            // record_sync passes no limit, so the 6 here has to agree with the downloader's
            // default.
            const QString fault = order_fault(runs[k].events, 6, total, runs[k].result);
            QVERIFY2(fault.isEmpty(),
                     qPrintable(QStringLiteral("run %1: %2, in %3").arg(run).arg(fault, shown(runs[k].events))));
        }
    }
}

// Results are listed as mods finish, not as the manifest lists them. The big file is held back for
// 400 ms, so Small comes first although Big began first. A mod whose answer holds no release fails
// with a text that names the game version.
void TestDownloader::results_in_finishing_order() {
    Site site;
    site.simple_mod(u"big"_qs, u"1.0"_qs, QByteArray(300000, 'b'), 400);
    site.simple_mod(u"small"_qs, u"2.0"_qs, "s");
    site.serve_mod(u"ghost"_qs, Json::array()); // answers, but with no release
    const auto result =
        site.run({mod(u"Big"_qs, u"big"_qs), mod(u"Ghost"_qs, u"ghost"_qs), mod(u"Small"_qs, u"small"_qs)});
    QCOMPARE(result.installed, (std::vector<QString>{u"Small"_qs, u"Big"_qs}));
    QCOMPARE(result.failed.size(), std::size_t(1));
    QCOMPARE(result.failed[0], std::pair(u"Ghost"_qs, u"No release supports game version 1.21.0"_qs));
    // The managed map records what was placed, sorted by name.
    QCOMPARE(detail::load_managed(site.mods_dir),
             (detail::ManagedMap{{u"big_1.0.zip"_qs, u"big"_qs}, {u"small_2.0.zip"_qs, u"small"_qs}}));
}

// Presence is judged by the file name, not by the content, so the empty kept_1.1.zip is neither
// fetched again nor changed. Older versions are cleared in both cases, after a skip and after an
// install, and the event's message says how many went.
void TestDownloader::skip_and_replace() {
    Site site;
    QVERIFY(QDir().mkpath(site.mods_dir));
    // "kept" has its chosen release and an older one present; "moved" has only an older one.
    site.serve_mod(u"kept"_qs, Json::array({site.release(u"1.1"_qs, u"kept_1.1.zip"_qs),
                                            site.release(u"1.0"_qs, u"kept_1.0.zip"_qs)}));
    site.serve_mod(u"moved"_qs, Json::array({site.release(u"2.0"_qs, u"moved_2.0.zip"_qs),
                                             site.release(u"1.0"_qs, u"moved_1.0.zip"_qs)}));
    site.serve_file(u"moved_2.0.zip"_qs, Reply::text("new"));
    write_all(site.path(u"kept_1.1.zip"_qs), ""); // empty, still counts as present
    write_all(site.path(u"kept_1.0.zip"_qs), "old");
    write_all(site.path(u"moved_1.0.zip"_qs), "old");
    const auto result = site.run({mod(u"Kept"_qs, u"kept"_qs), mod(u"Moved"_qs, u"moved"_qs)});
    QCOMPARE(result.skipped, std::vector<QString>{u"Kept"_qs});
    QCOMPARE(result.installed, std::vector<QString>{u"Moved"_qs});

    const auto kept = site.events_of(u"Kept"_qs);
    QCOMPARE(kept.size(), std::size_t(2));
    QCOMPARE(kept[1], (ModProgress{1, 2, u"Kept"_qs, ModStatus::Skipped, u"v1.1 present (removed 1 old)"_qs}));
    const auto moved = site.events_of(u"Moved"_qs);
    QCOMPARE(moved.back(), (ModProgress{2, 2, u"Moved"_qs, ModStatus::Done, u"v2.0 (replaced 1 old)"_qs}));
    // Both 1.0 files are gone, and no part file of the download is left.
    QCOMPARE(site.files(), (QStringList{u".emberhollow-managed.json"_qs, u"kept_1.1.zip"_qs, u"moved_2.0.zip"_qs}));
    QCOMPARE(read_all(site.path(u"kept_1.1.zip"_qs)), QByteArray());
    // No file request for a present mod.
    for (const auto &req : site.server.requests())
        QVERIFY(!req.path.startsWith(u"/files/kept"_qs));

    // The second run finds everything present and sends no "removed" part.
    site.events.clear();
    const auto again = site.run({mod(u"Kept"_qs, u"kept"_qs), mod(u"Moved"_qs, u"moved"_qs)});
    QCOMPARE(again.skipped.size(), std::size_t(2));
    QCOMPARE(site.events_of(u"Moved"_qs).back().message, u"v2.0 present"_qs);
}

// The release calls its file canjewelry_v0.8.2.zip, while its address ends in a hashed name. A
// copy under the hashed name counts as the same release: it is recorded as it stands and not
// renamed. No route serves the file, so an attempt to download it would fail the mod.
void TestDownloader::present_under_url_name_only() {
    Site site;
    QVERIFY(QDir().mkpath(site.mods_dir));
    Json r = site.release(u"0.8.2"_qs, u"canjewelry_v0.8.2.zip"_qs);
    r["mainfile"] = json::sstr(site.file_url(u"canjewelry_0.8.2_acc39f.zip?dl=canjewelry_0.8.2.zip"_qs));
    site.serve_mod(u"canjewelry"_qs, Json::array({r}));
    write_all(site.path(u"canjewelry_0.8.2_acc39f.zip"_qs), "zip");
    const auto result = site.run({mod(u"Can Jewelry"_qs, u"canjewelry"_qs)});
    QCOMPARE(result.skipped, std::vector<QString>{u"Can Jewelry"_qs});
    QVERIFY(site.has(u"canjewelry_0.8.2_acc39f.zip"_qs));
    QCOMPARE(detail::load_managed(site.mods_dir),
             (detail::ManagedMap{{u"canjewelry_0.8.2_acc39f.zip"_qs, u"canjewelry"_qs}}));

    // Present under both names: the release file name stays, the URL-named copy goes.
    write_all(site.path(u"canjewelry_v0.8.2.zip"_qs), "zip");
    site.events.clear();
    site.run({mod(u"Can Jewelry"_qs, u"canjewelry"_qs)});
    QCOMPARE(site.events.back().message, u"v0.8.2 present (removed 1 old)"_qs);
    QCOMPARE(site.files(), (QStringList{u".emberhollow-managed.json"_qs, u"canjewelry_v0.8.2.zip"_qs}));
}

// Four mods fail, each for another reason, and one succeeds beside them. A failure belongs to its
// mod alone: the run goes on, and the older version of that mod stays, because old files may go
// only once the new one is in place.
void TestDownloader::failures_leave_older_versions() {
    Site site;
    QVERIFY(QDir().mkpath(site.mods_dir));
    site.serve_mod(u"cut"_qs, Json::array({site.release(u"1.1"_qs, u"cut_1.1.zip"_qs),
                                           site.release(u"1.0"_qs, u"cut_1.0.zip"_qs)}));
    // The connection closes after 200000 of 400000 bytes, so half a file has been received when
    // the mod fails.
    Reply cut;
    cut.generated_size = 400000;
    cut.cut_after = 200000;
    site.serve_file(u"cut_1.1.zip"_qs, cut);
    site.serve_mod(u"missing"_qs, Json::array({site.release(u"3.0"_qs, u"missing_3.0.zip"_qs)}));
    site.serve_file(u"missing_3.0.zip"_qs, Reply::text("no", 404));
    site.server.route(u"/api/mod/ghost"_qs, [](const SeenRequest &) {
        return Reply::json(Json{{"statuscode", "404"}});
    });
    site.simple_mod(u"fine"_qs, u"1.0"_qs, "ok");
    // A folder where the part file must go: the file system refuses the write.
    site.simple_mod(u"blocked"_qs, u"2.0"_qs, "new");
    write_all(site.path(u"blocked_1.0.zip"_qs), "old");
    // The sync has to write to that name first, and a file cannot be opened for writing where a
    // folder stands.
    QVERIFY(QDir(site.mods_dir).mkdir(u"blocked_2.0.zip.part"_qs));
    write_all(site.path(u"cut_1.0.zip"_qs), "old");
    write_all(site.path(u"cut_1.1.zip.part"_qs), "left from an earlier attempt");

    const auto result =
        site.run({mod(u"Cut"_qs, u"cut"_qs), mod(u"Missing"_qs, u"missing"_qs), mod(u"Ghost"_qs, u"ghost"_qs),
                  mod(u"Fine"_qs, u"fine"_qs), mod(u"Blocked"_qs, u"blocked"_qs)});
    QCOMPARE(result.installed, std::vector<QString>{u"Fine"_qs});
    QCOMPARE(result.failed.size(), std::size_t(4));
    // Looked up by name, because the order in which the four failures arrive depends on timing.
    std::map<QString, QString> failed(result.failed.begin(), result.failed.end());
    QVERIFY2(failed[u"Blocked"_qs].startsWith(QLatin1String("Cannot write")), qPrintable(failed[u"Blocked"_qs]));
    QVERIFY2(failed[u"Cut"_qs].contains(QLatin1String("closed the connection")), qPrintable(failed[u"Cut"_qs]));
    QVERIFY2(failed[u"Missing"_qs].contains(QLatin1String("404")), qPrintable(failed[u"Missing"_qs]));
    QCOMPARE(failed[u"Ghost"_qs], u"Mod DB returned status 404 for 'ghost'"_qs);
    // The event carries the message alone, without a type name.
    QCOMPARE(site.events_of(u"Cut"_qs).back(), (ModProgress{1, 5, u"Cut"_qs, ModStatus::Failed, failed[u"Cut"_qs]}));
    // The part file of "cut" is gone, including what the earlier attempt had left. The entry
    // blocked_2.0.zip.part is the folder made above, not a leftover of this run.
    QCOMPARE(site.files(), (QStringList{u".emberhollow-managed.json"_qs, u"blocked_1.0.zip"_qs,
                                        u"blocked_2.0.zip.part"_qs, u"cut_1.0.zip"_qs, u"fine_1.0.zip"_qs}));
    QCOMPARE(read_all(site.path(u"cut_1.0.zip"_qs)), QByteArray("old"));
}

void TestDownloader::orphans_data() {
    QTest::addColumn<bool>("remove_orphans");
    QTest::newRow("on") << true;
    QTest::newRow("off") << false;
}

// The map starts with a file of a dropped mod and with an entry of a current mod whose file no
// longer exists. The first is deleted only when orphan removal is on, and otherwise keeps its
// entry for a later sync. The second entry disappears either way. player.zip is in no map and is
// never touched.
void TestDownloader::orphans() {
    QFETCH(bool, remove_orphans);
    Site site;
    QVERIFY(QDir().mkpath(site.mods_dir));
    site.simple_mod(u"new-mod"_qs, u"1.0"_qs, "n");
    write_all(site.path(u"dropped.zip"_qs), "d");
    write_all(site.path(u"player.zip"_qs), "mine");
    detail::save_managed(site.mods_dir,
                         {{u"dropped.zip"_qs, u"old-mod"_qs}, {u"deleted-by-hand.zip"_qs, u"new-mod"_qs}});

    const auto result = site.run({mod(u"New"_qs, u"new-mod"_qs)}, 6, remove_orphans);
    QCOMPARE(result.removed_orphans, remove_orphans ? std::vector<QString>{u"dropped.zip"_qs} : std::vector<QString>{});
    QCOMPARE(site.has(u"dropped.zip"_qs), !remove_orphans);
    QCOMPARE(read_all(site.path(u"player.zip"_qs)), QByteArray("mine"));
    detail::ManagedMap expected{{u"new-mod_1.0.zip"_qs, u"new-mod"_qs}};
    // The map is saved in name order, so the entry that stays belongs in front: "dropped.zip"
    // sorts before "new-mod_1.0.zip".
    if (!remove_orphans)
        expected.insert(expected.begin(), {u"dropped.zip"_qs, u"old-mod"_qs});
    QCOMPARE(detail::load_managed(site.mods_dir), expected);
}

// The expected texts begin with the type of the error, since these errors leave the run as
// exceptions and are not turned into one mod's failure. In the last row the handler throws as the
// first download begins, well before the broken answer, which is held back 400 ms.
void TestDownloader::run_ending_error_keeps_state_and_leaves_no_part_file_data() {
    QTest::addColumn<QString>("second_ref");
    QTest::addColumn<QString>("error_start");
    QTest::addColumn<bool>("handler_fails");
    QTest::newRow("reference cannot be formed") << ""
                                                << "ValueError: Mod 'Second' has neither modid nor assetid" << false;
    QTest::newRow("damaged Mod DB answer") << "broken"
                                           << "JsonError: The Mod DB answer from" << false;
    QTest::newRow("the caller's event handler throws") << "broken"
                                                       << "RuntimeError: the caller's handler failed" << true;
}

// When an exception ends the whole run, the folder must look as if no sync had taken place: the
// managed map is the same byte for byte, the orphan is still there although its removal was asked
// for, and the interrupted download leaves no part file.
void TestDownloader::run_ending_error_keeps_state_and_leaves_no_part_file() {
    QFETCH(QString, second_ref);
    QFETCH(QString, error_start);
    QFETCH(bool, handler_fails);
    Site site;
    QVERIFY(QDir().mkpath(site.mods_dir));
    if (handler_fails)
        site.fail_on_download_of = u"Stalled"_qs;
    // The first mod is stalled mid-download when the second one ends the run.
    site.serve_mod(u"stalled"_qs, Json::array({site.release(u"1.0"_qs, u"stalled_1.0.zip"_qs)}));
    // Sends 100000 bytes of one MiB and then nothing more while the connection stays open, so the
    // transfer can neither finish nor fail by itself.
    Reply stall;
    stall.generated_size = 1 << 20;
    stall.stall_after = 100000;
    site.serve_file(u"stalled_1.0.zip"_qs, stall);
    site.server.route(u"/api/mod/broken"_qs, [](const SeenRequest &) {
        Reply r = Reply::text("<html>busy</html>", 200, "text/html");
        // Gives the first mod time to be in the middle of its download before this answer ends the
        // run.
        r.delay_ms = 400;
        return r;
    });
    const QByteArray before("{\n  \"dropped.zip\": \"old-mod\"\n}");
    write_all(site.path(QLatin1String(detail::MANAGED_FILE)), before);
    write_all(site.path(u"dropped.zip"_qs), "d");

    try {
        // The step time-out stays long: only the run's own stop can end the stalled transfer in time.
        site.run({mod(u"Stalled"_qs, u"stalled"_qs), mod(u"Second"_qs, second_ref), mod(u"Third"_qs, u"third"_qs)}, 6,
                 true);
        QFAIL("the run ended normally");
    } catch (const std::exception &e) {
        QVERIFY2(error_text(e).startsWith(error_start), qPrintable(error_text(e)));
    }
    // An entry without a reference can end the run before the first mod has come as far as
    // downloading, so that row is left out of this check.
    if (!second_ref.isEmpty())
        QCOMPARE(site.events_of(u"Stalled"_qs).back().status, ModStatus::Downloading);
    QCOMPARE(read_all(site.path(QLatin1String(detail::MANAGED_FILE))), before);
    QCOMPARE(site.files(), (QStringList{u".emberhollow-managed.json"_qs, u"dropped.zip"_qs}));
}

// With the flag set before the start, every mod is reported as cancelled, in manifest order, yet
// none begins: there is no event and no request. The result still accounts for the whole pack.
void TestDownloader::cancel_before_run() {
    Site site;
    QVERIFY(QDir().mkpath(site.mods_dir));
    write_all(site.path(u"dropped.zip"_qs), "d");
    detail::save_managed(site.mods_dir, {{u"dropped.zip"_qs, u"old-mod"_qs}});
    auto cancel = make_cancel_flag();
    cancel->store(true);
    const auto result = site.run({mod(u"A"_qs, u"a"_qs), mod(u"B"_qs, u"b"_qs)}, 6, true, cancel);
    QVERIFY(site.events.empty());
    QCOMPARE(result.failed,
             (std::vector<std::pair<QString, QString>>{{u"A"_qs, u"cancelled"_qs}, {u"B"_qs, u"cancelled"_qs}}));
    // A cancelled run removes nothing, not even what the pack has dropped.
    QVERIFY(result.removed_orphans.empty());
    QCOMPARE(read_all(site.path(u"dropped.zip"_qs)), QByteArray("d"));
    QCOMPARE(detail::load_managed(site.mods_dir), (detail::ManagedMap{{u"dropped.zip"_qs, u"old-mod"_qs}}));
    QVERIFY(site.server.requests().isEmpty());
}

// With one lane, the second mod is still waiting when the cancel comes. Both must be reported as
// cancelled, the one that was interrupted and the one that never began.
void TestDownloader::cancel_during_a_stalled_download() {
    Site site;
    site.serve_mod(u"stalled"_qs, Json::array({site.release(u"1.0"_qs, u"stalled_1.0.zip"_qs)}));
    Reply stall;
    stall.generated_size = 1 << 20;
    stall.stall_after = 100000;
    site.serve_file(u"stalled_1.0.zip"_qs, stall);
    site.simple_mod(u"next"_qs, u"1.0"_qs, "n");
    auto cancel = make_cancel_flag();
    manifest::Manifest m{
        u"Pack"_qs, u"1.0"_qs, u"1.21.0"_qs, {mod(u"Stalled"_qs, u"stalled"_qs), mod(u"Next"_qs, u"next"_qs)}, {}, {}};
    // The player cancels while the body is stalled; the 60 s step time-out must not be what ends it.
    QTimer player;
    player.setSingleShot(true);
    QObject::connect(&player, &QTimer::timeout, [cancel] { cancel->store(true); });
    // The limit of 10 s lies well below the 60 s step time-out. A sync that ignored the flag and
    // waited for the time-out would therefore be stopped by the watchdog, not pass late.
    const auto result = run_limited(download_modpack(
                                        m, site.mods_dir,
                                        [&](const ModProgress &e) {
                                            site.events.push_back(e);
                                            if (e.status == ModStatus::Downloading)
                                                player.start(200);
                                        },
                                        1, cancel),
                                    10000);
    QCOMPARE(result.failed, (std::vector<std::pair<QString, QString>>{{u"Stalled"_qs, u"cancelled"_qs},
                                                                      {u"Next"_qs, u"cancelled"_qs}}));
    QCOMPARE(site.events.back().status, ModStatus::Downloading); // no event for the stop, none for the next mod
    // The part file with the first 100000 bytes is gone. The managed map is written even though
    // the run was cancelled.
    QCOMPARE(site.files(), QStringList{u".emberhollow-managed.json"_qs});
}

// Here the stop has to reach a request that has not even received its headers, in two lanes at
// once.
void TestDownloader::cancel_while_the_mod_db_stalls() {
    Site site;
    QVERIFY(QDir().mkpath(site.mods_dir));
    Reply stall;
    stall.stall_before_headers = true;
    for (const QString &ref : {u"a"_qs, u"b"_qs})
        site.server.route(u"/api/mod/"_qs + ref, [stall](const SeenRequest &) { return stall; });
    write_all(site.path(u"player.zip"_qs), "mine");
    auto cancel = make_cancel_flag();
    manifest::Manifest m{u"Pack"_qs, u"1.0"_qs, u"1.21.0"_qs, {mod(u"A"_qs, u"a"_qs), mod(u"B"_qs, u"b"_qs)}, {}, {}};
    QTimer player;
    player.setSingleShot(true);
    QObject::connect(&player, &QTimer::timeout, [cancel] { cancel->store(true); });
    // Both asked and unanswered; the 60 s step time-out must not be what ends the run.
    const auto result = run_limited(download_modpack(
                                        m, site.mods_dir,
                                        [&](const ModProgress &e) {
                                            site.events.push_back(e);
                                            // The second mod's only event is its beginning, so the
                                            // 200 ms start when both mods are under way.
                                            if (e.index == 2)
                                                player.start(200);
                                        },
                                        6, cancel),
                                    10000);
    auto failed = result.failed;
    // Which of the two lanes notices the stop first is left open, so the failures are sorted
    // before they are compared.
    std::sort(failed.begin(), failed.end());
    QCOMPARE(failed,
             (std::vector<std::pair<QString, QString>>{{u"A"_qs, u"cancelled"_qs}, {u"B"_qs, u"cancelled"_qs}}));
    QCOMPARE(site.events.size(), std::size_t(2)); // the two "resolving" events, nothing for the stop
    QCOMPARE(site.files(), (QStringList{u".emberhollow-managed.json"_qs, u"player.zip"_qs}));
    QCOMPARE(detail::load_managed(site.mods_dir), detail::ManagedMap{});
}

// The body stops after 70000 bytes and the connection stays open. With the step limit cut to 1.5 s
// for this test, the mod has to fail by itself, with a text that says so, well inside the 20 s
// that run_limited allows.
void TestDownloader::stalled_body_times_out() {
    const testing::ScopedTimeouts short_steps({.sync = std::chrono::milliseconds(1500)});
    Site site;
    site.serve_mod(u"slow"_qs, Json::array({site.release(u"1.0"_qs, u"slow_1.0.zip"_qs)}));
    Reply stall;
    stall.generated_size = 1 << 20;
    stall.stall_after = 70000;
    site.serve_file(u"slow_1.0.zip"_qs, stall);
    const auto result = site.run({mod(u"Slow"_qs, u"slow"_qs)});
    QCOMPARE(result.failed.size(), std::size_t(1));
    QVERIFY2(result.failed[0].second.contains(QLatin1String("stalled")), qPrintable(result.failed[0].second));
    QCOMPARE(site.files(), QStringList{u".emberhollow-managed.json"_qs});
}

// Counts the requests so far whose path begins with the prefix. A prefix is used so that one call
// can cover several files; it must be long enough not to match another mod of the same test.
int seen(const testing::LoopbackServer &server, const QString &prefix) {
    // Held in a variable so that begin() and end() belong to the same list.
    const auto all = server.requests();
    return int(std::count_if(all.begin(), all.end(), [&](const SeenRequest &r) { return r.path.startsWith(prefix); }));
}

// The replies of a list are given in turn, and the last one repeats once the list is used up: a
// single 500 answers all four requests of the row where the Mod DB always fails. One attempt and
// three retries make four. The waits double from 1 s over 2 s to 4 s unless the server names its
// own; the notes show these values, while the real waits are a hundredth of them.
void TestDownloader::retries_data() {
    QTest::addColumn<QList<Reply>>("moddb");
    QTest::addColumn<QList<Reply>>("file");
    QTest::addColumn<QString>("failure"); // a part of the mod's failure text; empty: installed
    QTest::addColumn<int>("moddb_requests");
    QTest::addColumn<int>("file_requests");
    QTest::addColumn<QStringList>("notes"); // of the "retrying" events

    // The file's address is relative because the table is built before the row's server, and so
    // its port, exists.
    const Reply answer = Reply::json(Json{{"mod",
                                           {{"releases", Json::array({{{"modversion", "1.0"},
                                                                       {"mainfile", "/files/m_1.0.zip"},
                                                                       {"filename", "m_1.0.zip"},
                                                                       {"tags", Json::array({"1.21.0"})}}})}}},
                                          {"statuscode", "200"}});
    Reply whole;
    whole.generated_size = 600000;
    // The same 600000 bytes, with the connection closed after half of them.
    Reply cut = whole;
    cut.cut_after = 300000;
    // The server asks for 3 s, and the note of that row shows 3 s where the first wait would
    // otherwise be 1 s.
    Reply too_many = Reply::text("slow down", 429);
    too_many.headers.emplaceBack("Retry-After", "3");
    const QStringList two{u"1 of 3, in 1 s"_qs, u"2 of 3, in 2 s"_qs};
    const QStringList three = two + QStringList{u"3 of 3, in 4 s"_qs};

    QTest::newRow("Mod DB busy twice") << QList<Reply>{Reply::text("busy", 503), Reply::text("busy", 502), answer}
                                       << QList<Reply>{whole} << QString() << 3 << 1 << two;
    QTest::newRow("file cut twice") << QList<Reply>{answer} << QList<Reply>{cut, cut, whole} << QString() << 1 << 3
                                    << two;
    QTest::newRow("file asks to wait") << QList<Reply>{answer} << QList<Reply>{too_many, whole} << QString() << 1 << 2
                                       << QStringList{u"1 of 3, in 3 s"_qs};
    // The first answer is a 503 and the later ones are 500, so the expected text shows that the
    // last attempt's error is reported.
    QTest::newRow("file always fails") << QList<Reply>{answer}
                                       << QList<Reply>{Reply::text("busy", 503), Reply::text("down", 500)}
                                       << u"HTTP 500"_qs << 1 << 4 << three;
    QTest::newRow("Mod DB always fails") << QList<Reply>{Reply::text("down", 500)} << QList<Reply>{whole}
                                         << u"HTTP 500"_qs << 4 << 0 << three;
    // A 404 or 403 is final: one request, no note, although a good reply would come next. Status
    // 429 and the 5xx codes in the rows above are tried again.
    QTest::newRow("file 404 is final") << QList<Reply>{answer} << QList<Reply>{Reply::text("no", 404), whole}
                                       << u"404"_qs << 1 << 1 << QStringList{};
    QTest::newRow("Mod DB 403 is final") << QList<Reply>{Reply::text("no", 403), answer} << QList<Reply>{whole}
                                         << u"403"_qs << 1 << 0 << QStringList{};
}

// The flaky mod runs beside a steady one, which has to be installed in every row: one mod's
// retries or final failure must not hold up the rest. The number of requests is counted for the
// Mod DB and the file separately, because each has its own attempts.
void TestDownloader::retries() {
    QFETCH(QList<Reply>, moddb);
    QFETCH(QList<Reply>, file);
    QFETCH(QString, failure);
    QFETCH(int, moddb_requests);
    QFETCH(int, file_requests);
    QFETCH(QStringList, notes);
    Site site;
    site.server.route(u"/api/mod/m"_qs, testing::in_turn(moddb));
    site.server.route(u"/files/m_1.0.zip"_qs, testing::in_turn(file));
    site.simple_mod(u"steady"_qs, u"1.0"_qs, "s");

    const auto result = site.run({mod(u"Flaky"_qs, u"m"_qs), mod(u"Steady"_qs, u"steady"_qs)});
    QStringList seen_notes;
    for (const auto &e : site.events_of(u"Flaky"_qs)) {
        QCOMPARE((std::pair{e.index, e.total}), (std::pair{1, 2})); // the bar's place stays the mod's
        if (e.status == ModStatus::Retrying)
            seen_notes.append(e.message);
    }
    QCOMPARE(seen_notes, notes);
    QCOMPARE(seen(site.server, u"/api/mod/m"_qs), moddb_requests);
    // The underscore matters to the reader only: "/files/m_" covers m_1.0.zip, and the steady
    // mod's file does not begin with it.
    QCOMPARE(seen(site.server, u"/files/m_"_qs), file_requests);
    QVERIFY(std::find(result.installed.begin(), result.installed.end(), u"Steady"_qs) != result.installed.end());
    if (failure.isEmpty()) {
        QCOMPARE(result.installed.size(), std::size_t(2));
        QCOMPARE(site.events_of(u"Flaky"_qs).back().status, ModStatus::Done);
        // The content is compared in full. Bytes kept from a cut attempt and followed by the new
        // one would give a wrong length or a shifted pattern.
        QCOMPARE(read_all(site.path(u"m_1.0.zip"_qs)), testing::pattern_bytes(0, 600000));
    } else {
        QCOMPARE(result.failed.size(), std::size_t(1));
        QCOMPARE(result.failed[0].first, u"Flaky"_qs);
        QVERIFY2(result.failed[0].second.contains(failure), qPrintable(result.failed[0].second));
        QVERIFY(!site.has(u"m_1.0.zip"_qs));
    }
    QVERIFY(!site.has(u"m_1.0.zip.part"_qs));
}

// The server asks for 25 s, which the time scale turns into 250 ms. The flag is set from within
// the retrying event, so the stop falls into that wait: there must be no second request for the
// file and no further event.
void TestDownloader::cancel_during_a_retry_wait() {
    Site site;
    site.serve_mod(u"busy"_qs, Json::array({site.release(u"1.0"_qs, u"busy_1.0.zip"_qs)}));
    Reply busy = Reply::text("busy", 503);
    busy.headers.emplaceBack("Retry-After", "25"); // waited for as asked, shrunk only a hundredfold
    site.serve_file(u"busy_1.0.zip"_qs, busy);
    auto cancel = make_cancel_flag();
    manifest::Manifest m{u"Pack"_qs, u"1.0"_qs, u"1.21.0"_qs, {mod(u"Busy"_qs, u"busy"_qs)}, {}, {}};
    const auto result = run_limited(download_modpack(
                                        m, site.mods_dir,
                                        [&](const ModProgress &e) {
                                            site.events.push_back(e);
                                            if (e.status == ModStatus::Retrying)
                                                cancel->store(true);
                                        },
                                        1, cancel),
                                    10000);
    QCOMPARE(result.failed, (std::vector<std::pair<QString, QString>>{{u"Busy"_qs, u"cancelled"_qs}}));
    QCOMPARE(site.events.back(), (ModProgress{1, 1, u"Busy"_qs, ModStatus::Retrying, u"1 of 3, in 25 s"_qs}));
    QCOMPARE(seen(site.server, u"/files/"_qs), 1);
    QCOMPARE(site.files(), QStringList{u".emberhollow-managed.json"_qs});
}

// The body travels compressed, but the file has to hold the decoded bytes. Storing them as they
// came off the wire would leave a mod file that the game cannot read.
void TestDownloader::gzip_body_written_decoded() {
    Site site;
    site.serve_mod(u"gz"_qs, Json::array({site.release(u"1.0"_qs, u"gz_1.0.zip"_qs)}));
    QByteArray body;
    for (int i = 0; i < 20000; ++i)
        body += QByteArray::number(i) + ' ';
    Reply r = Reply::text(body, 200, "application/zip");
    r.gzip = true;
    site.serve_file(u"gz_1.0.zip"_qs, r);
    QCOMPARE(site.run({mod(u"Gz"_qs, u"gz"_qs)}).installed.size(), std::size_t(1));
    QCOMPARE(read_all(site.path(u"gz_1.0.zip"_qs)), body);
}

// A mod file that announces or inflates past the disk fails alone, with a free-space text, while the room the
// system needs is still free, and leaves no part file; the other mods go on.
void TestDownloader::mod_file_keeps_room_for_the_system_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<qint64>("room"); // free beyond what the system keeps, in MiB; -1: the real volume
    QTest::addColumn<QString>("error");
    Reply bomb = Reply::text(testing::gzip_bytes(QByteArray(1 << 20, '\0'), 1024), 200, "application/zip");
    // The header is added by hand because the body is already compressed. The server would
    // otherwise announce the gzip data as the file itself.
    bomb.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    // The body is a single byte, but the announced length is 10^15 bytes. Divided by 2^30 that is
    // about 931322.6 GiB, the figure in the expected text. The mod must be refused on the
    // announcement alone.
    Reply absurd = Reply::text("x", 200, "application/zip");
    absurd.headers.append(qMakePair(QByteArray("Content-Length"), QByteArray("1000000000000000")));
    const QString kept = QStringLiteral(" free on .+Mods \\(256 MiB are kept free for the system\\)$");
    // The volume has 48 MiB beyond the 256 MiB that stay free, so 304 MiB at the start, which the
    // pattern 30[0-9] allows for. The full size is not known while the data inflates, hence "at
    // least" and a figure in the forties.
    QTest::newRow("gzip bomb")
        << bomb << qint64(48)
        << QStringLiteral("^Not enough free space to download big_1.0.zip: needs at least 4[0-9] MiB, 30[0-9] MiB") +
               kept;
    QTest::newRow("announced past any disk")
        << absurd << qint64(-1)
        << QStringLiteral("^Not enough free space to download big_1.0.zip: needs 931322\\.6 GiB, .+") + kept;
}

// A small mod is synced beside the oversized one and must still be installed: a lack of space for
// one file is that mod's failure, not the end of the run.
void TestDownloader::mod_file_keeps_room_for_the_system() {
    QFETCH(Reply, reply);
    QFETCH(qint64, room);
    QFETCH(QString, error);
    const testing::ScopedTimeouts short_steps({.sync = std::chrono::milliseconds(1500)});
    Site site;
    QVERIFY(QDir().mkpath(site.mods_dir));
    site.serve_mod(u"big"_qs, Json::array({site.release(u"1.0"_qs, u"big_1.0.zip"_qs)}));
    site.serve_file(u"big_1.0.zip"_qs, reply);
    site.simple_mod(u"small"_qs, u"1.0"_qs, "fits");
    std::optional<testing::SmallVolume> volume;
    // The shift turns MiB into bytes: 48 << 20 is 50331648. For -1 the optional stays empty and
    // the real volume is used.
    if (room >= 0)
        volume.emplace(site.dir.path(), room << 20);
    const auto result = site.run({mod(u"Big"_qs, u"big"_qs), mod(u"Small"_qs, u"small"_qs)});
    QCOMPARE(result.installed, std::vector<QString>{u"Small"_qs});
    QCOMPARE(result.failed.size(), std::size_t(1));
    QVERIFY2(QRegularExpression(error).match(result.failed[0].second).hasMatch(), qPrintable(result.failed[0].second));
    QCOMPARE(site.files(), (QStringList{u".emberhollow-managed.json"_qs, u"small_1.0.zip"_qs}));
    // The lowest free space seen during the run counts, not the space at the end: after the part
    // file is deleted, a dip below the limit would no longer show.
    if (volume)
        QVERIFY2(volume->lowest() >= files::KEEP_FREE, qPrintable(QString::number(volume->lowest())));
    int asked = 0;
    for (const SeenRequest &seen : site.server.requests())
        asked += seen.path == u"/files/big_1.0.zip"_qs;
    // A lack of space is not tried again, since a second download would only meet the same limit.
    QCOMPARE(asked, 1);
}

// The Mod DB's answers decide what is fetched and where it is stored, so each of these mods tests
// one limit on that: plain http, a redirect to plain http, a path in the file name, no name at
// all, and the launcher's own file name. Only the relative address is acceptable, and its file is
// stored under its last name piece.
void TestDownloader::addresses_and_names_from_the_mod_db() {
    Site site;
    Json insecure = site.release(u"1.0"_qs, u"x.zip"_qs);
    insecure["mainfile"] = "http://mods.example.com/files/x.zip";
    site.serve_mod(u"insecure"_qs, Json::array({insecure}));
    // An older answer: a relative mainfile, and a file name that tries to leave the folder.
    Json relative = {{"modversion", "2.0"},
                     {"mainfile", "files/asset/7/rel.zip"},
                     {"filename", "../../evil.zip"},
                     {"tags", {"1.21.0"}}};
    site.serve_mod(u"relative"_qs, Json::array({relative}));
    site.server.route(u"/files/asset/7/rel.zip"_qs, [](const SeenRequest &) { return Reply::text("rel"); });
    // There is no filename member, and the address ends in "..", so neither source yields a name.
    Json nameless = {{"modversion", "3.0"}, {"mainfile", json::sstr(site.file_url(u".."_qs))}, {"tags", {"1.21.0"}}};
    site.serve_mod(u"nameless"_qs, Json::array({nameless}));

    // A redirect never leads from https to plain http, loopback or not.
    testing::LoopbackServer plain(testing::Tls::None);
    plain.route(u"/files/down.zip"_qs, [](const SeenRequest &) { return Reply::text("plain"); });
    site.serve_mod(u"downgrade"_qs, Json::array({site.release(u"1.0"_qs, u"down.zip"_qs)}));
    site.serve_file(u"down.zip"_qs, Reply::redirect(plain.url(u"/files/down.zip"_qs).toEncoded()));
    // A release that would overwrite the launcher's own bookkeeping.
    Json crafted = site.release(u"6.6"_qs, u".emberhollow-managed.json"_qs);
    site.serve_mod(u"crafted"_qs, Json::array({crafted}));
    // The body is itself a valid managed map. If it were stored under this name, a later sync
    // would take player.zip for a file of the pack and could delete it.
    site.serve_file(u".emberhollow-managed.json"_qs, Reply::text(R"({"player.zip": "crafted"})"));

    const auto result = site.run({mod(u"Insecure"_qs, u"insecure"_qs), mod(u"Relative"_qs, u"relative"_qs),
                                  mod(u"Nameless"_qs, u"nameless"_qs), mod(u"Downgrade"_qs, u"downgrade"_qs),
                                  mod(u"Crafted"_qs, u"crafted"_qs)});
    QCOMPARE(result.installed, std::vector<QString>{u"Relative"_qs});
    // The order of the failures depends on timing, so they are looked up by name.
    std::map<QString, QString> failed(result.failed.begin(), result.failed.end());
    QVERIFY2(failed[u"Downgrade"_qs].contains(QLatin1String("insecure")), qPrintable(failed[u"Downgrade"_qs]));
    QVERIFY(plain.requests().isEmpty());
    QVERIFY2(failed[u"Crafted"_qs].contains(QLatin1String("no usable file name")), qPrintable(failed[u"Crafted"_qs]));
    QCOMPARE(detail::load_managed(site.mods_dir), (detail::ManagedMap{{u"evil.zip"_qs, u"relative"_qs}}));
    QVERIFY2(failed[u"Insecure"_qs].contains(QLatin1String("insecure")), qPrintable(failed[u"Insecure"_qs]));
    QVERIFY2(failed[u"Nameless"_qs].contains(QLatin1String("no usable file name")), qPrintable(failed[u"Nameless"_qs]));
    QCOMPARE(read_all(site.path(u"evil.zip"_qs)), QByteArray("rel"));
    // Seen from the Mods folder, "../../evil.zip" is the file checked here, two levels up; the
    // next line checks one level up.
    QVERIFY(!QFileInfo::exists(site.dir.path() + u"/evil.zip"_qs));
    QVERIFY(!QFileInfo::exists(site.dir.path() + u"/VintagestoryData/evil.zip"_qs));
    for (const auto &req : site.server.requests())
        QVERIFY(!req.path.contains(u"x.zip"_qs));
}

// The second mod gets its Mod DB answer after 100 ms, while the shared file is held back for 600
// ms. So it finds the name in use by a download still under way. It fails at once and does not
// wait, because two writers on one part file would mix their data.
void TestDownloader::shared_target_name_never_written_twice() {
    Site site;
    site.serve_mod(u"first"_qs, Json::array({site.release(u"1.0"_qs, u"shared.zip"_qs)}));
    site.serve_mod(u"second"_qs, Json::array({site.release(u"1.0"_qs, u"shared.zip"_qs)}), 100);
    Reply slow = Reply::text(QByteArray(100000, 's'), 200, "application/zip");
    slow.delay_ms = 600;
    site.serve_file(u"shared.zip"_qs, slow);
    const auto result = site.run({mod(u"First"_qs, u"first"_qs), mod(u"Second"_qs, u"second"_qs)});
    QCOMPARE(result.installed, std::vector<QString>{u"First"_qs});
    QCOMPARE(result.failed, (std::vector<std::pair<QString, QString>>{
                                {u"Second"_qs, u"Another mod of this pack is already downloading shared.zip"_qs}}));
    QCOMPARE(read_all(site.path(u"shared.zip"_qs)), QByteArray(100000, 's'));
}

void TestDownloader::one_mod_listed_twice_data() {
    QTest::addColumn<QString>("second_ref");
    QTest::addColumn<QString>("message");
    QTest::newRow("same reference") << "dup"
                                    << "The pack lists the mod 'dup' more than once; only its first entry is used";
    QTest::newRow("another reference to the same mod")
        << "4711"
        << "The pack lists one mod twice: 'Dup again' shares the file dup_1.0.zip with 'Dup'";
}

// Each entry pins another release: the second one's stale removal would delete the file the first
// installed and reports installed.
void TestDownloader::one_mod_listed_twice() {
    QFETCH(QString, second_ref);
    QFETCH(QString, message);
    Site site;
    QVERIFY(QDir().mkpath(site.mods_dir));
    // Both references answer with the same releases, as the Mod DB does for a text id and a number
    // that mean one mod. In that row the clash can be noticed only by the file names, not by the
    // reference.
    const Json releases =
        Json::array({site.release(u"1.1"_qs, u"dup_1.1.zip"_qs), site.release(u"1.0"_qs, u"dup_1.0.zip"_qs)});
    site.serve_mod(u"dup"_qs, releases);
    site.serve_mod(u"4711"_qs, releases);
    site.serve_file(u"dup_1.0.zip"_qs, Reply::text("one", 200, "application/zip"));
    site.serve_file(u"dup_1.1.zip"_qs, Reply::text("one one", 200, "application/zip"));
    write_all(site.path(u"dup_0.9.zip"_qs), "unrelated to the pack");

    const std::vector<manifest::ModEntry> mods{mod(u"Dup"_qs, u"dup"_qs, u"1.0"_qs),
                                               mod(u"Dup again"_qs, second_ref, u"1.1"_qs)};
    for (int run = 0; run < 2; ++run) { // the second run finds the first entry's file present
        site.events.clear();
        // With one lane the first entry has finished before the second begins. The clash must
        // therefore be found from what an earlier entry has claimed, not only from downloads under
        // way.
        const auto result = site.run(mods, 1, true);
        QCOMPARE(run == 0 ? result.installed : result.skipped, std::vector<QString>{u"Dup"_qs});
        QCOMPARE(result.failed, (std::vector<std::pair<QString, QString>>{{u"Dup again"_qs, message}}));
        QCOMPARE(site.events_of(u"Dup again"_qs).back(),
                 (ModProgress{2, 2, u"Dup again"_qs, ModStatus::Failed, message}));
        QCOMPARE(read_all(site.path(u"dup_1.0.zip"_qs)), QByteArray("one"));
        // dup_0.9.zip is named by neither release, so it is not treated as an old version and
        // stays.
        QCOMPARE(site.files(), (QStringList{u".emberhollow-managed.json"_qs, u"dup_0.9.zip"_qs, u"dup_1.0.zip"_qs}));
        QCOMPARE(detail::load_managed(site.mods_dir), (detail::ManagedMap{{u"dup_1.0.zip"_qs, u"dup"_qs}}));
    }
    int asked = 0;
    for (const auto &req : site.server.requests())
        asked += req.path.startsWith(u"/api/mod/"_qs);
    // Each run asks once for a repeated reference, so 2 in two runs. With another reference both
    // entries have to be asked for, which makes 2 * 2 = 4.
    QCOMPARE(asked, second_ref == u"dup"_qs ? 2 : 4); // a repeated reference is not even asked for
}

// The text shown to the player has to name the file and the reason, so each row gives it in full.
// A control character is written as an escape, \x00 for a NUL, since printed raw it would be
// invisible.
void TestDownloader::names_no_file_system_should_store_data() {
    QTest::addColumn<QString>("filename");
    QTest::addColumn<QString>("message");
    QTest::newRow("NUL after the managed map's name")
        << QStringLiteral(".emberhollow-managed.json") + QChar(0)
        << "The Mod DB names the file '.emberhollow-managed.json\\x00', which holds a control character";
    QTest::newRow("trailing dot on the managed map's name")
        << ".emberhollow-managed.json."
        << "The Mod DB names the file '.emberhollow-managed.json.', which Windows cannot store: it ends in a dot or a "
           "space";
    QTest::newRow("trailing space")
        << "mod_1.0.zip "
        << "The Mod DB names the file 'mod_1.0.zip ', which Windows cannot store: it ends in a dot or a space";
    QTest::newRow("device name")
        << "aux.zip"
        << "The Mod DB names the file 'aux.zip', which Windows cannot store: aux is a device name there";
    QTest::newRow("forbidden character")
        << "mod?.zip"
        << "The Mod DB names the file 'mod?.zip', which Windows cannot store: it holds the character ?";
    // Windows gives long names a second, short form made of six characters, a tilde and a number.
    // A file written under such a name could land in the file that the short form belongs to.
    QTest::newRow("short name of the managed map")
        << "EMBERH~1.JSO"
        << "The Mod DB names the file 'EMBERH~1.JSO', which Windows could take for the short name of another file";
}

// The address offers a usable name, x.zip, but the sync does not fall back to it: a given name
// that cannot be stored fails the mod. The failure has to come before any file request, with the
// folder and the managed map left as they were.
void TestDownloader::names_no_file_system_should_store() {
    QFETCH(QString, filename);
    QFETCH(QString, message);
    Site site;
    QVERIFY(QDir().mkpath(site.mods_dir));
    const detail::ManagedMap map{{u"player.zip"_qs, u"old-mod"_qs}};
    detail::save_managed(site.mods_dir, map);
    write_all(site.path(u"player.zip"_qs), "mine");
    Json r = site.release(u"1.0"_qs, u"x.zip"_qs);
    r["filename"] = json::sstr(filename);
    site.serve_mod(u"odd"_qs, Json::array({r}));
    // Would pass for a managed map if it were stored under one of the names above, and the final
    // comparison of the map would then show "odd" as the owner of player.zip.
    site.serve_file(u"x.zip"_qs, Reply::text(R"({"player.zip": "odd"})"));

    const auto result = site.run({mod(u"Odd"_qs, u"odd"_qs)});
    QCOMPARE(result.failed, (std::vector<std::pair<QString, QString>>{{u"Odd"_qs, message}}));
    QCOMPARE(site.events_of(u"Odd"_qs).back().message, message);
    for (const auto &req : site.server.requests())
        QVERIFY2(!req.path.startsWith(u"/files/"_qs), qPrintable(req.path));
    QCOMPARE(detail::load_managed(site.mods_dir), map);
    QCOMPARE(site.files(), (QStringList{u".emberhollow-managed.json"_qs, u"player.zip"_qs}));
}

void TestDownloader::download_endpoints_name_no_file_data() {
    QTest::addColumn<QString>("filename");
    QTest::addColumn<bool>("installs");
    QTest::newRow("release named") << "tracked_1.1.zip" << true;
    QTest::newRow("release without a name") << "" << false;
}

// A player's own file named like the Mod DB's download endpoint is never claimed, recorded or deleted.
void TestDownloader::download_endpoints_name_no_file() {
    QFETCH(QString, filename);
    QFETCH(bool, installs);
    Site site;
    QVERIFY(QDir().mkpath(site.mods_dir));
    write_all(site.path(u"download"_qs), "the player's own");
    // Every release made here has the same path, /download, and differs only in its query. The
    // last path piece is thus the same for all files and says nothing about any of them.
    const auto tracked = [&](const QString &version, const QString &name, int fileid) {
        return Json{{"modversion", json::sstr(version)},
                    {"mainfile", json::sstr(site.server.origin() + QStringLiteral("/download?fileid=%1").arg(fileid))},
                    {"filename", json::sstr(name)},
                    {"tags", Json::array({"1.21.0"})}};
    };
    // The older release has no name in either row. It stands for the case where stale removal
    // looks for old versions and must not come up with "download".
    site.serve_mod(u"tracked"_qs, Json::array({tracked(u"1.1"_qs, filename, 8301), tracked(u"1.0"_qs, u""_qs, 8300)}));
    site.server.route(u"/download"_qs, [](const SeenRequest &) { return Reply::text("mod", 200, "application/zip"); });
    site.simple_mod(u"other"_qs, u"1.0"_qs, "o");

    const auto first = site.run({mod(u"Tracked"_qs, u"tracked"_qs), mod(u"Other"_qs, u"other"_qs)}, 6, true);
    detail::ManagedMap expected{{u"other_1.0.zip"_qs, u"other"_qs}};
    if (installs) {
        QCOMPARE(first.installed.size(), std::size_t(2));
        QCOMPARE(read_all(site.path(filename)), QByteArray("mod"));
        // Added behind the other entry because the map is saved in name order and "other_1.0.zip"
        // sorts before "tracked_1.1.zip".
        expected.emplace_back(filename, u"tracked"_qs);
    } else {
        QCOMPARE(first.failed.size(), std::size_t(1));
        QVERIFY2(first.failed[0].second.contains(QLatin1String("no usable file name")),
                 qPrintable(first.failed[0].second));
    }
    QCOMPARE(read_all(site.path(u"download"_qs)), QByteArray("the player's own"));
    QCOMPARE(detail::load_managed(site.mods_dir), expected);

    // Again, and then with the mod dropped from the pack: the player's file stays through both.
    const auto again = site.run({mod(u"Tracked"_qs, u"tracked"_qs), mod(u"Other"_qs, u"other"_qs)}, 6, true);
    // The mod without a usable name fails again in this run, so only the other one is skipped
    // there.
    QCOMPARE(again.skipped.size(), installs ? std::size_t(2) : std::size_t(1));
    const auto dropped = site.run({mod(u"Other"_qs, u"other"_qs)}, 6, true);
    // Once the mod has left the pack, its recorded file is removed as an orphan. Where nothing was
    // installed nothing was recorded, so there is nothing to remove.
    QCOMPARE(dropped.removed_orphans, installs ? std::vector<QString>{filename} : std::vector<QString>{});
    QCOMPARE(read_all(site.path(u"download"_qs)), QByteArray("the player's own"));
    QCOMPARE(detail::load_managed(site.mods_dir), (detail::ManagedMap{{u"other_1.0.zip"_qs, u"other"_qs}}));
}

void TestDownloader::map_merge_by_the_file_systems_rule_data() { case_rule_rows(); }

// The map holds two other spellings of the present file, one for a dropped mod and one for the
// current one. Under the folding rule all three mean one file, so the dropped mod's entry must not
// lead to its deletion. Under the exact rule CUR_1.0.zip is a file of its own and goes as an
// orphan, and Cur_1.0.zip does not exist. Either way one entry remains, in the spelling found on
// disk.
void TestDownloader::map_merge_by_the_file_systems_rule() {
    QFETCH(bool, fold);
    Site site;
    QVERIFY(QDir().mkpath(site.mods_dir));
    if (!use_case_rule_of_row(site.mods_dir))
        QSKIP("this file system takes both spellings for one file");
    site.simple_mod(u"cur"_qs, u"1.0"_qs, "new");
    write_all(site.path(u"cur_1.0.zip"_qs), "present");
    // On a file system that folds case this write would replace the content of cur_1.0.zip, which
    // is compared further down.
    if (!folds_case(site.mods_dir))
        write_all(site.path(u"CUR_1.0.zip"_qs), "the other spelling");
    // An earlier sync recorded the file under another spelling, for a mod the pack has since dropped.
    detail::save_managed(site.mods_dir, {{u"CUR_1.0.zip"_qs, u"gone-mod"_qs}, {u"Cur_1.0.zip"_qs, u"cur"_qs}});

    const auto result = site.run({mod(u"Cur"_qs, u"cur"_qs)}, 6, true);
    QCOMPARE(result.skipped, std::vector<QString>{u"Cur"_qs});
    QCOMPARE(read_all(site.path(u"cur_1.0.zip"_qs)), QByteArray("present"));
    if (fold) {
        QCOMPARE(result.removed_orphans, std::vector<QString>{});
        // True on both kinds of file system: the second file was spared, or the name leads to
        // cur_1.0.zip.
        QVERIFY(site.has(u"CUR_1.0.zip"_qs));
        QCOMPARE(detail::load_managed(site.mods_dir), (detail::ManagedMap{{u"cur_1.0.zip"_qs, u"cur"_qs}}));
    } else {
        QCOMPARE(result.removed_orphans, std::vector<QString>{u"CUR_1.0.zip"_qs});
        QVERIFY(!site.has(u"CUR_1.0.zip"_qs));
        QCOMPARE(detail::load_managed(site.mods_dir), (detail::ManagedMap{{u"cur_1.0.zip"_qs, u"cur"_qs}}));
    }
}

// A core application is enough: the timers and the network need its event loop, and nothing here
// opens a window.
QTEST_GUILESS_MAIN(TestDownloader)
#include "tst_downloader.moc"
