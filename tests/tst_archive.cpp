/*
 * Tests how archive::extract_zip unpacks: where member paths land, what reaches the disk, and how
 * cancelling, several workers and broken archives end. The CRC, worker count and size text
 * functions are tested directly. A typical test builds an archive at zip_path with make_zip,
 * sometimes alters its bytes, unpacks it into dest, and then compares the folder's tree or the
 * error's text. A slot ending in _data supplies the rows for the slot it is named after, and init
 * gives each row fresh folders.
 */
#include "platform/archive.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "testenv.h"
#include "zipfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include <zip.h>

#include <limits>
#include <map>
#include <memory>
#include <thread>

using namespace thornmere;
using testing::make_zip;
using testing::read_all;
using testing::tree;
using testing::write_all;
using testing::ZipMember;

namespace {

// Lowest byte first, as ZIP stores numbers: 1000 is written as E8 03 00 00. The four bytes must
// already exist.
void put_le32(QByteArray &bytes, qsizetype at, quint32 value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = char((value >> (8 * i)) & 0xff);
}

// Rewrites the uncompressed size that the local header and the central directory give for every member,
// as a lying archive would; the data stays as it is.
void declare_sizes(const QString &path, quint32 size) {
    QByteArray bytes = read_all(path);
    // Headers are found by their signature anywhere in the file, so the members' data must not
    // contain it. The uncompressed size lies 22 bytes into a local header and 24 bytes into a
    // central one.
    for (qsizetype at = 0; (at = bytes.indexOf(QByteArray("PK\x03\x04", 4), at)) >= 0; at += 4)
        put_le32(bytes, at + 22, size);
    for (qsizetype at = 0; (at = bytes.indexOf(QByteArray("PK\x01\x02", 4), at)) >= 0; at += 4)
        put_le32(bytes, at + 24, size);
    write_all(path, bytes);
}

// Changes one byte inside the first stored run of `fill` bytes, past `offset`: a CRC that no longer matches.
void damage_stored(const QString &path, char fill, qsizetype offset) {
    QByteArray bytes = read_all(path);
    // Works on stored members only, since a deflated run would not appear in the file as 64 equal
    // bytes. If several members hold the same fill, the first is hit.
    const qsizetype at = bytes.indexOf(QByteArray(64, fill));
    // A failure here returns from this helper, not from the test that called it, but the test is
    // still marked as failed.
    QVERIFY(at > 0);
    // Flips one bit, so 'A' becomes 'a'; the sizes and headers stay right and only the checksum
    // can tell. The offset has to lie inside the run.
    bytes[at + offset] = char(fill ^ 0x20);
    write_all(path, bytes);
}

} // namespace

class TestArchive : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp;
    // Lies two folders below the temporary one, so a member that climbs a level or two still lands
    // where tree(tmp->path()) shows it.
    QString dest;
    QString zip_path;

