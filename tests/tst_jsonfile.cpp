/*
 * Checks strict JSON reading, whole-file writing and the file operations beneath them, through
 * real files in a scratch folder. Conditions that would harm the test process itself, such as a
 * file size limit or a kill in mid-write, are met by starting this same program again with
 * `--child`; the parent then judges the child's printed text and what it left on disk. Files held
 * by another program are imitated through a hook that answers "busy" a set number of times. That
 * hook is shared by the whole process, so it is installed for one block at a time and cleared
 * afterwards.
 */
#include "platform/jsonfile.h"

#include "modules/catalog.h"
#include "modules/installer.h"
#include "modules/manifest.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <atomic>
#include <cstring>
#include <functional>

#include <cstdio>

using namespace thornmere;
using json::Json;
using testing::read_all;
using testing::write_all;

namespace {

// Builds `depth` containers around `inner`: nested(2, '[', ']') gives [[0]], and nested(2, '{',
// '}') gives {"a":{"a":0}}. An object level costs six bytes, five to open and one to close, and an
// array level two, so the reservation is exact and 100,000 levels grow without reallocating.
QByteArray nested(int depth, char open, char close, const QByteArray &inner = "0") {
    QByteArray out;
    out.reserve(depth * (open == '{' ? 6 : 2) + inner.size());
    for (int i = 0; i < depth; ++i)
        out += open == '{' ? QByteArray("{\"a\":") : QByteArray(1, open);
    out += inner;
    out += QByteArray(depth, close);
    return out;
}

// Returns the refusal's text, or an empty string when the bytes were accepted, so a caller looking
// for a reason fails on accepted input. Exceptions other than JsonError pass through to the
// caller.
QString error_of(const QByteArray &bytes) {
    try {
        json::parse_strict(bytes, QStringLiteral("the file"));
    } catch (const JsonError &e) {
        return e.message();
    }
    return QString();
}

// Looks in `dir` itself, not in its subfolders. Hidden and system files are asked for explicitly,
// because QDir would otherwise leave them out and a leftover could go unnoticed.
QStringList temporaries_in(const QString &dir) {
    QStringList found;
    for (const QString &name : QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (name.contains(QLatin1String(files::detail::TEMP_INFIX)))
            found << name;
    return found;
}

// Another program holding a file open, for the first `times` attempts at it.
struct BusyFor {
    // The hook captures `this`, so the object must stay alive for as long as the hook is
    // installed. Only one may exist at a time: a second would replace the first one's hook, and
    // whichever is destroyed first clears the hook for both.
    explicit BusyFor(const QString &path, int times) {
        files::detail::set_busy_seam([path, times, this](const QString &p) {
            // Questions about other paths are answered "not busy" and leave the count alone, so
            // `attempts` measures tries at this one path. Both sides are cleaned first, so a
            // doubled slash does not make the same file look different.
            if (QDir::cleanPath(p) != QDir::cleanPath(path))
                return false;
            // The count goes up before it is compared: with `times` at 3, calls 1 to 3 report busy
            // and call 4 is let through, leaving `attempts` at 4.
            return ++attempts <= times;
        });
    }
    ~BusyFor() { files::detail::set_busy_seam({}); }
    std::atomic<int> attempts{0};
};

// The content {"g": {"version": "1.0"}}. It has no "pad" key, unlike what the child writes, which
// is how the tests tell the old file from a new one.
const Json OLD_STATE = Json{{"g", {{"version", "1.0"}}}};

// The child side of the tests that need a process of their own (a file size limit, a kill mid-write).
int child_main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QString mode = QString::fromLocal8Bit(argv[2]);
    const QString path = QString::fromLocal8Bit(argv[3]);
    if (mode == QLatin1String("loop")) {
        // Two contents of different sizes, so a torn write could not pass for either.
        const Json a = Json{{"pad", std::string(300000, 'a')}};
        // Sizes aside, both values carry "pad", so the parent can check for that one key whichever
        // of the two it finds.
        const Json b = Json{{"pad", std::string(200000, 'b')}, {"more", Json::array({1, 2, 3})}};
        for (int i = 0;; ++i) {
            // Even rounds write `b` and odd ones `a`, so the first file to replace the old state
            // is `b`. The loop has no end of its own; the parent kills it.
            json::write_file(path, i % 2 ? a : b);
            // The dot goes out only after write_file has returned, so each one stands for a
            // completed write. Without the flush it would sit in the buffer of a piped stdout and
            // the parent would wait for nothing.
            std::fputc('.', stdout);
            std::fflush(stdout);
        }
    }
    const QByteArray big(200000, 'x');
    try {
        if (mode == QLatin1String("fill-setup")) {
            // Inside a small file system of its own: the old file first, then a write that cannot fit.
            json::write_file(path, OLD_STATE);
            json::write_file(path, Json{{"pad", big.toStdString()}});
        } else {
            // The limit holds for the whole process, which is why it is set in a child. The
            // 200,000 bytes of the state write and the 8,000 bytes of the part file both exceed
            // 4096.
            testing::limit_file_size(4096);
            if (mode == QLatin1String("state")) {
                json::write_file(path, Json{{"pad", big.toStdString()}});
            } else { // a part file, written piece by piece the way the downloads do
                QFile part(path);
                if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate))
                    throw FileError(files::write_error_text(part));
                // Eight pieces of 1,000 bytes: four fit under the limit and the fifth crosses it
                // at byte 4,096, so some data can get through before the failure.
                for (int i = 0; i < 8; ++i)
                    files::write_all(part, QByteArrayView(big).first(1000));
                // QFile may still hold the pieces in its own buffer, in which case the limit is
                // first met here. The flush has to stay inside the try for that error to be
                // reported.
                files::flush(part);
            }
        }
        // Printed in place of a reason when nothing failed. The exit code is 0 either way, so the
        // parent's search for the system's error text is what catches an unexpected success.
        std::printf("written\n");
    } catch (const Error &e) {
        std::printf("%s\n", e.message().toUtf8().constData());
    }
    // The small file system is mounted in a private namespace the parent cannot see into, so the
    // child inspects it and reports. The output is three lines: the error message, the kept JSON
    // or "absent", and the number of temporaries.
    if (mode == QLatin1String("fill-setup")) {
        const auto kept = json::read_file_or_absent(path);
        std::printf("%s\n%d\n", kept ? kept->dump().c_str() : "absent",
                    int(temporaries_in(QFileInfo(path).path()).size()));
    }
    return 0;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot ending in `_data` supplies the rows for the
