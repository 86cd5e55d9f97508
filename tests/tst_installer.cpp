#include "modules/installer.h"

#include "democommunity.h"
#include "platform/errors.h"
#include "testenv.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <memory>

using namespace thornmere;
using installer::PACK_STATE_FILE;
using testing::read_all;
using testing::write_all;

namespace {

// Sorted by name and including hidden entries, so a comparison with an exact list also catches
// leftovers such as a temporary file. A folder that does not exist gives an empty list, so this
// alone does not prove that the folder is there.
QStringList entries(const QString &dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

// A stand-in program: writes "setup <the folder it was started in>" to `report`.
QString make_program(const QString &path, const QString &report) {
    // The started program inherits this process's environment, which is how it learns where to
    // write; the variable therefore has to be set before the program is started.
    qputenv(testing::DemoCommunity::PLAYLOG_ENV, report.toLocal8Bit());
    write_all(path, testing::DemoCommunity::game_script(QStringLiteral("setup")), testing::FileMode::Executable);
    return path;
}

// Waits for content rather than existence, because the file can appear before its text is written.
// The QFileInfo is built anew on each poll so that no cached size is seen. Gives false after 5
// seconds.
bool wait_for_file(const QString &path) {
    return QTest::qWaitFor([&] { return QFileInfo(path).size() > 0; }, 5000);
}

} // namespace

class TestInstaller : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::TestEnv> env;

private Q_SLOTS:
    // Runs before every data row, not just once per test function. Without the reset, a probe list
    // computed from the previous row's variables would still be in use, pointing into an
    // environment that is gone.
    void init() {
        env = std::make_unique<testing::TestEnv>();
        installer::detail::reset_game_probe_dirs();
    }
    // folders_and_probes makes a folder under the test root current, and Windows refuses to delete
    // a folder that is a process's current one. So the process steps out before the environment is
    // destroyed.
    void cleanup() {
        QDir::setCurrent(QDir::tempPath());
        env.reset();
    }

