/*
 * Exercises the record of installed games: the state folder under LOCALAPPDATA, the folder made
 * for each slug, and library.json, which maps a slug to a version, an executable and an install
 * time. The tests call the library functions inside a temporary environment, then compare what
 * get_installed() answers with the raw file on disk. A hook into file access plays another program
 * holding library.json, and doubles as a counter of tries. Several tests rely on the library
 * keeping what it read between calls, so the order of outside writes, our own writes and reads
 * within them is part of what they check.
 */
#include "modules/library.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/jsonfile.h"
#include "testenv.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

using namespace thornmere;
using json::Json;
using library::InstallRecord;
using testing::read_all;
using testing::write_all;

namespace {

// Parses the file straight from disk instead of asking get_installed(), so the checks see what was
// really written, including key order and null values, and not a remembered copy.
Json library_json() { return json::parse_strict(read_all(library::detail::library_path()), "library.json"); }

// Another program (an antivirus scanner, Windows' indexer) holding the library open for the first `times` tries.
struct BusyFor {
    // The seam is given a path and answers true for "busy". The path is compared first, so tries
    // on other files leave the counter alone; both sides are cleaned so that a different spelling
    // of the same path still matches. With times = 3, tries 1 to 3 are busy and the fourth goes
    // through. The lambda holds `this`, so the object has to stay where it is; the atomic member
    // already rules out copying.
    BusyFor(int times) {
        files::detail::set_busy_seam([this, times](const QString &p) {
            return QDir::cleanPath(p) == QDir::cleanPath(library::detail::library_path()) && ++attempts <= times;
        });
    }
    // A failed check returns from the test early, and the seam would then still point at a dead
    // object; clearing it here covers that way out too.
    ~BusyFor() { files::detail::set_busy_seam({}); }
    // Counts tries on library.json whether they were refused or not, so BusyFor(0) refuses nothing
    // and serves as a plain counter.
    std::atomic<int> attempts{0};
};

// Keys come in the object's own order, so comparing the result checks the order as well as the set
// of keys.
std::vector<std::string> keys_of(const Json &object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

} // namespace

// Qt Test calls init() and cleanup() around each test function and around each of its data rows,
// so no row sees the files of the one before.
class TestLibrary : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::TestEnv> env;
    // Spelled out by hand because library::state_dir() creates the folder it returns, and
    // game_dir_refuses_unplain_slugs() has to find it absent.
    QString state() const { return env->localappdata() + QStringLiteral("/ThornmereLauncher"); }

private Q_SLOTS:
    void init() { env = std::make_unique<testing::TestEnv>(); }
    // Drops the old environment before init() builds the next. Assigning over it there would
    // construct the new one first and destroy the old one afterwards, so the two would overlap.
    void cleanup() { env.reset(); }

    // The expected paths are relative to the environment's root. An empty variable has to count as
    // unset: joined as it stands, it would give a path that does not start from the local data
    // folder.
    void state_dir_data() {
        QTest::addColumn<QString>("local"); // "set", "empty" or "unset"
        QTest::addColumn<QString>("expected");
        QTest::newRow("set") << "set"
                             << "Local/ThornmereLauncher";
        QTest::newRow("unset: home") << "unset"
                                     << "home/AppData/Local/ThornmereLauncher";
        QTest::newRow("empty: home, never the working folder") << "empty"
                                                               << "home/AppData/Local/ThornmereLauncher";
    }
    void state_dir() {
        QFETCH(QString, local);
        QFETCH(QString, expected);
        // The "set" row changes nothing here and uses the value the environment already put in
        // place.
        if (local == QLatin1String("unset"))
            qunsetenv("LOCALAPPDATA");
        else if (local == QLatin1String("empty"))
            qputenv("LOCALAPPDATA", QByteArray());
        // On Windows the profile folder comes from the account, not HOME: a test must not make or remove
        // folders in the player's own profile.
        if (expected.startsWith(QLatin1String("home/")) && !testing::profile_follows_home())
            QSKIP("the profile folder is the account's own here");
        const QString want = env->root() + QLatin1Char('/') + expected;
        QCOMPARE(library::state_dir(), want);
        QVERIFY(QFileInfo(want).isDir());
        // Taking the folder away between two calls shows that state_dir() does not merely remember
        // having made it.
        QDir(want).removeRecursively();
        QCOMPARE(library::state_dir(), want); // created again on every call
        QVERIFY(QFileInfo(want).isDir());
        QCOMPARE(library::games_dir(), want + QStringLiteral("/games"));
        QCOMPARE(library::detail::library_path(), want + QStringLiteral("/library.json"));
    }

