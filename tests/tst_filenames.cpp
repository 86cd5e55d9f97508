/*
 * Checks how the filenames helpers judge, rewrite, cut and compare file names by the rules Windows
 * applies to them. QTest pairs each _data slot, which fills a table, with the slot of the same
 * name, which runs once for each row. The tables pin down exact results, and for refusals the
 * start of the reason text, so rewording a reason in the helpers means changing rows here. The
 * case rule is the one piece of state that outlives a test: case_rule_decides_sameness overrides
 * it and cleanup puts it back.
 */
#include "platform/filenames.h"

#include "testenv.h"

#include <QTest>

using namespace thornmere;

// A column type has to be known to QMetaType; final_path_component_data keeps optional names in
// its rows.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestFilenames : public QObject {
    Q_OBJECT

private slots:
    // QTest calls this after each test and each row, also when a check failed and returned early,
    // so an overridden case rule cannot leak into the next one.
    void cleanup() { filenames::detail::set_case_rule(default_rule_); }

    // The reason is shown to players, so its start is part of the row.
    void why_unusable_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason"); // empty: usable
        QTest::newRow("plain") << "canjewelry_v0.8.2.zip"
                               << "";
        QTest::newRow("spaces inside") << "my mod 1.0.zip"
                                       << "";
        QTest::newRow("leading dot") << ".hidden.zip"
                                     << "";
        QTest::newRow("non-ASCII") << "ゲーム.dll"
                                   << "";
        // The word before the first dot has to be a device name as a whole; "auxiliary" merely
        // starts with "aux".
        QTest::newRow("device word inside") << "auxiliary.zip"
                                            << "";
        // COM and LPT take one digit, so "COM10" falls outside the device list while "com7"
        // further down is in it.
        QTest::newRow("COM10 is no device") << "COM10.zip"
                                            << "";
        // The short-name shape needs digits after the tilde.
        QTest::newRow("tilde, not a short name") << "mod~beta.zip"
                                                 << "";
        // "longername~1" has 12 characters before the dot, and a short name has at most 8 there.
        QTest::newRow("long base with tilde digit") << "longername~1.zip"
                                                    << "";
        QTest::newRow("empty") << ""
                               << "is not a file name";
        QTest::newRow("dot") << "."
                             << "is not a file name";
        QTest::newRow("dot dot") << ".."
                                 << "is not a file name";
        // The NUL is appended as a QChar because a plain C string would end at it, and the row
        // would then test a name without it.
        QTest::newRow("NUL") << QStringLiteral(".emberhollow-managed.json") + QChar(0) << "holds a control character";
        QTest::newRow("newline") << "a\nb.zip"
                                 << "holds a control character";
        QTest::newRow("escape") << "a\x1b.zip"
                                << "holds a control character";
        QTest::newRow("DEL") << "a\x7f.zip"
                             << "holds a control character";
        QTest::newRow("C1 control") << QStringLiteral("a\u0085.zip") << "holds a control character";
        QTest::newRow("slash") << "a/b.zip"
                               << "is a path";
        QTest::newRow("backslash") << "a\\b.zip"
                                   << "is a path";
        // A colon is reported as a character Windows cannot store and not as "is a path", although
        // it could name a drive.
        QTest::newRow("colon") << "C:evil.zip"
                               << "Windows cannot store: it holds the character :";
        QTest::newRow("stream") << "x.zip:payload"
                                << "Windows cannot store: it holds the character :";
        // The colon is left out because it has its own rows above; the slash and the backslash are
        // reported as a path instead.
        for (const char *c : {"<", ">", "\"", "|", "?", "*"})
            QTest::addRow("forbidden %s", c)
                << QStringLiteral("a%1b.zip").arg(QLatin1String(c))
                << QStringLiteral("Windows cannot store: it holds the character ") + QLatin1String(c);
        QTest::newRow("trailing dot") << ".emberhollow-managed.json."
                                      << "Windows cannot store: it ends in a dot or a space";
        QTest::newRow("trailing space") << "mod.zip "
                                        << "Windows cannot store: it ends in a dot or a space";
        QTest::newRow("device") << "CON"
                                << "Windows cannot store: CON is a device name there";
        QTest::newRow("device with extension") << "aux.zip"
                                               << "Windows cannot store: aux is a device name there";
        // Only the part before the first dot is compared, so "Nul.tar.gz" is judged by "Nul". The
        // reason repeats the device as it was typed, not in upper case.
        QTest::newRow("device, two extensions") << "Nul.tar.gz"
                                                << "Windows cannot store: Nul is a device name there";
        // Spaces between the device word and the dot do not count: "prn .zip" is still prn.
        QTest::newRow("device, space before dot") << "prn .zip"
                                                  << "Windows cannot store: prn is a device name there";
        QTest::newRow("COM digit") << "com7.dll"
                                   << "Windows cannot store: com7 is a device name there";
        // The superscript two counts as a device digit just like a plain 2.
        QTest::newRow("LPT superscript") << QStringLiteral("LPT\u00b2.zip")
                                         << QStringLiteral("Windows cannot store: LPT\u00b2 is a device name there");
        QTest::newRow("console input") << "conin$.cs"
                                       << "Windows cannot store: conin$ is a device name there";
        // This is the 8.3 form of .emberhollow-managed.json: the leading dot goes, six letters
        // stay, a tilde and a number follow, and the extension is cut to three letters.
        QTest::newRow("short name of the state file") << "EMBERH~1.JSO"
                                                      << "Windows could take for the short name";
        // More than one digit may follow the tilde as long as the base fits: "prog~12" has 7
        // characters.
        QTest::newRow("short name without extension") << "prog~12"
                                                      << "Windows could take for the short name";
        QTest::newRow("short name of a game file") << "data~1.pak"
                                                   << "Windows could take for the short name";
    }
    void why_unusable() {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        const auto why = filenames::why_unusable(name);
        if (reason.isEmpty()) {
            QVERIFY2(!why, qPrintable(why.value_or(QString())));
            QVERIFY(filenames::is_plain_name(name));
        } else {
            // The optional is tested first, so a name wrongly found usable fails with the text
            // "usable" instead of reading an empty optional.
            QVERIFY2(why && why->startsWith(reason), qPrintable(why.value_or(u"usable"_qs)));
            QVERIFY(!filenames::is_plain_name(name));
        }
        // A short-name shape only matters where such a name could open a file already there; Windows creates it.
        const bool alias_only = reason.startsWith(QLatin1String("Windows could take"));
        // Apart from the short-name rows both functions must agree on the whole text, not just its
        // start. For a usable name both must be empty.
        QCOMPARE(filenames::why_uncreatable(name), alias_only ? std::nullopt : why);
    }

    void storable_part_data() {
        QTest::addColumn<QString>("part");
        QTest::addColumn<QString>("stored");
        QTest::newRow("plain") << "game.exe"
                               << "game.exe";
        // An empty result means that nothing storable is left of the part, so callers have to
        // handle it.
        QTest::newRow("dot") << "."
                             << "";
        QTest::newRow("dot dot") << ".."
                                 << "";
        QTest::newRow("dots only") << "..."
                                   << "";
        // Dots and spaces at the end are dropped as one mixed run, not just the last character.
        QTest::newRow("trailing dots and spaces") << "file.txt. . "
                                                  << "file.txt";
        QTest::newRow("forbidden") << "a<b>c:d\"e|f?g*h"
                                   << "a_b_c_d_e_f_g_h";
        // The literal is split in two because "\x01c" would be read as a single hex escape. The
        // tab and the \x01 each become one underscore.
        QTest::newRow("control characters") << "a\tb\x01"
                                               "c"
                                            << "a_b_c";
        QTest::newRow("device") << "CON"
                                << "CON_";
        // The underscore goes before the dot, since one after the extension would leave "aux" as
        // the device word.
        QTest::newRow("device with extension") << "aux.c"
                                               << "aux_.c";
        // Stripping has to come before the device check: "nul. " becomes "nul", and only then is
        // it seen to need the underscore.
        QTest::newRow("device after stripping") << "nul. "
                                                << "nul_";
        QTest::newRow("device, space before dot") << "com1 .log"
                                                  << "com1_ .log";
        QTest::newRow("no device") << "console.log"
                                   << "console.log";
        // Short-name shapes pass unchanged, in line with why_uncreatable, which does not object to
        // them.
        QTest::newRow("short-name shape") << "PROGRA~1"
                                          << "PROGRA~1";
        QTest::newRow("short-name shape with extension") << "data~1.pak"
                                                         << "data~1.pak";
        QTest::newRow("tilde, not a short name") << "mod~beta.zip"
                                                 << "mod~beta.zip";
    }
    void storable_part() {
        QFETCH(QString, part);
        QFETCH(QString, stored);
        const QString got = filenames::storable_part(part);
        QCOMPARE(got, stored);
        // Whatever comes out must be a name that can be created. An empty result is left out,
        // because the empty name is refused by definition.
        if (!got.isEmpty())
            QVERIFY2(!filenames::why_uncreatable(got), qPrintable(filenames::why_uncreatable(got).value_or(QString())));
    }

    void is_mod_file_name_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("mod");
        QTest::newRow("zip") << "a_1.0.zip" << true;
        QTest::newRow("upper case") << "A.ZIP" << true;
        QTest::newRow("dll") << "x.dll" << true;
        QTest::newRow("cs") << "x.cs" << true;
        QTest::newRow("endpoint") << "download" << false;
        // Something has to stand before the extension.
        QTest::newRow("extension alone") << ".zip" << false;
        // The last extension decides, so an unfinished download does not count as a mod.
        QTest::newRow("part file") << "a.zip.part" << false;
        QTest::newRow("other") << "a.json" << false;
    }
    void is_mod_file_name() {
        QFETCH(QString, name);
        QFETCH(bool, mod);
        QCOMPARE(filenames::is_mod_file_name(name), mod);
    }

    void windows_identity_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("opened");
        QTest::newRow("case") << ".EmberHollow-Managed.JSON"
                              << ".EMBERHOLLOW-MANAGED.JSON";
        QTest::newRow("trailing dots and spaces") << "x.json. ."
                                                  << "X.JSON";
        // Everything from the NUL on is dropped, so "x.json", NUL, "junk" has the same identity as
        // "x.json".
        QTest::newRow("cut at NUL") << QStringLiteral("x.json") + QChar(0) + QStringLiteral("junk") << "X.JSON";
        // Full upper-casing would turn the sharp s into "SS" and make the name longer; here
        // letters are mapped one to one.
        QTest::newRow("sharp s stays one letter") << QStringLiteral("stra\u00dfe") << QStringLiteral("STRA\u00dfE");
    }
    void windows_identity() {
        QFETCH(QString, name);
        QFETCH(QString, opened);
        QCOMPARE(filenames::windows_identity(name), opened);
    }

    void case_rule_decides_sameness() {
        // This has to be read before the overrides below, as it checks the rule the program starts
        // with against what the test environment reports.
        QCOMPARE(filenames::case_rule(),
                 testing::names_ignore_case() ? filenames::CaseRule::Fold : filenames::CaseRule::Exact);
        filenames::detail::set_case_rule(filenames::CaseRule::Exact);
        QVERIFY(!filenames::same_file(u"Mod.zip"_qs, u"mod.zip"_qs));
        QVERIFY(filenames::same_file(u"mod.zip"_qs, u"mod.zip"_qs));
        filenames::detail::set_case_rule(filenames::CaseRule::Fold);
        QVERIFY(filenames::same_file(u"Mod.zip"_qs, u"mOD.ZIP"_qs));
        // Folding has to reach beyond ASCII: both accented letters differ in case between the two
        // names.
        QVERIFY(filenames::same_file(QStringLiteral("\u00c9t\u00e9.zip"), QStringLiteral("\u00e9T\u00c9.zip")));
        QVERIFY(!filenames::same_file(u"mod.zip"_qs, u"mod.zi"_qs));
        // Names that are the same file under the current rule must share a key, so a key made
        // under one rule should not be compared with one made under the other.
        QCOMPARE(filenames::key(u"a.Zip"_qs), filenames::key(u"A.zIP"_qs));
    }

    // One text, both cuts: a colon cuts only where a piece must not carry a drive or a stream.
    void last_piece_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("at_slashes");
        QTest::addColumn<QString>("at_colons_too");
        QTest::newRow("url") << "https://h.test/dl/Game%20Setup.exe"
                             << "Game%20Setup.exe"
                             << "Game%20Setup.exe";
        // Cutting at colons leaves just the port here, which shows why the caller has to choose
        // the cut that fits its text.
        QTest::newRow("host and port") << "https://h.test:8443"
                                       << "h.test:8443"
                                       << "8443";
        QTest::newRow("drive relative") << "C:evil.zip"
                                        << "C:evil.zip"
                                        << "evil.zip";
        QTest::newRow("stream") << "a/b.zip:x"
                                << "b.zip:x"
                                << "x";
        QTest::newRow("backslashes") << "a\\b\\c.dll"
                                     << "c.dll"
                                     << "c.dll";
        // The pieces are "a", "", ".", "b", "." and "". With the empty and dot pieces dropped, the
        // last one is "b".
        QTest::newRow("empty and dot pieces dropped") << "a//./b/./"
                                                      << "b"
                                                      << "b";
        // A dot dot is passed on as it is, so the caller still has to refuse it;
        // final_path_component does so below.
        QTest::newRow("dot dot stays") << "a/.."
                                       << ".."
                                       << "..";
        QTest::newRow("only cuts and dots") << "/./\\"
                                            << ""
                                            << "";
        QTest::newRow("colon alone") << ":"
                                     << ":"
                                     << "";
        QTest::newRow("empty") << ""
                               << ""
                               << "";
    }
    void last_piece() {
        QFETCH(QString, text);
        QFETCH(QString, at_slashes);
        QFETCH(QString, at_colons_too);
        QCOMPARE(filenames::last_piece(text, filenames::Cut::AtSlashes), at_slashes);
        QCOMPARE(filenames::last_piece(text, filenames::Cut::AtSlashesAndColons), at_colons_too);
    }

    void final_path_component_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QString>>("name");
        QTest::newRow("url path") << "https://h/files/x.zip" << std::optional(u"x.zip"_qs);
        // The NUL stays in the result, so a later name check can still refuse it; cutting it off
        // here would hide it.
        QTest::newRow("NUL kept for the check")
            << QStringLiteral("a/b") + QChar(0) << std::optional(QStringLiteral("b") + QChar(0));
        // No name is reported as an empty optional, not as an empty string.
        QTest::newRow("dot dot last") << "a/.." << std::optional<QString>();
    }
    void final_path_component() {
        QFETCH(QString, text);
        QFETCH(std::optional<QString>, name);
        QCOMPARE(filenames::final_path_component(text), name);
    }

private:
    // Read while the test object is built, before a test can override the rule, so it holds the
    // value cleanup has to restore.
    const filenames::CaseRule default_rule_ = filenames::case_rule();
};

// The tests need no window, so a core application is enough. The moc file is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestFilenames)
#include "tst_filenames.moc"
