#include "archive.h"

#include "errors.h"
#include "testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <zip.h>

#include <memory>

using namespace thornmere;
using testing::read_all;
using testing::write_all;

namespace {

struct Member {
    QByteArray name;
    QByteArray data;
    quint32 unix_mode = 0; // 0: no Unix attributes
    bool encrypt = false;
    bool store = false;
};

// Archives are made here with libzip itself, so hostile names reach the extraction byte for byte.
void make_zip(const QString &path, const std::vector<Member> &members) {
    int error = 0;
    zip_t *za = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    QVERIFY(za);
    for (const Member &m : members) {
        zip_source_t *src = zip_source_buffer(za, m.data.constData(), zip_uint64_t(m.data.size()), 0);
        const bool dir = m.name.endsWith('/');
        const zip_int64_t index = dir ? zip_dir_add(za, m.name.left(m.name.size() - 1).constData(), ZIP_FL_ENC_RAW)
                                      : zip_file_add(za, m.name.constData(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        if (dir)
            zip_source_free(src);
        QVERIFY2(index >= 0, zip_strerror(za));
        if (m.unix_mode)
            zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, m.unix_mode << 16);
        if (m.encrypt)
            zip_file_set_encryption(za, zip_uint64_t(index), ZIP_EM_AES_256, "secret");
        if (m.store)
            zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_STORE, 0);
    }
    QVERIFY2(zip_close(za) == 0, zip_strerror(za));
}



// Every file under dir, relative, sorted.
QStringList tree(const QString &dir) {
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(dir).relativeFilePath(it.next());
    out.sort();
    return out;
}

} // namespace

class TestArchive : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> tmp;
    QString dest;
    QString zip_path;