private Q_SLOTS:
    void init() {
        // Assigning the new folder deletes the one from the previous row together with its
        // contents.
        tmp = std::make_unique<QTemporaryDir>();
        dest = tmp->path() + QStringLiteral("/outer/game");
        QDir().mkpath(dest);
        zip_path = tmp->path() + QStringLiteral("/game.zip");
    }

    void confine_member_path_data() {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "bin/game.exe"
                               << "bin/game.exe";
        QTest::newRow("parent parts") << "../../etc/passwd"
                                      << "etc/passwd";
        // Parent parts are dropped, not resolved: resolving would give b or a path outside, while
        // the expected a/b keeps the folder named before them.
        QTest::newRow("parent inside") << "a/../../b"
                                       << "a/b";
        QTest::newRow("absolute") << "/etc/cron.d/job"
                                  << "etc/cron.d/job";
        QTest::newRow("drive") << "C:/Windows/System32/evil.dll"
                               << "Windows/System32/evil.dll";
        // A drive letter without a slash means the current folder of that drive on Windows, so the
        // prefix has to go here as well.
        QTest::newRow("drive relative") << "c:evil.exe"
                                        << "evil.exe";
        QTest::newRow("drive with backslashes") << "D:\\Games\\x.exe"
                                                << "Games/x.exe";
        // The server and share names go together with the leading slashes, as both belong to the
        // root of such a path.
        QTest::newRow("share") << "\\\\server\\share\\dir\\f.txt"
                               << "dir/f.txt";
        QTest::newRow("share with slashes") << "//server/share/f.txt"
                                            << "f.txt";
        QTest::newRow("backslash parents") << "..\\..\\up.txt"
                                           << "up.txt";
        QTest::newRow("dots and empties") << "./a//./b/"
                                          << "a/b";
        // Starts with two letters so that the text is not taken for a drive; each forbidden
        // character turns into one underscore.
        QTest::newRow("forbidden characters") << "ab<c>d|e\"f?g*h:i.txt"
                                              << "ab_c_d_e_f_g_h_i.txt";
        // A drive counts only at the very start. Further in, the colon is just a forbidden
        // character.
        QTest::newRow("colon later") << "dir/C:/x"
                                     << "dir/C_/x";
        // Windows drops dots and spaces at the end of a name, so two different spellings could
        // otherwise mean one file.
        QTest::newRow("trailing dots and spaces") << "dir. . /file.txt. "
                                                  << "dir/file.txt";
        // Trimming leaves nothing of such a part, so the part disappears.
        QTest::newRow("dots only parts") << ".../... /x"
                                         << "x";
        QTest::newRow("leading dot kept") << ".config/x"
                                          << ".config/x";
        // An empty result means there is no usable name; the row "file name comes out empty" below
        // shows that extraction refuses such a file.
        QTest::newRow("nothing left") << "../."
                                      << "";
        QTest::newRow("non-ASCII") << "Ünïcødé/ゲーム.exe"
                                   << "Ünïcødé/ゲーム.exe";
        // The literal is split because the b would otherwise be read as another hex digit of \x01.
        QTest::newRow("control characters") << "bin/a\x01"
                                               "b\tc.dll"
                                            << "bin/a_b_c.dll";
        // Windows reserves these names in any letter case and with any extension, so the
        // underscore goes before the first dot. The last part is trimmed first: "nul. " becomes
        // nul and then nul_.
        QTest::newRow("device names renamed") << "aux.c/CON/com1.dll/nul. "
                                              << "aux_.c/CON_/com1_.dll/nul_";
        // Only a whole name before the dot counts, not a name that begins with a device word.
        QTest::newRow("device word kept inside") << "console/auxiliary.txt"
                                                 << "console/auxiliary.txt";
        QTest::newRow("short-name shapes kept") << "Game/DATA~1/data~1.pak"
                                                << "Game/DATA~1/data~1.pak";
    }
    void confine_member_path() {
        QFETCH(QString, member);
        QFETCH(QString, expected);
        QCOMPARE(archive::confine_member_path(member), expected);
    }

    void hostile_members_land_inside() {
        make_zip(zip_path, {{"../escape.txt", "1"},
                            {"/abs.txt", "2"},
                            {"C:/drive.txt", "3"},
                            {"..\\..\\back.txt", "4"},
                            {"\\\\srv\\share\\unc.txt", "5"},
                            {"sub/../../../deep.txt", "6"},
                            {"ok/inner.txt", "7"}});
        archive::extract_zip(zip_path, dest);
        // Written in sorted order, because tree() sorts its result.
        const QStringList inside{"abs.txt",      "back.txt",     "drive.txt", "escape.txt",
                                 "ok/inner.txt", "sub/deep.txt", "unc.txt"};
        QCOMPARE(tree(dest), inside);
        QStringList everything;
        for (const QString &file : inside)
            everything << QStringLiteral("outer/game/") + file;
        everything << QStringLiteral("game.zip");
        everything.sort();
        // Compares the whole temporary folder and not just dest, so a file that got out to a
        // parent folder would make the lists differ.
        QCOMPARE(tree(tmp->path()), everything);
    }

    void extracts_folders_modes_and_overwrites() {
        write_all(dest + QStringLiteral("/old.txt"), "from the old version");
        write_all(dest + QStringLiteral("/data/readme.txt"), "old readme");
        // The odd 17 bytes leave a partly filled last buffer. The pattern repeats every 253 bytes,
        // so a block of a power-of-two size written at the wrong place would not match.
        QByteArray big(5 * 1024 * 1024 + 17, '\0');
        for (qsizetype i = 0; i < big.size(); ++i)
            big[i] = char((i * 7919) % 253);
        // Modes are octal with the file type in front: 0100 marks a regular file and 0120 a
        // symbolic link, whose data is its target. The first two members, ending in a slash, make
        // folders, one of which exists already.
        make_zip(zip_path, {{"empty dir/", ""},
                            {"data/", ""},
                            {"data/readme.txt", "new readme"},
                            {"data/big.bin", big},
                            {"start.sh", "#!/bin/sh\n", 0100755},
                            {"notes.txt", "plain", 0100644},
                            {"link", "/etc/passwd", 0120777}});
        archive::extract_zip(zip_path, dest);

        QVERIFY(QFileInfo(dest + QStringLiteral("/empty dir")).isDir());
        // Unpacking goes over what is there: a file the archive does not name stays as it was, and
        // one that it names is replaced.
        QCOMPARE(read_all(dest + QStringLiteral("/old.txt")), QByteArray("from the old version"));
        QCOMPARE(read_all(dest + QStringLiteral("/data/readme.txt")), QByteArray("new readme"));
        QCOMPARE(read_all(dest + QStringLiteral("/data/big.bin")), big);
        QCOMPARE(QFileInfo(dest + QStringLiteral("/start.sh")).isExecutable(), testing::files_have_exec_bit());
        QVERIFY(!QFileInfo(dest + QStringLiteral("/notes.txt")).isExecutable());
        // A link member never becomes a link: a plain file holding its target.
        const QFileInfo link(dest + QStringLiteral("/link"));
        QVERIFY(!link.isSymLink());
        QVERIFY(link.isFile());
        QCOMPARE(read_all(link.filePath()), QByteArray("/etc/passwd"));
        QVERIFY(!link.isExecutable());
    }

    // If the first member became a link, x.txt would be written through it into the temporary
    // folder. As a plain file named sub it blocks the folder the second member needs, hence the
    // FileError.
    void link_member_cannot_redirect_a_later_member() {
        make_zip(zip_path, {{"sub", tmp->path().toUtf8(), 0120777}, {"sub/x.txt", "payload"}});
        QVERIFY_THROWS_EXCEPTION(FileError, archive::extract_zip(zip_path, dest));
        QVERIFY(!QFileInfo::exists(tmp->path() + QStringLiteral("/x.txt")));
    }

    void zip64_archive() {
        const QString zip_tool = QStandardPaths::findExecutable(QStringLiteral("zip"));
        if (zip_tool.isEmpty())
            QSKIP("the zip command is not installed");
        const QString src = tmp->path() + QStringLiteral("/src");
        write_all(src + QStringLiteral("/Game/game.exe"), QByteArray(300000, 'G'));
        write_all(src + QStringLiteral("/Game/data.txt"), "data");
        QProcess zip;
        zip.setWorkingDirectory(src);
        // The option -fz forces ZIP64 records, which such small files would not need; -r takes the
        // folder with everything in it.
        zip.start(zip_tool, {QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-fz"), zip_path,
                             QStringLiteral("Game")});
        QVERIFY(zip.waitForFinished(10000));
        QCOMPARE(zip.exitCode(), 0);
        // The ZIP64 end-of-central-directory record is there: this really is the ZIP64 form.
        QVERIFY(read_all(zip_path).contains(QByteArray("PK\x06\x06", 4)));
        archive::extract_zip(zip_path, dest);
        QCOMPARE(read_all(dest + QStringLiteral("/Game/game.exe")), QByteArray(300000, 'G'));
        QCOMPARE(read_all(dest + QStringLiteral("/Game/data.txt")), QByteArray("data"));
    }

    // The declared sizes are what the free-space check counted on: a member is held to its own.
    void members_are_held_to_declared_size_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<quint32>("declared");
        QTest::addColumn<bool>("store");
        QTest::addColumn<QString>("detail");
        // Four MiB of zeros deflate to a few KiB, so only unpacking reveals that the data goes
        // past the 1000 bytes declared.
        QTest::newRow("inflates past it")
            << QByteArray(4 << 20, '\0') << quint32(1000) << false << "holds more than the 1000 bytes it declares";
        // 2048 is declared, which the message shows as 2 KiB.
        QTest::newRow("stored, longer") << QByteArray(300000, 'x') << quint32(2048) << true
                                        << "holds more than the 2 KiB it declares";
        // For the two rows that are too short, only the member's name is looked for, with no
        // wording fixed.
        QTest::newRow("shorter than declared") << QByteArray(1000, 'y') << quint32(5000) << false << "bomb.bin";
        QTest::newRow("stored, shorter") << QByteArray(1000, 'y') << quint32(5000) << true << "bomb.bin";
    }
    void members_are_held_to_declared_size() {
        QFETCH(QByteArray, data);
        QFETCH(quint32, declared);
        QFETCH(bool, store);
        QFETCH(QString, detail);
        make_zip(zip_path, {{"bomb.bin", data, 0, false, store}});
        // Has to follow make_zip, since it changes the finished file; libzip itself would write
        // the true sizes.
        declare_sizes(zip_path, declared);
        try {
            archive::extract_zip(zip_path, dest);
            // QFAIL records the failure and returns; it throws nothing that the catch below could
            // take.
            QFAIL("expected ArchiveError");
        } catch (const ArchiveError &e) {
            QVERIFY2(e.message().contains(detail) && e.message().contains(QStringLiteral("bomb.bin")) &&
                         e.message().contains(QDir::toNativeSeparators(zip_path)),
                     qPrintable(e.message()));
        }
        // Nothing past the declared size reached the disk, and the broken member is not left half-written.
        QCOMPARE(tree(dest), QStringList());
    }

    void more_than_the_free_space_fails_before_unpacking() {
        // The launcher, too, leaves the check to the writes where it cannot read the free space.
        const QStorageInfo volume(dest);
        // Such a volume gives no number to build the test on, so the row is skipped instead of
        // failing.
        if (!volume.isValid() || !volume.isReady() || volume.bytesAvailable() <= 0)
            QSKIP(qPrintable(QStringLiteral("Qt finds no volume with a free space for %1 (as where / is not a mount "
                                            "point, in many containers)")
                                 .arg(dest)));
        const qint64 free = volume.bytesAvailable();
        // Just below 0xffffffff, the value that in a ZIP header says the real size is in a ZIP64
        // field.
        constexpr quint32 each = 0xfffff000u;
        std::vector<ZipMember> members;
        // The division rounds down, so four more always pass the free space by over three members.
        // With 10 GiB free, 10737418240 / 4294963200 gives 2, and six members declare about 24
        // GiB.
        for (qint64 i = 0; i < free / each + 4; ++i)
            members.push_back({QStringLiteral("part%1.bin").arg(i).toUtf8(), "tiny"});
        make_zip(zip_path, members);
        declare_sizes(zip_path, each);
        try {
            // The first option is the name that the message uses for what is being unpacked; the
            // empty second one means no cancel flag.
            archive::extract_zip(zip_path, dest, {QStringLiteral("Cinderbrook"), {}});
            QFAIL("expected FileError");
        } catch (const FileError &e) {
            // A pattern, because the numbers depend on the machine. The need is always given in
            // GiB, as even four members declare almost 16 of them.
            const QRegularExpression text(
                QStringLiteral("^Not enough free space to unpack Cinderbrook: needs [0-9]+\\.[0-9] GiB, "
                               "[0-9.]+ [KMG]iB free on .+$"));
            QVERIFY2(text.match(e.message()).hasMatch(), qPrintable(e.message()));
        }
        // The check comes before the first write, so not even one of the tiny members may be
        // there.
        QCOMPARE(tree(dest), QStringList());
    }

    void size_text_data() {
        QTest::addColumn<quint64>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("bytes") << quint64(1023) << "1023 bytes";
        QTest::newRow("KiB") << quint64(2048) << "2 KiB";
        // One byte short of 201 MiB, which must not be rounded up.
        QTest::newRow("MiB, rounded down") << quint64(200 * 1048576 + 1048575) << "200 MiB";
        QTest::newRow("GiB") << quint64(1073741824) << "1.0 GiB";
        // The product, 5 GiB, needs 64 bits before it is halved; the result, 2684354560, is past
        // the range of a signed 32-bit number.
        QTest::newRow("past 32 bits") << quint64(5) * 1073741824 / 2 << "2.5 GiB";
    }
    void size_text() {
        QFETCH(quint64, bytes);
        QFETCH(QString, expected);
        QCOMPARE(files::size_text(bytes), expected);
    }

    // Every length around the 64- and 16-byte steps and every alignment, continued from a running value, against
    // the CRC-32 of the ZIP format computed bit by bit.
    void crc_is_the_zip_crc_data() {
        QTest::addColumn<int>("size");
        // Sizes sit just below, on and above multiples of 16 and 64, and the two large ones leave
        // a tail after a long run.
        for (const int size :
             {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 191, 1000, 65536 + 7, (1 << 20) + 33})
            QTest::newRow(qPrintable(QString::number(size))) << size;
    }
    void crc_is_the_zip_crc() {
        QFETCH(int, size);
        // The slow reference. The value is inverted on entry and on return, so a returned CRC can
        // be passed in again to go on with the next piece.
        auto bitwise = [](quint32 crc, const char *p, qsizetype n) {
            crc = ~crc;
            for (qsizetype i = 0; i < n; ++i) {
                crc ^= quint8(p[i]);
                // One step for each bit, lowest first. 0 - (crc & 1) is all ones when that bit is
                // set and zero otherwise, so the polynomial is mixed in without a branch.
                for (int bit = 0; bit < 8; ++bit)
                    crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
            }
            return ~crc;
        };
        // Seeded with the size, so a row gets the same bytes in every run and a failure can be
        // repeated.
        QRandomGenerator rng{quint32(size)};
        // The 16 spare bytes let offsets up to 15 still have a full run of the size behind them.
        QByteArray data(size + 16, Qt::Uninitialized);
        for (char &c : data)
            c = char(rng.bounded(256));
        // Sizes above 4096 try only the offsets 0, 5, 10 and 15, which keeps the bit-by-bit
        // reference from taking long.
        for (int offset = 0; offset<16; offset += size> 4096 ? 5 : 1) {
            const char *p = data.constData() + offset;
            QCOMPARE(archive::detail::crc(0, p, std::size_t(size)), bitwise(0, p, size));
            // An arbitrary start value, as if other data had gone before.
            const quint32 running = rng.generate();
            QCOMPARE(archive::detail::crc(running, p, std::size_t(size)), bitwise(running, p, size));
        }
        // In two pieces, as a member read a buffer at a time gives it.
        const qsizetype half = size / 3;
        // Size 16 is split into 5 and 11 bytes, so the second piece starts unaligned. For sizes 0
        // and 1 the first piece is empty and must leave the value as it is.
        QCOMPARE(archive::detail::crc(archive::detail::crc(0, data.constData(), std::size_t(half)),
                                      data.constData() + half, std::size_t(size - half)),
                 bitwise(0, data.constData(), size));
    }

    // A process held to fewer cores (taskset, a container's CPU set) gets no more workers than it may run.
    void workers_follow_the_cores_allowed_data() {
        QTest::addColumn<int>("asked");
        QTest::addColumn<int>("cores"); // this thread held to so many cores; 0: as it is
        QTest::addColumn<int>("expected");
        QTest::newRow("asked for one") << 1 << 0 << 1;
        QTest::newRow("asked for three") << 3 << 0 << 3;
        // Eight is the upper bound, however many are asked for.
        QTest::newRow("asked for too many") << 64 << 0 << 8;
        QTest::newRow("per core, one core allowed") << 0 << 1 << 1;
        QTest::newRow("per core, two cores allowed") << 0 << 2 << 2;
        // The allowed cores decide only when 0 is asked for; an explicit number is kept even on a
        // single core.
        QTest::newRow("asked for four on one core") << 4 << 1 << 4;
    }
    void workers_follow_the_cores_allowed() {
        QFETCH(int, asked);
        QFETCH(int, cores);
        QFETCH(int, expected);
        if (cores > 0 && !testing::threads_can_be_held_to_cores())
            QSKIP("holds a thread to some cores the Linux way");
        // Asked before the thread is held, since holding it changes the answer. Where the cores
        // cannot be read the count is 0, and the rows that need some are skipped.
        if (cores > testing::cores_allowed())
            QSKIP("fewer cores than the row needs");
        unsigned got = 0;
        {
            // The hold covers just the call to workers; the thread has its former cores back
            // before the result is compared.
            const testing::CoresHeld held(cores);
            got = archive::detail::workers(asked);
        }
        QCOMPARE(got, unsigned(expected));
    }

    void cancel_before_start_writes_nothing() {
        make_zip(zip_path, {{"a.txt", "a"}, {"dir/b.txt", "b"}});
        const CancelFlag cancel = make_cancel_flag();
        // Set before extraction begins, so even the first member must not be created.
        cancel->store(true);
        QVERIFY_THROWS_EXCEPTION(Cancelled, archive::extract_zip(zip_path, dest, {QString(), cancel}));
        QCOMPARE(tree(dest), QStringList());
    }

    // Each member's target is a pipe the test reads, so every worker is caught mid-member for certain.
    void cancel_stops_every_worker_inside_a_member_data() {
        QTest::addColumn<int>("threads");
        QTest::newRow("one worker") << 1;
        QTest::newRow("four workers") << 4;
    }
    void cancel_stops_every_worker_inside_a_member() {
        if (!testing::named_pipes_exist())
            QSKIP("needs named pipes");
        QFETCH(int, threads);
        // Far more than a pipe can buffer, so no worker can finish its member before the test
        // cancels.
        const qint64 size = 64 << 20;
        std::vector<ZipMember> members;
        std::vector<std::unique_ptr<testing::NamedPipe>> pipes;
        // One member for each worker, and a pipe waiting at the very path it will be unpacked to.
        // A worker then writes into the pipe and stops whenever the pipe is full.
        for (int i = 0; i < threads; ++i) {
            members.push_back({QStringLiteral("huge%1.bin").arg(i).toUtf8(), QByteArray(size, char('a' + i))});
            pipes.push_back(std::make_unique<testing::NamedPipe>(dest + QStringLiteral("/huge%1.bin").arg(i)));
        }
        make_zip(zip_path, members);
        const CancelFlag cancel = make_cancel_flag();
        std::exception_ptr error;
        // An exception that left the thread's function would end the whole program, so it is
        // carried over to the test's thread.
        std::thread extraction([&] {
            try {
                archive::extract_zip(zip_path, dest, {QString(), cancel, threads});
            } catch (...) {
                error = std::current_exception();
            }
        });
        std::vector<qint64> got(pipes.size(), 0);
        // Opening returns only once a worker has opened the same pipe for writing, and the MiB
        // read shows that it is in the middle of its data. With fewer workers than pipes, a later
        // open would wait, because the earlier workers are stuck on theirs.
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            QVERIFY(pipes[i]->open()); // waits for its writer
            got[i] = pipes[i]->read(1 << 20);
            QVERIFY(got[i] >= 1 << 20);
        }
        cancel->store(true);
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            // A worker may be blocked writing into a full pipe and cannot notice the flag there.
            // Reading on until it closes its end frees it and counts what it still wrote.
            got[i] += pipes[i]->read(std::numeric_limits<qint64>::max());
            pipes[i]->close();
        }
        // Comes before error is looked at, as the thread may set it up to its end.
        extraction.join();
        QVERIFY(error);
        QVERIFY_THROWS_EXCEPTION(Cancelled, std::rethrow_exception(error));
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            // Had the flag been ignored, all 64 MiB would have come through; less than 32 MiB
            // shows that the member was broken off.
            QVERIFY2(got[i] < size / 2, qPrintable(QString::number(got[i])));
            // Cancelling also removes the unfinished target, which here is the pipe itself.
            QVERIFY(!QFileInfo::exists(pipes[i]->path()));
        }
    }

    // However many workers share the members, the result is the one sequential unpacking gives.
    void workers_give_the_same_result_data() {
        QTest::addColumn<int>("threads");
        QTest::newRow("one") << 1;
        QTest::newRow("three") << 3;
        QTest::newRow("eight") << 8;
        QTest::newRow("one per core") << 0;
    }
    void workers_give_the_same_result() {
        QFETCH(int, threads);
        std::vector<ZipMember> members;
        std::map<QString, QByteArray> want;
        // A fixed seed, so each row unpacks the same archive.
        QRandomGenerator rng(11);
        for (int i = 0; i < 120; ++i) {
            // Every seventh member may reach 900000 bytes and the others stay below 20000, so
            // workers are busy for different times and finish out of order.
            QByteArray data(int(rng.bounded(i % 7 == 0 ? 900000 : 20000)), Qt::Uninitialized);
            // Repeating text that deflates well, stepped differently by member number, with that
            // number mixed in at every 97th byte so that swapped contents are noticed.
            for (qsizetype k = 0; k < data.size(); ++k)
                data[k] = char("thornmere "[(k * (i + 3)) % 10] ^ (k % 97 == 0 ? i : 0));
            // Nine folders shared by 120 files, so several workers may need the same new folder at
            // once.
            const QString name = QStringLiteral("d%1/f%2.dat").arg(i % 9).arg(i);
            // Every fifth member is stored and the rest are deflated, so both ways are mixed
            // within one run.
            members.push_back({name.toUtf8(), data, 0, false, i % 5 == 0});
            want[name] = data;
        }
        // The same path twice, spelled two ways: the later member wins, as one after another would have it.
        members.push_back({"twice.txt", QByteArray(300000, '1')});
        // The other spelling keeps libzip from replacing the first entry. The first is much
        // larger, so with workers side by side it would tend to finish last and overwrite the
        // winner.
        members.push_back({"./twice.txt", "second"});
        want[QStringLiteral("twice.txt")] = "second";
        make_zip(zip_path, members);
        archive::extract_zip(zip_path, dest, {QString(), {}, threads});
        QStringList names;
        for (const auto &[name, data] : want)
            names << name;
        names.sort();
        QCOMPARE(tree(dest), names);
        for (const auto &[name, data] : want)
            QVERIFY2(read_all(dest + QLatin1Char('/') + name) == data, qPrintable(name));
    }

    // The first failure stops the other workers; no member is left behind half-written.
    void first_error_stops_the_others() {
        std::vector<ZipMember> members;
        // Stored, so that the damage can be placed by content. Member i is filled with the letter
        // 'A' + i % 26, which lets the check below work out each file from its name.
        for (int i = 0; i < 40; ++i)
            members.push_back(
                {QStringLiteral("m%1.bin").arg(i).toUtf8(), QByteArray(2 << 20, char('A' + i % 26)), 0, false, true});
        make_zip(zip_path, members);
        // 'C' is the fill of member 2 and again of member 28; the first run in the file belongs to
        // m2.bin.
        damage_stored(zip_path, 'C', 1000);
        try {
            archive::extract_zip(zip_path, dest, {QString(), {}, 4});
            QFAIL("expected ArchiveError");
        } catch (const ArchiveError &e) {
            QVERIFY2(e.message().contains(QStringLiteral("m2.bin")), qPrintable(e.message()));
        }
        // Which members were finished before the failure depends on timing, so there is no fixed
        // list: each file that is there has to be complete.
        for (const QString &file : tree(dest)) {
            // The number between the m and the dot: "m12.bin" gives 12.
            const int i = file.mid(1, file.indexOf(QLatin1Char('.')) - 1).toInt();
            QVERIFY2(read_all(dest + QLatin1Char('/') + file) == QByteArray(2 << 20, char('A' + i % 26)),
                     qPrintable(file));
        }
    }

    // Methods other than stored and deflated, and encrypted members, take libzip's own path.
    void other_methods_unpack_through_libzip() {
        if (!zip_compression_method_supported(ZIP_CM_BZIP2, 1))
            QSKIP("this libzip has no bzip2");
        const QByteArray data = QByteArray("ember hollow ").repeated(50000);
        make_zip(zip_path, {{"b.txt", data}, {"d.txt", "deflated"}});
        int error = 0;
        // make_zip knows only stored and deflated, so the finished archive is opened again to
        // change its first member.
        zip_t *za = zip_open(QFile::encodeName(zip_path).constData(), 0, &error);
        QVERIFY(za);
        QCOMPARE(zip_set_file_compression(za, 0, ZIP_CM_BZIP2, 0), 0);
        // The member is compressed anew during the close, so a failure to do so shows here and not
        // at the call before.
        QCOMPARE(zip_close(za), 0);
        archive::extract_zip(zip_path, dest);
        QCOMPARE(read_all(dest + QStringLiteral("/b.txt")), data);
        QCOMPARE(read_all(dest + QStringLiteral("/d.txt")), QByteArray("deflated"));
    }

    void failures_name_the_archive_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("detail");
        QTest::newRow("not a zip") << "garbage"
                                   << "Cannot open the archive";
        // No branch below handles this kind, so no file is ever made at zip_path.
        QTest::newRow("missing") << "missing"
                                 << "Cannot open the archive";
        // The member is named "..", of which confining leaves nothing. A usable member stands
        // before it, and the archive fails all the same.
        QTest::newRow("file name comes out empty") << "empty name"
                                                   << "without a usable name";
        QTest::newRow("encrypted") << "encrypted"
                                   << "Cannot unpack secret.txt";
        QTest::newRow("damaged data") << "crc"
                                      << "Cannot unpack data.bin";
        QTest::newRow("damaged deflate stream") << "deflate"
                                                << "Cannot unpack data.bin";
        QTest::newRow("deflate stream cut short") << "short"
                                                  << "Cannot unpack data.bin from the archive";
    }
    void failures_name_the_archive() {
        QFETCH(QString, kind);
        QFETCH(QString, detail);
        if (kind == QLatin1String("garbage"))
            write_all(zip_path, "this is not an archive at all, just text");
        else if (kind == QLatin1String("empty name"))
            make_zip(zip_path, {{"ok.txt", "fine"}, {"..", "x"}});
        else if (kind == QLatin1String("encrypted"))
            make_zip(zip_path, {{"secret.txt", "hidden", 0, true}});
        else if (kind == QLatin1String("deflate") || kind == QLatin1String("short")) {
            // Text from a few letters in a repeating order, so it is deflated into a stream far
            // shorter than the data.
            QByteArray data(200000, Qt::Uninitialized);
            for (qsizetype i = 0; i < data.size(); ++i)
                data[i] = char("thornmere ember"[(i * i) % 15]);
            make_zip(zip_path, {{"data.bin", data}});
            QByteArray bytes = read_all(zip_path);
            // The fixed part of a local header is 30 bytes and "data.bin" has 8, so the compressed
            // stream starts at 38.
            const qsizetype start = 30 + 8; // past the local header and the name
            // The central directory follows the only member, so its first signature marks where
            // the compressed data ends.
            const qsizetype central = bytes.indexOf(QByteArray("PK\x01\x02", 4));
            if (kind == QLatin1String("deflate")) {
                // Forty bytes inside the stream are overwritten; its start and all sizes in the
                // headers stay as they were.
                for (qsizetype i = start + 50; i < start + 90; ++i)
                    bytes[i] = char(0xff);
            } else {
                // The compressed size says half of what is there: the stream never reaches its end.
                const quint32 half = quint32(central - start) / 2;
                // The compressed size stands 18 bytes into the local header, which starts the
                // file, and 20 bytes into the central one. Both get the same value, so the two
                // headers still agree: a stream of 1000 bytes would be declared as 500.
                put_le32(bytes, 18, half);
                put_le32(bytes, central + 20, half);
            }
            write_all(zip_path, bytes);
        } else if (kind == QLatin1String("crc")) {
            // Stored, so the run of equal bytes can be found and changed without breaking a
            // compressed stream; the checksum alone is wrong.
            make_zip(zip_path, {{"data.bin", QByteArray(4096, 'A'), 0, false, true}});
            damage_stored(zip_path, 'A', 100);
        }
        try {
            archive::extract_zip(zip_path, dest);
            QFAIL("expected ArchiveError");
        } catch (const ArchiveError &e) {
            // Whatever the cause, the message has to give the archive's path as the system writes
            // it, with backslashes on Windows.
            QVERIFY2(e.message().contains(detail) && e.message().contains(QDir::toNativeSeparators(zip_path)),
                     qPrintable(e.message()));
        }
    }
};

// Runs with a QCoreApplication and no window system. The .moc include after it is needed because a
// class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestArchive)
#include "tst_archive.moc"