    void state_dir_that_cannot_be_created_raises() {
        // A plain file stands where the local data folder should be, so no folder can be created
        // beneath it. This fails without relying on permissions, which differ between platforms
        // and accounts.
        write_all(env->root() + QStringLiteral("/blocker"), "x");
        qputenv("LOCALAPPDATA", (env->root() + QStringLiteral("/blocker")).toLocal8Bit());
        QVERIFY_THROWS_EXCEPTION(FileError, library::state_dir());
        QVERIFY_THROWS_EXCEPTION(FileError, library::game_dir(QStringLiteral("ok")));
        // Readers carry on; a record that cannot be written is the caller's failure, not a silent loss.
        QCOMPARE(library::get_installed(QStringLiteral("ok")), std::nullopt);
        QVERIFY_THROWS_EXCEPTION(FileError,
                                 library::set_installed(QStringLiteral("ok"), QStringLiteral("1"), std::nullopt));
    }

    // A slug becomes a folder name, so the rows cover names that would lead elsewhere ("..",
    // "a/b", "c:game"), names Windows reserves even with an extension ("aux", "Com3.game"), names
    // whose final dot or space Windows drops, and the short 8.3 form that can stand for another
    // folder. They are refused on every platform alike.
    void game_dir_refuses_unplain_slugs_data() {
        QTest::addColumn<QString>("slug");
        QTest::newRow("empty") << "";
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("slash") << "a/b";
        QTest::newRow("backslash") << "a\\b";
        QTest::newRow("colon") << "c:game";
        QTest::newRow("escape") << "../escape";
        // In a plain literal like those of the other rows the text would end at the NUL, leaving
        // just "game"; appending a QChar keeps it in the slug.
        QTest::newRow("NUL") << QStringLiteral("game") + QChar(0);
        QTest::newRow("control character") << "game\n";
        QTest::newRow("trailing dot") << "game.";
        QTest::newRow("trailing space") << "game ";
        QTest::newRow("device name") << "aux";
        QTest::newRow("device with extension") << "Com3.game";
        QTest::newRow("forbidden character") << "game?";
        QTest::newRow("short-name alias") << "GAMES~1";
    }
    void game_dir_refuses_unplain_slugs() {
        QFETCH(QString, slug);
        try {
            library::game_dir(slug);
            QFAIL("expected ValueError");
        } catch (const ValueError &e) {
            // The message has to show the slug in its quoted form, so that an empty slug or one
            // with a control character can still be recognised in it.
            QVERIFY2(e.message().contains(json::quoted(slug)), qPrintable(e.message()));
        }
        // The slug is checked before any folder is made, so even the state folder must be missing.
        // That also covers what "../escape" would create, since games/../escape lies inside the
        // state folder.
        QVERIFY(!QFileInfo::exists(state()));
        QVERIFY(!QFileInfo::exists(env->localappdata() + QStringLiteral("/escape")));
    }

    void game_dir_creates_once() {
        // The counterpart of the refused names: a letter outside ASCII, a space and a pair of dots
        // are all fine as long as the dots and the space are not at the end.
        const QString slug = QStringLiteral("ÿ-quest ..x");
        const QString dir = library::game_dir(slug);
        QCOMPARE(dir, state() + QStringLiteral("/games/") + slug);
        QVERIFY(QFileInfo(dir).isDir());
        // A file left in the folder shows that the second call returns the existing folder with
        // its contents and does not make a new one.
        write_all(dir + QStringLiteral("/keep.txt"), "kept");
        QCOMPARE(library::game_dir(slug), dir);
        QCOMPARE(read_all(dir + QStringLiteral("/keep.txt")), QByteArray("kept"));
    }