    // Each variable: "set" (the test folder), "empty" or "unset".
    void folders_and_probes_data() {
        QTest::addColumn<QString>("appdata");
        QTest::addColumn<QString>("local");
        QTest::addColumn<QString>("programs");
        // relative to the test root; "@cwd/" relative to the working folder, "home/" to the profile folder
        QTest::addColumn<QString>("mods");
        // The expected probe folders in search order; a variable that yields no folder is simply
        // absent from the list.
        QTest::addColumn<QStringList>("probes");
        QTest::newRow("all set") << "set"
                                 << "set"
                                 << "set"
                                 << "Roaming/VintagestoryData/Mods"
                                 << QStringList{"Roaming/Vintagestory", "Local/Vintagestory",
                                                "ProgramFiles/Vintagestory"};
        // Only APPDATA has a fallback: when it is unset, both the mods folder and the first probe
        // move below the profile folder. LOCALAPPDATA and ProgramFiles just drop out, as the last
        // two rows show.
        QTest::newRow("appdata unset: home")
            << "unset"
            << "set"
            << "set"
            << "home/AppData/Roaming/VintagestoryData/Mods"
            << QStringList{"home/AppData/Roaming/Vintagestory", "Local/Vintagestory", "ProgramFiles/Vintagestory"};
        // An empty APPDATA counts as set and gives paths relative to the working folder, unlike an
        // unset one. The row needs a platform that can tell the two apart: on Windows, qputenv
        // with an empty value removes the variable.
        if (testing::empty_variables_exist())
            QTest::newRow("appdata empty: working folder")
                << "empty"
                << "set"
                << "unset"
                << "@cwd/VintagestoryData/Mods" << QStringList{"@cwd/Vintagestory", "Local/Vintagestory"};
        // Here empty and unset have the same effect, so these two rows need no check for whether
        // empty variables exist.
        QTest::newRow("local empty, programs unset")
            << "set"
            << "empty"
            << "unset"
            << "Roaming/VintagestoryData/Mods" << QStringList{"Roaming/Vintagestory"};
        QTest::newRow("local unset, programs empty")
            << "set"
            << "unset"
            << "empty"
            << "Roaming/VintagestoryData/Mods" << QStringList{"Roaming/Vintagestory"};
    }
    void folders_and_probes() {
        QFETCH(QString, appdata);
        QFETCH(QString, local);
        QFETCH(QString, programs);
        QFETCH(QString, mods);
        QFETCH(QStringList, probes);
        // Puts one variable into the state named in the row; the folder is used only for "set",
        // since any word other than "unset" and "empty" falls through to it.
        auto apply = [](const char *var, const QString &how, const QString &folder) {
            if (how == QLatin1String("unset"))
                qunsetenv(var);
            else
                qputenv(var, how == QLatin1String("empty") ? QByteArray() : folder.toLocal8Bit());
        };
        apply("APPDATA", appdata, env->appdata());
        apply("LOCALAPPDATA", local, env->localappdata());
        apply("ProgramFiles", programs, env->programfiles());
        // A separate working folder keeps the relative paths of the "@cwd/" row inside the test
        // root, away from the folder the tests were started in.
        const QString cwd = env->root() + QStringLiteral("/cwd");
        QDir().mkpath(cwd);
        QDir::setCurrent(cwd);
        // Turns a table entry into the path the installer should return. "@cwd/Vintagestory" loses
        // five characters and stays relative as "Vintagestory"; "home/AppData" loses four, so its
        // slash remains to join it to the home path; anything else goes below the test root.
        auto expect = [&](const QString &rel) {
            if (rel.startsWith(QLatin1String("@cwd/")))
                return rel.mid(5); // relative, so it lies in the working folder
            // HOME is the profile folder on Linux; on Windows Qt takes it from the account.
            if (rel.startsWith(QLatin1String("home/")))
                return QDir::homePath() + rel.mid(4);
            return env->root() + QLatin1Char('/') + rel;
        };

        QCOMPARE(installer::default_mods_dir(), expect(mods));
        // The data folder is the parent of the mods folder in every row, so the table needs no
        // column for it.
        QCOMPARE(installer::default_data_dir(), QFileInfo(expect(mods)).path());
        QStringList got;
        // Copied into a QStringList so that it can be compared with the expected list, order
        // included.
        for (const QString &dir : installer::detail::game_probe_dirs())
            got << dir;
        QStringList want;
        for (const QString &rel : probes)
            want << expect(rel);
        QCOMPARE(got, want);

        // The game lies in the last probe folder only: found there, also through a relative first folder.
        write_all(want.last() + QStringLiteral("/Vintagestory.exe"), "game");
        QCOMPARE(installer::detect_game_install(), want.last() + QStringLiteral("/Vintagestory.exe"));
    }

    // The probe list is taken from the environment once and then kept, whereas default_mods_dir
    // reads APPDATA on each call. A test that changes a variable after the first probe must
    // therefore call reset_game_probe_dirs to see the effect.
    void probe_folders_are_fixed_at_first_use() {
        const auto first = installer::detail::game_probe_dirs();
        qputenv("LOCALAPPDATA", (env->root() + QStringLiteral("/elsewhere")).toLocal8Bit());
        QCOMPARE(installer::detail::game_probe_dirs(), first);
        // ... while the folders of the data table follow the environment.
        qputenv("APPDATA", (env->root() + QStringLiteral("/moved")).toLocal8Bit());
        QCOMPARE(installer::default_mods_dir(), env->root() + QStringLiteral("/moved/VintagestoryData/Mods"));
    }

    // Only the list of folders is kept, not the search result: each call looks at the disk again.
    // The game appears in ProgramFiles first and is found there, then a copy in Roaming wins
    // because that folder comes earlier in the list.
    void detect_prefers_roaming_and_sees_late_installs() {
        QCOMPARE(installer::detect_game_install(), std::nullopt);
        const QString program_files = env->programfiles() + QStringLiteral("/Vintagestory/Vintagestory.exe");
        write_all(program_files, "game");
        QCOMPARE(installer::detect_game_install(), program_files);
        const QString roaming = env->appdata() + QStringLiteral("/Vintagestory/Vintagestory.exe");
        write_all(roaming, "game");
        QCOMPARE(installer::detect_game_install(), roaming);
    }