// one it is named after. A new environment is made before each test function or row and dropped
// after it, so no files carry over.
class TestJsonFile : public QObject {
    Q_OBJECT

    std::unique_ptr<testing::TestEnv> env;
    // Usable only between init() and cleanup(), while `env` holds an environment.
    QString dir() const { return env->root(); }
    QString state_file() const { return env->root() + QStringLiteral("/library.json"); }

private Q_SLOTS:
    void init() { env = std::make_unique<testing::TestEnv>(); }
    void cleanup() {
        // Cleared before the environment is torn down, so that a hook left behind cannot report
        // its files as busy.
        files::detail::set_busy_seam({});
        env.reset();
    }

    // Apart from the limits, the reader builds what nlohmann's own parser builds, key order included.
    void reads_as_nlohmann_does_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("scalars") << QByteArray(R"([null, true, false, 0, -1, 18446744073709551615, 1.5, -2e-3, "s"])");
        QTest::newRow("nested") << QByteArray(R"({"b": {"z": [1, [2, {"y": []}]], "a": {}}, "a": [{}, [], ""]})");
        // Expected result: {"k":[3],"j":2}. The second "k" replaces the value but does not move
        // the key behind "j".
        QTest::newRow("duplicate key keeps its place, takes the last value")
            << QByteArray(R"({"k": 1, "j": 2, "k": [3]})");
        QTest::newRow("escapes and non-ASCII")
            << QByteArray("{\"\\u00e9t\\u00e9\": \"\\ud83d\\ude00 \\n\\\"\", \"\xc3\xa9\": \"\xc3\x9f\"}");
        QTest::newRow("a lone value") << QByteArray(" \r\n 42 \t");
    }
    void reads_as_nlohmann_does() {
        QFETCH(QByteArray, text);
        const Json ours = json::parse_strict(text, "f");
        const Json theirs = Json::parse(text.toStdString());
        // The dumped text is compared, not the values, because text also shows key order and tells
        // 1 from 1.0, which nlohmann's own comparison treats as equal.
        QCOMPARE(QByteArray::fromStdString(ours.dump()), QByteArray::fromStdString(theirs.dump()));
    }

    void refused_input_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        QTest::newRow("arrays 10,000 deep") << nested(10000, '[', ']') << "nested too deeply";
        QTest::newRow("arrays 100,000 deep") << nested(100000, '[', ']') << "nested too deeply";
        QTest::newRow("objects 10,000 deep") << nested(10000, '{', '}') << "nested too deeply";
        QTest::newRow("objects 100,000 deep") << nested(100000, '{', '}') << "nested too deeply";
        // Sits exactly one past the limit; nesting_up_to_the_limit_is_read covers the other side,
        // so together they pin the boundary.
        QTest::newRow("one level too deep") << nested(json::MAX_DEPTH + 1, '[', ']') << "nested too deeply";
        // Broken in two ways. The depth must be the reported reason, which means the reader gives
        // up on the way down and does not first look for the missing brackets.
        QTest::newRow("deep and unterminated") << QByteArray(100000, '[') << "nested too deeply";
        // The explicit length of 11 is needed, since a QByteArray made from a plain C string would
        // stop at the NUL and hold only [1]. Offsets count from zero: the three bytes of [1] put
        // the NUL at 3.
        QTest::newRow("NUL then garbage") << QByteArray("[1]\0garbage", 11) << "NUL byte at offset 3";
        // The valid text {"g": {}} takes nine bytes, offsets 0 to 8, so the first padding byte is
        // at 9. The padding must be refused even though complete JSON comes before it.
        QTest::newRow("padded with NULs after a crash")
            << QByteArray("{\"g\": {}}") + QByteArray(4096, '\0') << "NUL byte at offset 9";
        QTest::newRow("only NULs") << QByteArray(16, '\0') << "NUL byte at offset 0";
        QTest::newRow("NUL inside a string") << QByteArray("[\"a\0b\"]", 7) << "NUL byte at offset 3";
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF{}") << "byte-order mark";
        QTest::newRow("trailing garbage") << QByteArray("[1] x") << "not valid JSON";
    }
    void refused_input() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        const QString message = error_of(bytes);
        // The prefix is the name error_of hands to the parser, so this also checks that a refusal
        // says which input it is about. Accepted input gives an empty message and fails here.
        QVERIFY2(message.startsWith(QLatin1String("the file ")) && message.contains(reason), qPrintable(message));
    }

    void nesting_up_to_the_limit_is_read() {
        for (const char open : {'[', '{'}) {
            const Json value = json::parse_strict(nested(json::MAX_DEPTH, open, open == '[' ? ']' : '}'), "f");
            int depth = 0;
            // Follows the first child of each level until it meets the innermost 0, which is not
            // structured. No container built by nested() with its default `inner` is empty, so
            // begin() can be dereferenced each time.
            for (const Json *v = &value; v->is_structured(); v = &*v->begin())
                ++depth;
            QCOMPARE(depth, json::MAX_DEPTH);
            // Turning a value into text has to cope with the full permitted depth too, not just
            // parsing it.
            QVERIFY(!json::to_text(value).isEmpty());
        }
    }

    // A worker thread's stack is the smallest any reader runs on (1 MiB on Windows); give it less.
    void deep_input_on_a_small_stack() {
        write_all(state_file(), nested(100000, '{', '}'));
        QString message;
        bool absent = false;
        // Results are stored in locals and checked on the main thread after the wait, since a
        // QVERIFY inside the lambda would return only from the lambda. The worker takes both
        // routes, bytes in memory and a file on disk.
        std::unique_ptr<QThread> thread(QThread::create([&] {
            message = error_of(nested(100000, '[', ']'));
            // The file exists but is nested too deeply, and read_file_or_absent is expected to
            // report it as absent instead of throwing.
            absent = !json::read_file_or_absent(state_file()).has_value();
        }));
        // Must be set before start() to have any effect. Spread over 100,000 levels, 256 KiB is
        // under three bytes each, so a reader that recursed through the whole input would
        // overflow.
        thread->setStackSize(256 * 1024);
        thread->start();
        QVERIFY(thread->wait(60000));
        QVERIFY2(message.contains(QLatin1String("nested too deeply")), qPrintable(message));
        QVERIFY(absent);
    }

    void numbers_as_text_data() {
        QTest::addColumn<QByteArray>("literal");
        QTest::addColumn<QString>("text");
        // Integers outside the 64-bit range must keep their digits; read as a double, this one
        // would come out as 1e+20. The later rows sit on the edges: 18446744073709551615 is the
        // last value that fits unsigned and -9223372036854775808 the last that fits signed.
        QTest::newRow("past 64 bits") << QByteArray("100000000000000000000") << "100000000000000000000";
        QTest::newRow("one past 2^64") << QByteArray("18446744073709551616") << "18446744073709551616";
        QTest::newRow("negative past 64 bits") << QByteArray("-9223372036854775809") << "-9223372036854775809";
        QTest::newRow("long version number") << QByteArray("20240101120000123456789") << "20240101120000123456789";
        QTest::newRow("largest unsigned") << QByteArray("18446744073709551615") << "18446744073709551615";
        QTest::newRow("smallest signed") << QByteArray("-9223372036854775808") << "-9223372036854775808";
        // A literal with an exponent or a fraction is still a floating-point number and is not
        // kept as written: 1.10 loses its final zero, while 2.0 keeps one and so does not turn
        // into the integer 2.
        QTest::newRow("exponent stays a float") << QByteArray("1e20") << "1e+20";
        QTest::newRow("fraction in shortest form") << QByteArray("1.10") << "1.1";
        QTest::newRow("whole float") << QByteArray("2.0") << "2.0";
    }
    void numbers_as_text() {
        QFETCH(QByteArray, literal);
        QFETCH(QString, text);
        // The literal is placed both as an object member and as an array element, so its digits
        // must survive in either position.
        const Json row =
            json::parse_strict("{\"version\": " + literal + ", \"packVersion\": [" + literal + "]}", "row");
        QCOMPARE(json::to_text(row["version"]), text);
        QCOMPARE(json::to_text(row["packVersion"][0]), text);
        QVERIFY(json::is_present(row, "version"));
    }

    // The readers that show a version: a catalog row, the pack manifest and the pack-state file.
    void versions_past_64_bits_keep_their_digits() {
        // Has 24 digits, while the largest unsigned 64-bit value has 20, so a reader going through
        // a built-in integer or a double could not return it unchanged.
        const QByteArray big = "123456789012345678901234";
        const auto game = catalog::detail::row_to_game(json::parse_strict(
            R"({"slug": "g", "title": "G", "download_url": "https:\/\/d", "version": )" + big + "}", "row"));
        QVERIFY(game);
        QCOMPARE(game->version, QString::fromLatin1(big));

        const QString manifest = dir() + QStringLiteral("/modpack.json");
        write_all(manifest,
                  R"({"packName": "P", "gameVersion": "1", "mods": [{"name": "m", "modid": "m"}], "packVersion": )" +
                      big + "}");
        QCOMPARE(manifest::Manifest::load(manifest).pack_version, QString::fromLatin1(big));

        write_all(dir() + QStringLiteral("/Mods/.emberhollow-pack.json"), "{\"packVersion\": -" + big + "}");
        QCOMPARE(installer::read_installed_pack_version(dir() + QStringLiteral("/Mods")),
                 QStringLiteral("-") + QString::fromLatin1(big));
    }

    void writer_format() {
        const Json value = Json{{"b", Json::array({1, "é😀"})}, {"a", Json::object()}, {"c", nullptr}};
        const QByteArray expected = testing::native_lines(
            "{\n  \"b\": [\n    1,\n    \"\\u00e9\\ud83d\\ude00\"\n  ],\n  \"a\": {},\n  \"c\": null\n}");
        QCOMPARE(json::dump(value), expected);
        json::write_file(state_file(), value);
        QCOMPARE(read_all(state_file()), expected);
        QCOMPARE(temporaries_in(dir()), QStringList());
    }

    // A killed writer leaves its temporary behind; the next write of that same file clears it, and no other.
    void stale_temporaries_are_removed() {
        // What counts as this file's temporary: its full name, then ".tmp-", then exactly eight
        // lowercase hex digits and nothing more.
        const QStringList ours = {"library.json.tmp-0123abcd", "library.json.tmp-ffffffff"};
        // Near misses that must survive: seven digits, a further extension, another file's
        // temporary, a longer name that merely ends the same way, and no digits at all.
        QStringList others = {"library.json.tmp-0123abc", "library.json.tmp-0123abcd.zip",
                              "catalog-cache.json.tmp-0123abcd", "xlibrary.json.tmp-0123abcd", "library.json.tmp-"};
        if (!testing::names_ignore_case())
            others << "library.json.tmp-0123ABCD"; // one file with ours where names ignore case
        for (const QString &name : ours + others)
            write_all(dir() + QLatin1Char('/') + name, "{\"half");
        json::write_file(state_file(), OLD_STATE);
        QStringList expected = others;
        // Both lists are sorted by the same rule before comparing, because the directory listing
        // comes in an order of its own.
        expected.sort();
        QStringList left = temporaries_in(dir());
        left.sort();
        // Also shows that the write removed the temporary it made for itself, since nothing beyond
        // `others` may remain.
        QCOMPARE(left, expected);
        QVERIFY(json::read_file(state_file()) == OLD_STATE);
    }

    void write_failures_keep_the_old_file_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("reason");
        // The expected text is taken from strerror at run time, so it matches the wording of the
        // system the test runs on.
        QTest::newRow("file size limit") << "state" << QString::fromLocal8Bit(std::strerror(EFBIG));
        QTest::newRow("full file system") << "fill" << QString::fromLocal8Bit(std::strerror(ENOSPC));
    }
    void write_failures_keep_the_old_file() {
        if (!testing::unix_processes())
            QSKIP("needs a child process with a file size limit");
        QFETCH(QString, mode);
        QFETCH(QString, reason);
        const QString self = QCoreApplication::applicationFilePath();
        QProcess child;
        if (mode == QLatin1String("fill")) {
            // A file system of its own, 64 KiB small, in a private mount namespace.
            const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
            if (unshare.isEmpty())
                QSKIP("no unshare to make a small file system");
            // With `sh -c`, the arguments after the script become $0 and $1, here this program and
            // the folder to mount over. Exit code 77 marks a failed mount, and `exec` lets the
            // program's own exit status reach the parent in place of the shell's.
            const QString script = QStringLiteral("mount -t tmpfs -o size=64k tmpfs \"$1\" 2>/dev/null || exit 77; "
                                                  "exec \"$0\" --child fill-setup \"$1/library.json\"");
            child.start(unshare,
                        {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"), script, self, dir()});
            QVERIFY(child.waitForFinished(60000));
            // Skipped only when the small file system could not be made: no user namespaces, or no mount.
            const QByteArray errors = child.readAllStandardError();
            if (child.exitStatus() == QProcess::NormalExit && (child.exitCode() == 77 || errors.startsWith("unshare:")))
                QSKIP(qPrintable(QStringLiteral("cannot make a small file system here: ") +
                                 QString::fromLocal8Bit(errors)));
            QCOMPARE(child.exitStatus(), QProcess::NormalExit);
            // Splits the three-line report of the child. The count is checked before indexing, so
            // a child that died early fails with its error output shown.
            const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
            QVERIFY2(lines.size() >= 3, errors.constData());
            const QString message = QString::fromUtf8(lines[0]);
            QVERIFY2(message.contains(reason) && message.contains(QLatin1String("library.json")), qPrintable(message));
            // If the child printed "absent", the strict parser throws on it, so a lost old file
            // cannot pass.
            QVERIFY2(json::parse_strict(lines[1], "old") == OLD_STATE, lines[1].constData());
            QCOMPARE(lines[2], QByteArray("0")); // no temporary left behind
            return;
        }
        // Written by the parent, to which the child's size limit does not apply. The bytes are
        // kept so that the later comparison shows the file untouched, not merely equal in meaning.
        json::write_file(state_file(), OLD_STATE);
        const QByteArray before = read_all(state_file());
        child.start(self, {QStringLiteral("--child"), mode, state_file()});
        QVERIFY(child.waitForFinished(60000));
        const QString message = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
        QVERIFY2(message.contains(reason) && !message.contains(QLatin1String("Unknown error")), qPrintable(message));
        QVERIFY2(message.contains(QDir::toNativeSeparators(state_file())), qPrintable(message));
        QCOMPARE(read_all(state_file()), before);
        QCOMPARE(temporaries_in(dir()), QStringList());
    }

    // The download part files: the system's reason, never "Unknown error", whether or not part of the
    // data got through before the failure.
    void part_file_write_errors_data() {
        QTest::addColumn<QString>("mode");
        QTest::newRow("partly written, then the size limit") << "part";
        QTest::newRow("full device") << "device";
    }
    void part_file_write_errors() {
        if (!testing::unix_processes())
            QSKIP("needs a file size limit and /dev/full");
        QFETCH(QString, mode);
        QString message;
        if (mode == QLatin1String("device")) {
            QFile full(QStringLiteral("/dev/full"));
            if (!full.open(QIODevice::WriteOnly))
                QSKIP("no /dev/full");
            try {
                // Buffering decides which of these three calls meets the full device, so they
                // share one try block and the first to throw supplies the message. If none did,
                // `message` would stay empty and the check below would fail.
                files::write_all(full, QByteArray(300 * 1024, 'x'));
                files::write_all(full, QByteArray(10, 'x'));
                files::flush(full);
            } catch (const FileError &e) {
                message = e.message();
            }
            QVERIFY2(message.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))), qPrintable(message));
        } else {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--child"), mode, state_file() + ".part"});
            QVERIFY(child.waitForFinished(60000));
            message = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
            QVERIFY2(message.contains(QString::fromLocal8Bit(std::strerror(EFBIG))), qPrintable(message));
        }
        QVERIFY2(message.startsWith(QLatin1String("Cannot write ")) &&
                     !message.contains(QLatin1String("Unknown error")),
                 qPrintable(message));
    }

    // A writer killed at any moment leaves the old or the new file, whole, never a torn one.
    void killed_writer_leaves_a_whole_file() {
        if (!testing::unix_processes())
            QSKIP("kills a child process");
        json::write_file(state_file(), OLD_STATE);
        int leftovers = 0;
        for (int round = 0; round < 20; ++round) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--child"), QStringLiteral("loop"), state_file()});
            QVERIFY(child.waitForStarted(10000));
            // Killed after one to three whole writes, somewhere inside the next one.
            qsizetype dots = 0;
            // Rounds wait for one, two or three dots in turn. One read may bring several dots, so
            // the child can be further along than asked, and a wait that times out ends the loop.
            while (dots < 1 + round % 3 && child.waitForReadyRead(30000))
                dots += child.readAllStandardOutput().count('.');
            // At least one whole write has to be confirmed, or the file might still hold the old
            // state without "pad" and the check below would fail for the wrong reason.
            QVERIFY(dots > 0);
            child.kill();
            QVERIFY(child.waitForFinished(10000));
            // A torn file would make the strict reader throw. The "pad" key then shows that the
            // content came from the child.
            const Json value = json::read_file(state_file());
            QVERIFY(value.is_object() && value.contains("pad"));
            // Completed writes clear earlier temporaries, so leftovers from one round are not
            // counted again in the next. The sum depends on timing and is only reported, not
            // checked.
            leftovers += int(temporaries_in(dir()).size());
        }
        json::write_file(state_file(), OLD_STATE);
        QCOMPARE(temporaries_in(dir()), QStringList());
        qInfo("temporaries left by 20 kills: %d", leftovers);
    }

    void busy_target_is_waited_for_data() {
        QTest::addColumn<int>("busy_times");
        QTest::addColumn<bool>("written");
        QTest::newRow("let go after three tries") << 3 << true;
        // A number far above the retry bound checked below, so the file stays busy until the
        // writer gives up.
        QTest::newRow("held throughout") << 1000000 << false;
    }
    void busy_target_is_waited_for() {
        QFETCH(int, busy_times);
        QFETCH(bool, written);
        json::write_file(state_file(), OLD_STATE);
        const Json next = Json{{"g", {{"version", "2.0"}}}};
        QString message;
        int attempts = 0;
        {
            BusyFor busy(state_file(), busy_times);
            try {
                json::write_file(state_file(), next);
            } catch (const FileError &e) {
                message = e.message();
            }
            // Copied out because `busy` ends with this block. The file is read back only after
            // that, as reading asks the same hook and would itself be told the file is in use.
            attempts = busy.attempts.load();
        }
        QCOMPARE(message.isEmpty(), written);
        QVERIFY(json::read_file(state_file()) == (written ? next : OLD_STATE));
        if (written) {
            // With 3 busy answers the fourth try succeeds, and the exact count also shows that the
            // hook is not asked again after success.
            QCOMPARE(attempts, busy_times + 1);
        } else {
            QVERIFY2(message.contains(QDir::toNativeSeparators(state_file())) &&
                         message.contains(QLatin1String("in use")),
                     qPrintable(message));
            QVERIFY(attempts > 1 && attempts < 100); // retried, within bounds
        }
        // Holds for the abandoned write as well: giving up on a busy target must also remove the
        // temporary.
        QCOMPARE(temporaries_in(dir()), QStringList());
    }

    // A file held open for a moment is there all the same: its reader waits instead of finding it missing.
    void busy_file_is_read_once_let_go() {
        json::write_file(state_file(), OLD_STATE);
        {
            BusyFor busy(state_file(), 3);
            // Treating a busy file as missing would give an empty optional here. Three refusals
            // and one success make the four attempts checked next.
            QVERIFY(json::read_file_or_absent(state_file()) == std::optional<Json>(OLD_STATE));
            QCOMPARE(busy.attempts.load(), 4);
        }
        // Declared after the first block has closed, because the earlier object's destructor
        // clears the hook and would otherwise switch this one off.
        BusyFor busy(state_file(), 1000000);
        try {
            json::read_file(state_file());
            QFAIL("expected FileError");
        } catch (const FileError &e) {
            QVERIFY2(e.message().contains(QLatin1String("in use")), qPrintable(e.message()));
        }
    }

    void replace_and_remove_wait_for_a_busy_file() {
        const QString part = state_file() + QStringLiteral(".part");
        write_all(part, "new");
        write_all(state_file(), "old");
        {
            BusyFor busy(state_file(), 2);
            // These file functions return a reason on failure and nothing on success, so
            // std::nullopt is the good result throughout this test and the next.
            QCOMPARE(files::replace_file(part, state_file()), std::nullopt);
        }
        QCOMPARE(read_all(state_file()), QByteArray("new"));
        QVERIFY(!QFileInfo::exists(part));
        {
            BusyFor busy(state_file(), 1000000);
            QVERIFY(files::remove_file(state_file()).has_value());
            QVERIFY(QFileInfo::exists(state_file()));
        }
        {
            BusyFor busy(state_file(), 2);
            QCOMPARE(files::remove_file(state_file()), std::nullopt);
        }
        QVERIFY(!QFileInfo::exists(state_file()));
        QCOMPARE(files::remove_file(state_file()), std::nullopt); // already gone
        // `part` was used up by the replacement above. A missing source is an error with a reason,
        // whereas removing a file that is already gone counts as done.
        const auto missing = files::replace_file(part, state_file());
        QVERIFY(missing && !missing->isEmpty());
    }

    // A folder goes, or moves, once another program lets go of it or of a file in it; what stays held stays.
    void folders_wait_for_a_busy_entry() {
        const QString game = dir() + QStringLiteral("/game");
        const QString aside = dir() + QStringLiteral("/aside");
        // Both paths are given as they will be after the rename to `aside`, so they name nothing
        // until that rename has succeeded.
        const QString held = aside + QStringLiteral("/data/held.bin");
        const QString read_only = aside + QStringLiteral("/read-only.bin");
        write_all(game + QStringLiteral("/data/held.bin"), "x");
        write_all(game + QStringLiteral("/read-only.bin"), "y");
        // Write protection must not stop the removal below; on Windows a read-only file cannot be
        // deleted until that attribute is cleared.
        QVERIFY(QFile::setPermissions(game + QStringLiteral("/read-only.bin"), QFile::ReadOwner | QFile::ReadUser));
        {
            BusyFor busy(game, 2);
            QCOMPARE(files::rename_folder(game, aside), std::nullopt);
            QCOMPARE(busy.attempts.load(), 3);
        }
        QVERIFY(QFileInfo(held).isFile() && !QFileInfo::exists(game));
        {
            BusyFor busy(aside, 1000000);
            const auto reason = files::rename_folder(aside, game);
            QVERIFY(reason && reason->contains(QLatin1String("in use")));
        }
        // Refused because the folder still has contents, which must be left where they are.
        QVERIFY(files::remove_empty_folder(aside).has_value());
        QVERIFY(QFileInfo(held).isFile());
        {
            BusyFor busy(held, 1000000);
            const auto reason = files::remove_tree(aside);
            QVERIFY(reason && reason->contains(QLatin1String("in use")));
            // Removal of a tree is not all or nothing: the held file stays, the rest is still
            // deleted, and the reason is returned. A later call can finish the job, as the next
            // block does.
            QVERIFY(QFileInfo(held).isFile() && !QFileInfo::exists(read_only));
        }
        {
            BusyFor busy(held, 2);
            QCOMPARE(files::remove_tree(aside), std::nullopt);
        }
        QVERIFY(!QFileInfo::exists(aside));
        // Removing something that no longer exists succeeds, for a tree and for an empty folder
        // alike.
        QCOMPARE(files::remove_tree(aside), std::nullopt);
        QCOMPARE(files::remove_empty_folder(aside), std::nullopt);
    }
};

// The same program serves as the child process of the tests above.
int main(int argc, char **argv) {
    // Decided before Qt Test sees the arguments, which it would try to read as its own options.
    // The count of four covers the mode and path that child_main reads without checking, and
    // returning here leaves child_main to create the one QCoreApplication a process may have.
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0)
        return child_main(argc, argv);
    QCoreApplication app(argc, argv);
    TestJsonFile test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_jsonfile.moc"