    // Records as another version of the launcher, or a player with an editor, may have left them.
    void reading_records_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<std::optional<InstallRecord>>("expected");
        // The data function runs before init(), when there is no environment to take a path from.
        // @EXE@ and @GONE@ hold the place until reading_records() knows the real one.
        const QString exe = QStringLiteral("@EXE@");
        QTest::newRow("full record")
            << QByteArray(R"({"g": {"version": "1.2", "exe": "@EXE@", "installedAt": "2026-01-02T03:04:05"}})")
            << std::optional<InstallRecord>(InstallRecord{"1.2", exe, "2026-01-02T03:04:05"});
        // An executable that is named but missing on disk makes the game count as not installed,
        // unlike a null executable in the next row, which still gives a record.
        QTest::newRow("executable gone") << QByteArray(
                                                R"({"g": {"version": "1", "exe": "@GONE@", "installedAt": "x"}})")
                                         << std::optional<InstallRecord>();
        QTest::newRow("null executable") << QByteArray(R"({"g": {"version": "1", "exe": null, "installedAt": "x"}})")
                                         << std::optional<InstallRecord>(InstallRecord{"1", std::nullopt, "x"});
        QTest::newRow("missing executable") << QByteArray(R"({"g": {"version": "1"}})")
                                            << std::optional<InstallRecord>(InstallRecord{"1", std::nullopt, ""});
        // Empty text is kept as empty text, distinct from no executable, and is not looked up on
        // disk. The version and time that are missing here read as empty.
        QTest::newRow("empty executable")
            << QByteArray(R"({"g": {"exe": ""}})") << std::optional<InstallRecord>(InstallRecord{"", QString(), ""});
        // A field of the wrong type is dropped by itself: the numeric version becomes empty while
        // the executable beside it survives.
        QTest::newRow("version not text") << QByteArray(R"({"g": {"version": 2, "exe": "@EXE@"}})")
                                          << std::optional<InstallRecord>(InstallRecord{"", exe, ""});
        QTest::newRow("executable not text") << QByteArray(R"({"g": {"version": "1", "exe": 5}})")
                                             << std::optional<InstallRecord>(InstallRecord{"1", std::nullopt, ""});
        QTest::newRow("non-ASCII") << QByteArray(R"({"g": {"version": "\u00e9", "exe": null, "installedAt": "t"}})")
                                   << std::optional<InstallRecord>(
                                          InstallRecord{QStringLiteral("é"), std::nullopt, "t"});
        // A record without a single field counts as not installed, whereas one field is enough, as
        // the "empty executable" row shows.
        QTest::newRow("empty record") << QByteArray(R"({"g": {}})") << std::optional<InstallRecord>();
        QTest::newRow("null record") << QByteArray(R"({"g": null})") << std::optional<InstallRecord>();
        QTest::newRow("record not an object") << QByteArray(R"({"g": "installed"})") << std::optional<InstallRecord>();
        QTest::newRow("other slug only") << QByteArray(R"({"h": {"version": "1"}})") << std::optional<InstallRecord>();
        QTest::newRow("array file") << QByteArray(R"([{"g": {"version": "1"}}])") << std::optional<InstallRecord>();
        // One closing brace is missing, so the whole file is unreadable although the record itself
        // is complete.
        QTest::newRow("not JSON") << QByteArray(R"({"g": {"version": "1"})") << std::optional<InstallRecord>();
        // The byte FE never occurs in UTF-8, so the file as a whole is rejected, not just the
        // version.
        QTest::newRow("not UTF-8") << QByteArray("{\"g\": {\"version\": \"\xfe\"}}") << std::optional<InstallRecord>();
    }
    void reading_records() {
        QFETCH(QByteArray, file);
        QFETCH(std::optional<InstallRecord>, expected);
        const QString exe = env->root() + QStringLiteral("/Game/game.exe");
        write_all(exe, "MZ");
        // The paths are pasted into the JSON text unescaped, which requires a root without
        // backslashes or quotes. "@GONE@" becomes game.exe.old, a file that is never written.
        file.replace("@EXE@", exe.toUtf8()).replace("@GONE@", (exe + QStringLiteral(".old")).toUtf8());
        write_all(library::detail::library_path(), file);
        // Comparing an absent executable with a text is simply false, so the rows expecting none
        // pass through unchanged.
        if (expected && expected->exe == QLatin1String("@EXE@"))
            expected->exe = exe;
        QCOMPARE(library::get_installed(QStringLiteral("g")), expected);
        QCOMPARE(read_all(library::detail::library_path()), file); // reading never rewrites
    }

    void records_keep_their_place() {
        const QString exe = env->root() + QStringLiteral("/b.exe");
        // The file has to exist, because a record whose executable is missing reads as not
        // installed.
        write_all(exe, "MZ");
        library::set_installed(QStringLiteral("a"), QStringLiteral("1"), std::nullopt);
        library::set_installed(QStringLiteral("b"), QStringLiteral("1"), exe);
        library::set_installed(QStringLiteral("c"), QStringLiteral("1"), std::nullopt);
        // The time is stored in whole seconds, so a pause of more than one second is what
        // guarantees a different text; a shorter one could fall within the same second.
        QTest::qSleep(1100); // so installedAt changes
        library::set_installed(QStringLiteral("b"), QStringLiteral("2"), std::nullopt);

        const Json lib = library_json();
        // Setting b again changes it where it stands. Removing and adding it would give a, c, b.
        QCOMPARE(keys_of(lib), (std::vector<std::string>{"a", "b", "c"}));
        QCOMPARE(keys_of(lib["b"]), (std::vector<std::string>{"version", "exe", "installedAt"}));
        QVERIFY(lib["b"]["version"] == Json("2"));
        // The second call passed no executable, so the path stored by the first must be gone and
        // not carried over.
        QVERIFY(lib["b"]["exe"].is_null());
        QVERIFY(lib["b"]["installedAt"] != lib["a"]["installedAt"]);
        const QString at = json::qstr(lib["b"]["installedAt"].get<std::string>());
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$")).match(at).hasMatch(),
                 qPrintable(at));
        // A text without a zone is read as local time, so a stamp written in UTC would be off by
        // the whole zone offset, far beyond the two seconds allowed.
        const QDateTime when = QDateTime::fromString(at, Qt::ISODate);
        QVERIFY(qAbs(when.secsTo(QDateTime::currentDateTime())) <= 2); // local time, not UTC
    }

    void non_ascii_values_are_escaped_and_read_back() {
        const QString exe = env->root() + QStringLiteral("/Jeux/Été 😀/game.exe");
        write_all(exe, "MZ");
        library::set_installed(QStringLiteral("été"), QStringLiteral("1.0-ß"), exe);
        const QByteArray raw = read_all(library::detail::library_path());
        // C3 is the byte that starts é, É and ß in UTF-8, so its absence shows these letters were
        // written as escapes. The emoji U+1F600 lies beyond 16 bits and takes two: 1F600 - 10000 =
        // F600, whose upper ten bits give D83D and lower ten DE00.
        QVERIFY2(!raw.contains("\xc3") && raw.contains("\\u00e9t\\u00e9") && raw.contains("\\ud83d\\ude00"),
                 raw.constData());
        QVERIFY(!raw.endsWith('\n'));
        const auto record = library::get_installed(QStringLiteral("été"));
        QVERIFY(record);
        QCOMPARE(record->version, QStringLiteral("1.0-ß"));
        QCOMPARE(record->exe, exe);
    }

    void a_file_changed_behind_our_back_is_read_again() {
        // Another launcher, or the player, may rewrite the file between two refreshes; the same size makes
        // only the time stamp tell the versions apart.
        write_all(library::detail::library_path(), R"({"g": {"version": "1.0", "exe": null}})");
        // This first read matters: it leaves the library with a remembered copy, which the outside
        // write that follows must make it give up.
        QCOMPARE(library::get_installed(QStringLiteral("g"))->version, QStringLiteral("1.0"));
        write_all(library::detail::library_path(), R"({"g": {"version": "2.0", "exe": null}})");
        QCOMPARE(library::get_installed(QStringLiteral("g"))->version, QStringLiteral("2.0"));
        // With the file gone, the remembered record for 2.0 must not be returned in its place.
        QFile::remove(library::detail::library_path());
        QCOMPARE(library::get_installed(QStringLiteral("g")), std::nullopt);
    }

    void damaged_file_is_replaced_by_the_next_change() {
        // Valid JSON, but an array where an object is needed. The next change starts from an empty
        // library, so "old" is not carried over into the new file.
        write_all(library::detail::library_path(), R"([{"old": {"version": "1"}}])");
        library::set_installed(QStringLiteral("new"), QStringLiteral("3"), std::nullopt);
        const Json lib = library_json();
        QCOMPARE(keys_of(lib), (std::vector<std::string>{"new"}));
        QCOMPARE(library::get_installed(QStringLiteral("new"))->version, QStringLiteral("3"));
    }

    void remove_installed() {
        // The uneven spacing is deliberate: parsing and writing the file again would alter it, so
        // equal bytes below prove that removing an unknown slug writes nothing.
        const QByteArray file = R"({"a":{"version":"1"},   "b":{"version":"2"}})";
        write_all(library::detail::library_path(), file);
        library::remove_installed(QStringLiteral("zzz"));
        QCOMPARE(read_all(library::detail::library_path()), file); // untouched
        library::remove_installed(QStringLiteral("a"));
        QCOMPARE(keys_of(library_json()), (std::vector<std::string>{"b"}));
        QCOMPARE(library::get_installed(QStringLiteral("a")), std::nullopt);
    }

    // A planted file nested deep enough to overflow a stack reads as damaged, on the UI thread as on any other.
    void deeply_nested_file_is_damaged_data() {
        QTest::addColumn<int>("depth");
        QTest::newRow("10,000 deep") << 10000;
        QTest::newRow("100,000 deep") << 100000;
    }
    void deeply_nested_file_is_damaged() {
        QFETCH(int, depth);
        // The brackets are balanced, so the text is well-formed JSON and its depth alone makes it
        // unreadable. At depth 10000 it holds 20000 brackets inside the outer object.
        write_all(library::detail::library_path(), "{\"g\": " + QByteArray(depth, '[') + QByteArray(depth, ']') + "}");
        QCOMPARE(library::get_installed(QStringLiteral("g")), std::nullopt);
        // A change reads the old file first, so it meets the same nesting and has to get past it
        // as well, replacing the file with a fresh one.
        library::set_installed(QStringLiteral("new"), QStringLiteral("1"), std::nullopt);
        QCOMPARE(keys_of(library_json()), (std::vector<std::string>{"new"}));
    }

    // Our own rewrite can keep the size and, with a coarse clock (a second with MinGW), the time stamp too.
    void every_write_of_ours_is_seen() {
        library::set_installed(QStringLiteral("g"), QStringLiteral("1.0"), std::nullopt);
        // Going through UTF-16 keeps letters outside ASCII intact, which a narrow string would not
        // guarantee on Windows.
        const std::filesystem::path path(library::detail::library_path().toStdU16String());
        const auto stamp = std::filesystem::last_write_time(path);
        // Fills the remembered copy with 1.0, so that the loop can catch a stale answer.
        QCOMPARE(library::get_installed(QStringLiteral("g"))->version, QStringLiteral("1.0"));
        for (const char *version : {"2.0", "3.0"}) {
            library::set_installed(QStringLiteral("g"), QString::fromLatin1(version), std::nullopt);
            // Puts the first time stamp back before reading. The versions are equally long and so
            // are the install times, hence size and stamp both match the remembered copy; the
            // library has to know by itself that it wrote the file.
            std::filesystem::last_write_time(path, stamp);
            QCOMPARE(library::get_installed(QStringLiteral("g"))->version, QString::fromLatin1(version));
        }
    }

    // A refresh of every card asks once per card; the file is read once for all of them.
    void a_refresh_pass_reads_the_file_once() {
        for (int i = 0; i < 3; ++i)
            library::set_installed(QStringLiteral("g%1").arg(i), QStringLiteral("1"), std::nullopt);
        BusyFor opens(0);
        // The slugs run from g0 to g3 and g3 was never recorded, so a quarter of the answers are
        // "not installed". Those too must come from the remembered copy and not cause another
        // read.
        for (int i = 0; i < 200; ++i)
            QCOMPARE(library::get_installed(QStringLiteral("g%1").arg(i % 4)).has_value(), i % 4 != 3);
        // Exactly one: the writes above leave the first question to read the file, and the other
        // 199 need no access at all.
        QCOMPARE(opens.attempts.load(), 1);
    }

    void busy_library_data() {
        QTest::addColumn<int>("busy_times");
        QTest::addColumn<bool>("recorded");
        // Tries 1 to 4 are refused and the fifth succeeds, so the write has to keep trying at
        // least that long.
        QTest::newRow("let go after a few tries") << 4 << true;
        // Far more refusals than the write makes tries, so it has to give up and throw.
        QTest::newRow("held throughout") << 1000000 << false;
    }
    // A write that cannot replace the file is an error, never a silent loss; the old records stay.
    void busy_library() {
        QFETCH(int, busy_times);
        QFETCH(bool, recorded);
        library::set_installed(QStringLiteral("old"), QStringLiteral("1"), std::nullopt);
        const QByteArray before = read_all(library::detail::library_path());
        bool raised = false;
        {
            // The block ends the interference before the checks below, which read the file
            // themselves and must not be refused.
            BusyFor busy(busy_times);
            try {
                library::set_installed(QStringLiteral("new"), QStringLiteral("2"), std::nullopt);
            } catch (const FileError &e) {
                raised = true;
                QVERIFY2(e.message().contains(QLatin1String("library.json")), qPrintable(e.message()));
            }
        }
        QCOMPARE(raised, !recorded);
        QCOMPARE(library::get_installed(QStringLiteral("new")).has_value(), recorded);
        QVERIFY(library::get_installed(QStringLiteral("old")));
        // A failed change must leave the file byte for byte as it was, not cut short or half
        // written.
        if (!recorded)
            QCOMPARE(read_all(library::detail::library_path()), before);
        // Hidden files are listed too, so a temporary file left behind by a successful or a failed
        // write would show up here.
        QCOMPARE(QDir(state()).entryList(QDir::Files | QDir::Hidden), QStringList{"library.json"});
    }

    // Held open for a moment, the file is still there: a reader waits for it rather than report "not installed",
    // and a reader that gave up asks again next time.
    void busy_library_is_not_missing() {
        library::set_installed(QStringLiteral("g"), QStringLiteral("1"), std::nullopt);
        write_all(library::detail::library_path(), R"({"g": {"version": "2"}})"); // not yet read by us
        {
            // Three refusals and then success: the reader has to try again within the one call and
            // return the new version, neither the remembered 1 nor nothing.
            BusyFor busy(3);
            QCOMPARE(library::get_installed(QStringLiteral("g"))->version, QStringLiteral("2"));
        }
        write_all(library::detail::library_path(), R"({"g": {"version": "3"}})");
        {
            BusyFor busy(1000000);
            QCOMPARE(library::get_installed(QStringLiteral("g")), std::nullopt);
        }
        // The file has not changed since the failed read, so had that failure been remembered
        // under the file's time stamp, this call would still answer "not installed".
        QCOMPARE(library::get_installed(QStringLiteral("g"))->version, QStringLiteral("3"));
    }

    // Two installs finishing together must both keep their records.
    void concurrent_changes_are_serialised() {
        // Each writer adds this many records under its own prefix, so the two never touch the same
        // slug and the finished file must hold 2 * 150 = 300.
        constexpr int N = 150;
        auto writer = [](const char *prefix) {
            for (int i = 0; i < N; ++i)
                library::set_installed(QStringLiteral("%1-%2").arg(QLatin1String(prefix)).arg(i), QString::number(i),
                                       std::nullopt);
        };
        std::thread a(writer, "a");
        std::thread b(writer, "b");
        // Once seen, a record never vanishes for a reader: files are replaced whole, never rewritten in place.
        int vanished = 0;
        // The reader only counts, and the check waits until it has been joined, because a failed
        // Qt Test check returns from the function it is in, here the lambda. Joining also makes
        // the plain int readable afterwards.
        std::thread reader([&vanished] {
            bool seen = false;
            for (int i = 0; i < 4 * N; ++i) {
                const bool present = library::get_installed(QStringLiteral("a-0")).has_value();
                // Counts a miss after the first sighting; misses before that are normal, as the
                // writer may not have stored a-0 yet.
                vanished += seen && !present;
                seen = seen || present;
            }
        });
        a.join();
        b.join();
        reader.join();
        QCOMPARE(vanished, 0);
        const Json lib = library_json();
        // Adding a record means reading the file, changing it and writing it back. Were two such
        // rounds to overlap, the later write would drop the other's record and the total would
        // fall short of 300.
        QCOMPARE(int(lib.size()), 2 * N);
        for (int i = 0; i < N; ++i) {
            QVERIFY(lib.contains(QStringLiteral("a-%1").arg(i).toStdString()));
            QVERIFY(lib.contains(QStringLiteral("b-%1").arg(i).toStdString()));
        }
        QCOMPARE(QDir(state()).entryList(QDir::Files | QDir::Hidden), QStringList{"library.json"});
    }
};

// Runs the tests on a QCoreApplication, so no display is needed. The moc file has to be included
// after the class, because a class with Q_OBJECT defined in a .cpp has no header for moc's code to
// include.
QTEST_GUILESS_MAIN(TestLibrary)
#include "tst_library.moc"