private Q_SLOTS:
    void init() {
        tmp = std::make_unique<QTemporaryDir>();
        dest = tmp->path() + QStringLiteral("/outer/game");
        QDir().mkpath(dest);
        zip_path = tmp->path() + QStringLiteral("/game.zip");
    }

    void confine_member_path_data() {
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "bin/game.exe" << "bin/game.exe";
        QTest::newRow("parent parts") << "../../etc/passwd" << "etc/passwd";
        QTest::newRow("parent inside") << "a/../../b" << "a/b";
        QTest::newRow("absolute") << "/etc/cron.d/job" << "etc/cron.d/job";
        QTest::newRow("drive") << "C:/Windows/System32/evil.dll" << "Windows/System32/evil.dll";
        QTest::newRow("drive relative") << "c:evil.exe" << "evil.exe";
        QTest::newRow("drive with backslashes") << "D:\\Games\\x.exe" << "Games/x.exe";
        QTest::newRow("share") << "\\\\server\\share\\dir\\f.txt" << "dir/f.txt";
        QTest::newRow("share with slashes") << "//server/share/f.txt" << "f.txt";
        QTest::newRow("backslash parents") << "..\\..\\up.txt" << "up.txt";
        QTest::newRow("dots and empties") << "./a//./b/" << "a/b";
        QTest::newRow("forbidden characters") << "ab<c>d|e\"f?g*h:i.txt" << "ab_c_d_e_f_g_h_i.txt";
        QTest::newRow("colon later") << "dir/C:/x" << "dir/C_/x";
        QTest::newRow("trailing dots and spaces") << "dir. . /file.txt. " << "dir/file.txt";
        QTest::newRow("dots only parts") << ".../... /x" << "x";
        QTest::newRow("leading dot kept") << ".config/x" << ".config/x";
        QTest::newRow("nothing left") << "../." << "";
        QTest::newRow("non-ASCII") << "Ünïcødé/ゲーム.exe" << "Ünïcødé/ゲーム.exe";
        QTest::newRow("control characters") << "bin/a\x01" "b\tc.dll" << "bin/a_b_c.dll";
        QTest::newRow("device names renamed") << "aux.c/CON/com1.dll/nul. " << "aux_.c/CON_/com1_.dll/nul_";
        QTest::newRow("device word kept inside") << "console/auxiliary.txt" << "console/auxiliary.txt";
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
        const QStringList inside{"abs.txt", "back.txt", "drive.txt", "escape.txt", "ok/inner.txt", "sub/deep.txt", "unc.txt"};
        QCOMPARE(tree(dest), inside);
        QStringList everything;
        for (const QString &file : inside)
            everything << QStringLiteral("outer/game/") + file;
        everything << QStringLiteral("game.zip");
        everything.sort();
        QCOMPARE(tree(tmp->path()), everything);
    }

    void extracts_folders_modes_and_overwrites() {
        write_all(dest + QStringLiteral("/old.txt"), "from the old version");
        write_all(dest + QStringLiteral("/data/readme.txt"), "old readme");
        QByteArray big(5 * 1024 * 1024 + 17, '\0');
        for (qsizetype i = 0; i < big.size(); ++i)
            big[i] = char((i * 7919) % 253);
        make_zip(zip_path, {{"empty dir/", ""},
                            {"data/", ""},
                            {"data/readme.txt", "new readme"},
                            {"data/big.bin", big},
                            {"start.sh", "#!/bin/sh\n", 0100755},
                            {"notes.txt", "plain", 0100644},
                            {"link", "/etc/passwd", 0120777}});
        archive::extract_zip(zip_path, dest);

        QVERIFY(QFileInfo(dest + QStringLiteral("/empty dir")).isDir());
        QCOMPARE(read_all(dest + QStringLiteral("/old.txt")), QByteArray("from the old version"));
        QCOMPARE(read_all(dest + QStringLiteral("/data/readme.txt")), QByteArray("new readme"));
        QCOMPARE(read_all(dest + QStringLiteral("/data/big.bin")), big);
        QVERIFY(QFileInfo(dest + QStringLiteral("/start.sh")).isExecutable());
        QVERIFY(!QFileInfo(dest + QStringLiteral("/notes.txt")).isExecutable());
        // A link member never becomes a link: a plain file holding its target.
        const QFileInfo link(dest + QStringLiteral("/link"));
        QVERIFY(!link.isSymLink());
        QVERIFY(link.isFile());
        QCOMPARE(read_all(link.filePath()), QByteArray("/etc/passwd"));
        QVERIFY(!link.isExecutable());
    }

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
        zip.start(zip_tool, {QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-fz"), zip_path, QStringLiteral("Game")});
        QVERIFY(zip.waitForFinished(10000));
        QCOMPARE(zip.exitCode(), 0);
        // The ZIP64 end-of-central-directory record is there: this really is the ZIP64 form.
        QVERIFY(read_all(zip_path).contains(QByteArray("PK\x06\x06", 4)));
        archive::extract_zip(zip_path, dest);
        QCOMPARE(read_all(dest + QStringLiteral("/Game/game.exe")), QByteArray(300000, 'G'));
        QCOMPARE(read_all(dest + QStringLiteral("/Game/data.txt")), QByteArray("data"));
    }

    void failures_name_the_archive_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("detail");
        QTest::newRow("not a zip") << "garbage" << "Cannot open the archive";
        QTest::newRow("missing") << "missing" << "Cannot open the archive";
        QTest::newRow("file name comes out empty") << "empty name" << "without a usable name";
        QTest::newRow("encrypted") << "encrypted" << "Cannot unpack secret.txt";
        QTest::newRow("damaged data") << "crc" << "Cannot unpack data.bin";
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
        else if (kind == QLatin1String("crc")) {
            make_zip(zip_path, {{"data.bin", QByteArray(4096, 'A'), 0, false, true}});
            QByteArray bytes = read_all(zip_path);
            const qsizetype at = bytes.indexOf(QByteArray(64, 'A'));
            QVERIFY(at > 0);
            bytes[at + 100] = 'B';
            write_all(zip_path, bytes);
        }
        try {
            archive::extract_zip(zip_path, dest);
            QFAIL("expected ArchiveError");
        } catch (const ArchiveError &e) {
            QVERIFY2(e.message().contains(detail) && e.message().contains(QDir::toNativeSeparators(zip_path)),
                     qPrintable(e.message()));
        }
    }
};

QTEST_GUILESS_MAIN(TestArchive)
#include "tst_archive.moc"