    // Rows with an expected text cover what counts as a version; the others must read as absent.
    // Empty text, null, 0, false and an empty array all mean "no version", the same as a file that
    // cannot be parsed.
    void read_pack_version_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<std::optional<QString>>("expected");
        QTest::newRow("text") << QByteArray(R"({"packVersion": "1.4.0"})") << std::optional<QString>("1.4.0");
        QTest::newRow("other members ignored")
            << QByteArray(R"({"a": 1, "packVersion": "2", "b": []})") << std::optional<QString>("2");
        // A number is accepted and handed back as text, so 2 and "2" read alike.
        QTest::newRow("number 2") << QByteArray(R"({"packVersion": 2})") << std::optional<QString>("2");
        QTest::newRow("escaped non-ASCII") << QByteArray(R"({"packVersion": "1.0-\u00e9t\u00e9"})")
                                           << std::optional<QString>(QStringLiteral("1.0-été"));
        QTest::newRow("CR LF") << QByteArray("{\r\n  \"packVersion\": \"3\"\r\n}") << std::optional<QString>("3");
        QTest::newRow("empty object") << QByteArray("{}") << std::optional<QString>();
        QTest::newRow("empty text") << QByteArray(R"({"packVersion": ""})") << std::optional<QString>();
        QTest::newRow("null") << QByteArray(R"({"packVersion": null})") << std::optional<QString>();
        QTest::newRow("zero") << QByteArray(R"({"packVersion": 0})") << std::optional<QString>();
        QTest::newRow("false") << QByteArray(R"({"packVersion": false})") << std::optional<QString>();
        QTest::newRow("empty array value") << QByteArray(R"({"packVersion": []})") << std::optional<QString>();
        QTest::newRow("array at top") << QByteArray(R"([{"packVersion": "1"}])") << std::optional<QString>();
        // The closing brace is missing, so the whole text is rejected even though the version
        // itself could be made out.
        QTest::newRow("not JSON") << QByteArray(R"({"packVersion": "1")") << std::optional<QString>();
        // The byte 0xff cannot occur in valid UTF-8; the file is refused rather than read with a
        // replacement character in the version.
        QTest::newRow("not UTF-8") << QByteArray("{\"packVersion\": \"\xff\"}") << std::optional<QString>();
        QTest::newRow("empty file") << QByteArray() << std::optional<QString>();
    }
    void read_pack_version() {
        QFETCH(QByteArray, content);
        QFETCH(std::optional<QString>, expected);
        write_all(installer::default_mods_dir() + QLatin1Char('/') + QLatin1String(PACK_STATE_FILE), content);
        QCOMPARE(installer::read_installed_pack_version(), expected);
        // The call without an argument must mean the same as passing the default folder.
        QCOMPARE(installer::read_installed_pack_version(installer::default_mods_dir()), expected);
    }

    // Pins the exact bytes: two-space indent, no line break after the closing brace, and non-ASCII
    // characters written as escapes. The emoji U+1F600 lies beyond 16 bits and so becomes the
    // surrogate pair d83d, de00, while the sharp s fits in the single escape 00df.
    void write_pack_version_exact_file() {
        const QString mods = env->root() + QStringLiteral("/data/VintagestoryData/Mods");
        installer::write_installed_pack_version(QStringLiteral("2.0-ß😀"), mods);
        QCOMPARE(read_all(mods + QLatin1Char('/') + QLatin1String(PACK_STATE_FILE)),
                 testing::native_lines("{\n  \"packVersion\": \"2.0-\\u00df\\ud83d\\ude00\"\n}"));
        QCOMPARE(installer::read_installed_pack_version(mods), QStringLiteral("2.0-ß😀"));
        QCOMPARE(entries(mods), QStringList{PACK_STATE_FILE}); // no temporary left beside it

        // A second write replaces the earlier version instead of failing on the existing file.
        installer::write_installed_pack_version(QStringLiteral("2.1"), mods);
        QCOMPARE(installer::read_installed_pack_version(mods), QStringLiteral("2.1"));

        // The default folder, created with its parents.
        installer::write_installed_pack_version(QStringLiteral("7"));
        QCOMPARE(installer::read_installed_pack_version(), QStringLiteral("7"));
    }

    // The rule behind the rows: packVersion moves on only when a sync had no missing mods. An
    // incomplete sync leaves it as it was and notes its own version and failures under
    // lastSyncVersion and lastSyncMissing, so read_installed_pack_version does not report the pack
    // as up to date.
    void pack_sync_record_data() {
        QTest::addColumn<QByteArray>("before"); // empty: no file
        QTest::addColumn<int>("missing");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<std::optional<QString>>("old_reader"); // what read_installed_pack_version gives
        // Compact form for the input of one row; the expected outputs spell the same entry out
        // over several lines, because the writer indents it.
        const QByteArray one_missing =
            R"([{"name": "Ember Hollow Tweaks", "reason": "Mod DB returned status 404 for 'emberhollowtweaks'"}])";
        QTest::newRow("first sync, one mod missing")
            << QByteArray() << 1
            << QByteArray(
                   "{\n  \"lastSyncVersion\": \"2.3.0\",\n  \"lastSyncMissing\": [\n    {\n      \"name\": \"Ember "
                   "Hollow Tweaks\",\n      \"reason\": \"Mod DB returned status 404 for "
                   "'emberhollowtweaks'\"\n    }\n  ]\n}")
            << std::optional<QString>();
        QTest::newRow("update with a mod missing keeps the earlier version")
            << QByteArray("{\n  \"packVersion\": \"2.2.0\"\n}") << 1
            << QByteArray("{\n  \"packVersion\": \"2.2.0\",\n  \"lastSyncVersion\": \"2.3.0\",\n  \"lastSyncMissing\": "
                          "[\n    {\n      \"name\": \"Ember Hollow Tweaks\",\n      \"reason\": \"Mod DB returned "
                          "status 404 for 'emberhollowtweaks'\"\n    }\n  ]\n}")
            << std::optional<QString>("2.2.0");
        // The old value is carried over with its JSON type: the file keeps the number 2, not the
        // text "2", though the reader returns text in both cases.
        QTest::newRow("earlier number kept as a number")
            << QByteArray(R"({"packVersion": 2})") << 1
            << QByteArray("{\n  \"packVersion\": 2,\n  \"lastSyncVersion\": \"2.3.0\",\n  \"lastSyncMissing\": "
                          "[\n    {\n      \"name\": \"Ember Hollow Tweaks\",\n      \"reason\": \"Mod DB returned "
                          "status 404 for 'emberhollowtweaks'\"\n    }\n  ]\n}")
            << std::optional<QString>("2");
        // A complete sync to 2.3.0 raises packVersion from 2.2.0 and removes both lastSync
        // members, so no stale failure list survives.
        QTest::newRow("complete sync after a missing one: the old three lines")
            << QByteArray(
                   "{\n  \"packVersion\": \"2.2.0\",\n  \"lastSyncVersion\": \"2.3.0\",\n  \"lastSyncMissing\": " +
                   one_missing + "\n}")
            << 0 << QByteArray("{\n  \"packVersion\": \"2.3.0\"\n}") << std::optional<QString>("2.3.0");
        // An unreadable earlier file is treated like no file: nothing is carried over, and
        // recording the sync still succeeds.
        QTest::newRow("damaged file before")
            << QByteArray("{\"packVersion\": ") << 1
            << QByteArray(
                   "{\n  \"lastSyncVersion\": \"2.3.0\",\n  \"lastSyncMissing\": [\n    {\n      \"name\": \"Ember "
                   "Hollow Tweaks\",\n      \"reason\": \"Mod DB returned status 404 for "
                   "'emberhollowtweaks'\"\n    }\n  ]\n}")
            << std::optional<QString>();
    }
    void pack_sync_record() {
        QFETCH(QByteArray, before);
        QFETCH(int, missing);
        QFETCH(QByteArray, after);
        QFETCH(std::optional<QString>, old_reader);
        const QString mods = installer::default_mods_dir();
        const QString file = mods + QLatin1Char('/') + QLatin1String(PACK_STATE_FILE);
        if (!before.isEmpty())
            write_all(file, before);
        std::vector<std::pair<QString, QString>> failed;
        // Used as a yes or no; the rows hold only 0 or 1, and at most one failure is recorded.
        if (missing)
            failed.emplace_back(QStringLiteral("Ember Hollow Tweaks"),
                                QStringLiteral("Mod DB returned status 404 for 'emberhollowtweaks'"));
        installer::record_pack_sync(QStringLiteral("2.3.0"), failed, mods);
        QCOMPARE(read_all(file), testing::native_lines(after));
        QCOMPARE(installer::read_installed_pack_version(mods), old_reader);
        const installer::PackState state = installer::read_pack_state(mods);
        QCOMPARE(state.pack_version, old_reader);
        // synced_version describes an incomplete sync only. After a complete one it is absent, and
        // the version is found in pack_version instead.
        QCOMPARE(state.synced_version, missing ? std::optional<QString>("2.3.0") : std::nullopt);
        QCOMPARE(state.missing, failed);
        QCOMPARE(entries(mods), QStringList{PACK_STATE_FILE});
    }

    // The sync record is accepted whole or not at all. In these rows a single bad part, such as a
    // missing reason or an empty list, also discards a valid version beside it, so a reader does
    // not get a version without its list of failures.
    void damaged_sync_record_reads_as_none_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("missing list not a list")
            << QByteArray(R"({"lastSyncVersion": "2.3.0", "lastSyncMissing": {"a": 1}})");
        QTest::newRow("empty list") << QByteArray(R"({"lastSyncVersion": "2.3.0", "lastSyncMissing": []})");
        QTest::newRow("entry without a reason")
            << QByteArray(R"({"lastSyncVersion": "2.3.0", "lastSyncMissing": [{"name": "A"}]})");
        QTest::newRow("name not a text") << QByteArray(
            R"({"lastSyncVersion": "2.3.0", "lastSyncMissing": [{"name": 1, "reason": "r"}]})");
        QTest::newRow("version not a text")
            << QByteArray(R"({"lastSyncVersion": 2, "lastSyncMissing": [{"name": "A", "reason": "r"}]})");
        QTest::newRow("empty version") << QByteArray(
            R"({"lastSyncVersion": "", "lastSyncMissing": [{"name": "A", "reason": "r"}]})");
        QTest::newRow("top level a list") << QByteArray(R"([{"lastSyncVersion": "2.3.0"}])");
    }
    void damaged_sync_record_reads_as_none() {
        QFETCH(QByteArray, content);
        write_all(installer::default_mods_dir() + QLatin1Char('/') + QLatin1String(PACK_STATE_FILE), content);
        // Comparing with a default PackState checks all that its equality covers at once, not only
        // the field the row damaged.
        QCOMPARE(installer::read_pack_state(), installer::PackState{});
    }

    // A plain file stands where the parent folder should be, so the Mods folder cannot be created
    // on any platform. The write has to return normally, since an exception here would fail the
    // test, and the later read finds no version.
    void write_pack_version_never_fails() {
        const QString blocker = env->root() + QStringLiteral("/file");
        write_all(blocker, "x");
        installer::write_installed_pack_version(QStringLiteral("1"), blocker + QStringLiteral("/Mods"));
        QCOMPARE(installer::read_installed_pack_version(blocker + QStringLiteral("/Mods")), std::nullopt);
    }

    // Unlike writing the version, a mods folder that cannot be created is reported to the caller,
    // as a FileError.
    void ensure_mods_dir_creates_or_raises() {
        QCOMPARE(installer::ensure_mods_dir(), installer::default_mods_dir());
        QVERIFY(QFileInfo(installer::default_mods_dir()).isDir());
        QCOMPARE(installer::ensure_mods_dir(), installer::default_mods_dir()); // existing is fine

        const QString blocker = env->root() + QStringLiteral("/file");
        write_all(blocker, "x");
        try {
            installer::ensure_mods_dir(blocker + QStringLiteral("/Mods"));
            QFAIL("expected FileError");
        } catch (const FileError &e) {
            // The message shows paths with the platform's own separators, so the expected part is
            // converted before the search.
            QVERIFY2(e.message().contains(QDir::toNativeSeparators(blocker)), qPrintable(e.message()));
        }
    }

    // With nothing to save, a backup must leave the disk alone: a missing folder is not created,
    // and an empty one is neither renamed nor given a backup beside it.
    void backup_of_missing_or_empty_folder_is_absent() {
        const QString mods = installer::default_mods_dir();
        QCOMPARE(installer::backup_existing_mods(), std::nullopt);
        QVERIFY(!QFileInfo::exists(mods));
        QDir().mkpath(mods);
        QCOMPARE(installer::backup_existing_mods(mods), std::nullopt);
        QCOMPARE(entries(QFileInfo(mods).path()), QStringList{"Mods"});
    }

    void backups_never_clobber_each_other_data() {
        QTest::addColumn<bool>("deep");
        QTest::newRow("plain folder") << false;
        QTest::newRow("folder past 260 characters") << true;
    }
    void backups_never_clobber_each_other() {
        QFETCH(bool, deep);
        // Has to come before any path is taken from env, because the paths asked for below are
        // expected to be the long ones.
        if (deep)
            env->go_deep();
        // The name of the backup is still "Mods...".
        const QString mods = (deep ? env->appdata() : env->root()) + QStringLiteral("/data/MyMods");
        // Guards the deep row itself: if the path were not past 260 characters, the row would pass
        // without testing what its name says.
        QVERIFY(mods.size() > 260 || !deep);
        // The first group is the time stamp; the optional last group is the number that separates
        // backups made within the same second, which this fast loop is likely to produce.
        const QRegularExpression name(QStringLiteral("^Mods\\.backup-(\\d{8}-\\d{6})(-\\d+)?$"));
        QStringList backups;
        for (int i = 1; i <= 3; ++i) {
            write_all(mods + QStringLiteral("/mod%1.zip").arg(i), QByteArray::number(i));
            // The stamp has whole seconds only, so the lower bound is loosened by a second here
            // and its milliseconds are dropped in the check below. At 12:00:05.700 the bound
            // becomes 12:00:04.000, and a stamp of 12:00:05 lies within it.
            const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
            const auto backup = installer::backup_existing_mods(mods);
            QVERIFY(backup);
            QCOMPARE(QFileInfo(*backup).path(), QFileInfo(mods).path());
            const auto match = name.match(QFileInfo(*backup).fileName());
            QVERIFY2(match.hasMatch(), qPrintable(*backup));
            const QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("yyyyMMdd-HHmmss"));
            QVERIFY(stamp >= before.addMSecs(-before.time().msec()) && stamp <= QDateTime::currentDateTime());
            QCOMPARE(entries(*backup), QStringList{QStringLiteral("mod%1.zip").arg(i)});
            // The mods folder exists again and is empty after the backup, which lets the next
            // round fill it with a different file.
            QVERIFY(QFileInfo(mods).isDir());
            QCOMPARE(entries(mods), QStringList());
            backups << *backup;
        }
        backups.removeDuplicates();
        QCOMPARE(backups.size(), 3);
        // Read only after the last backup, so that a later one overwriting or merging into an
        // earlier one would show.
        for (int i = 1; i <= 3; ++i) // each kept its own content
            QCOMPARE(read_all(backups[i - 1] + QStringLiteral("/mod%1.zip").arg(i)), QByteArray::number(i));
    }

    void start_detached_runs_in_own_folder_data() {
        QTest::addColumn<bool>("deep");
        QTest::newRow("plain folder") << false;
        QTest::newRow("folder past 260 characters") << true;
    }
    void start_detached_runs_in_own_folder() {
        QFETCH(bool, deep);
        if (deep)
            env->go_deep();
        const QString report = env->root() + QStringLiteral("/cwd.txt");
        // The space and the non-ASCII letter check that the folder name survives quoting and
        // encoding on its way to the new process.
        const QString folder = (deep ? env->programfiles() : env->root()) + QStringLiteral("/Some Game ü");
        QVERIFY(folder.size() > 260 || !deep);
        QDir().mkpath(folder);
        const QString program = make_program(folder + QStringLiteral("/setup.exe"), report);
        // Where the system cannot start a program in so long a folder, the right outcome is a
        // ProcessStartError that explains the limit. The row then ends here, as there is no report
        // to wait for.
        if (deep && !testing::programs_start_in_long_folders()) {
            try {
                installer::run_installer(program);
                QFAIL("expected ProcessStartError");
            } catch (const ProcessStartError &e) {
                QCOMPARE(e.message(), QStringLiteral("Cannot start %1: its folder's path is longer than the 258 "
                                                     "characters Windows can start a program in")
                                          .arg(QDir::toNativeSeparators(program)));
            }
            return;
        }
        // Returns without waiting for the program, hence the polling for its report.
        installer::run_installer(program);
        QVERIFY(wait_for_file(report));
        // The report holds the folder the program found itself in, so this proves both that it ran
        // and that it was started in its own folder, not in the launcher's. The trim removes a
        // line end after the path.
        QCOMPARE(QString::fromUtf8(read_all(report)).trimmed(), QStringLiteral("setup ") + folder);
    }

    void console_game_gets_a_window_of_its_own() {
        // The launcher has no console; a console game started from it must not run unseen.
        const QString report = env->root() + QStringLiteral("/cwd.txt");
        const QString console = env->root() + QStringLiteral("/console.txt");
        qputenv("THORNMERE_STANDIN_CONSOLE_LOG", console.toLocal8Bit());
        // A failing QVERIFY or QCOMPARE returns from the function early; the guard still removes
        // the variable, so programs started by later tests do not inherit it.
        const auto unset = qScopeGuard([] { qunsetenv("THORNMERE_STANDIN_CONSOLE_LOG"); });
        installer::start_detached_in_own_folder(make_program(env->root() + QStringLiteral("/game/game.exe"), report));
        QVERIFY(wait_for_file(report)); // written after the console's note
        QCOMPARE(read_all(console), QByteArray(testing::consoles_have_windows() ? "window\n" : "none\n"));
    }

    void start_detached_failure_names_file_and_reason_data() {
        QTest::addColumn<QString>("kind");
        // A part of the message to look for, not its full text. "ermission" lacks its first letter
        // so that it matches with either a capital or a small p.
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << "missing"
                                 << "does not exist";
        // The system's own words with the program put in ("Bad EXE format for the program." under Wine, "the
        // program is not a valid Win32 application." on Windows), never Qt's "Process failed to start".
        QTest::newRow("not executable") << "plain" << (testing::files_have_exec_bit() ? "ermission" : "the program");
        QTest::newRow("folder") << "folder"
                                << "folder";
    }
    void start_detached_failure_names_file_and_reason() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        const QString path = env->root() + QStringLiteral("/game.exe");
        // Nothing is created for "missing". The plain file is written without the executable mode
        // that make_program asks for, so it fails for lack of permission where such a bit exists
        // and for its content elsewhere.
        if (kind == QLatin1String("plain"))
            write_all(path, "not a program"); // nor executable
        else if (kind == QLatin1String("folder"))
            QDir().mkpath(path);
        try {
            installer::start_detached_in_own_folder(path);
            QFAIL("expected ProcessStartError");
        } catch (const ProcessStartError &e) {
            // Both parts are required, the path and the reason; on failure the whole message is
            // printed to show which one was absent.
            QVERIFY2(e.message().contains(QDir::toNativeSeparators(path)) && e.message().contains(reason),
                     qPrintable(e.message()));
        }
    }
};

// Creates a QCoreApplication without any GUI, so the tests need no display. The .moc include after
// it is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestInstaller)
#include "tst_installer.moc"
