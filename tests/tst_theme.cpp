/*
 * Checks the launcher's look against the real theme code: the style sheet, the choice of asset
 * folder, the registration of fonts and the loading of images. The sheet is compared as parsed
 * rules, so parse_rules first turns its text into pairs of selector and declarations. The other
 * tests reach real files through config::source_root() or the theme's own folder, and some steer
 * the theme with a folder override that is shared by the whole process. cleanup() takes that
 * override away again, whereas registered fonts stay, which is why the font checks sit together in
 * one function.
 */
#include "app/theme.h"

#include "modules/config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace thornmere;

namespace {

using Rules = QList<QPair<QString, QStringList>>;

// Selector and declarations of every rule, with runs of white space reduced to one space, so layout is free.
Rules parse_rules(const QString &sheet) {
    // Splitting at the closing brace leaves one selector, its opening brace and its body in a
    // chunk: "A { x : 1; }" gives "A { x : 1;" and from that the rule A with "x: 1". This takes a
    // flat sheet for granted; a brace or semicolon inside a quoted value would be split as well.
    Rules rules;
    const QStringList chunks = sheet.split(QLatin1Char('}'));
    for (int i = 0; i < chunks.size(); ++i) {
        const QString chunk = chunks[i].trimmed();
        if (chunk.isEmpty()) {
            // A sheet that ends with a closing brace leaves one empty chunk at the end, which is
            // skipped. An empty chunk elsewhere means a closing brace with no rule before it; it
            // becomes a marker entry, so the comparison fails rather than passing over it.
            if (i != chunks.size() - 1)
                rules.append({QStringLiteral("<empty rule>"), {}});
            continue;
        }
        const qsizetype brace = chunk.indexOf(QLatin1Char('{'));
        // Text without an opening brace, such as stray words after the last rule, is kept under a
        // marker for the same reason.
        if (brace < 0) {
            rules.append({QStringLiteral("<no brace> ") + chunk, {}});
            continue;
        }
        QStringList declarations;
        // The semicolon that closes the last declaration leaves an empty part behind it, which the
        // isEmpty() check below drops.
        for (const QString &part : chunk.mid(brace + 1).split(QLatin1Char(';'))) {
            QString decl = part.simplified();
            // Brings "color:#fff" and "color : #fff" to the same "color: #fff". The pattern
            // matches each colon in the declaration, so one inside a value would get a space too.
            decl.replace(QRegularExpression(QStringLiteral("\\s*:\\s*")), QStringLiteral(": "));
            if (!decl.isEmpty())
                declarations << decl;
        }
        rules.append({chunk.left(brace).simplified(), declarations});
    }
    return rules;
}

// QFile::copy does not overwrite, so the result is false when the target already exists as well as
// when the source cannot be read.
bool copy_asset(const QString &name, const QString &to) {
    return QFile::copy(config::source_root().value() + QStringLiteral("/assets/") + name, to + QLatin1Char('/') + name);
}

} // namespace

class TestTheme : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this after each test function, also when a check in it has failed, so an
    // override cannot leak into the next one.
    void cleanup() { theme::detail::set_asset_dir_override(std::nullopt); }

    void stylesheet_holds_every_rule_in_order() {
        // The order counts, not just the content: where two matching Qt style rules are equally
        // specific, the later one wins. QPushButton:hover and QPushButton:disabled are such a
        // pair.
        const Rules expected = {
            {"QWizard, QWizardPage, QWidget",
             {"background-color: #0b0a0f", "color: #efece4", "font-family: \"Segoe UI\", sans-serif",
              "font-size: 14px"}},
            {"QLabel#H1",
             {"font-family: \"Syne\", \"Segoe UI\", sans-serif", "font-size: 30px", "font-weight: 800",
              "color: #efece4"}},
            {"QLabel#H2",
             {"font-family: \"Syne\", \"Segoe UI\", sans-serif", "font-size: 20px", "font-weight: 700",
              "color: #efece4"}},
            {"QLabel#Muted", {"color: #8d8a92"}},
            {"QLabel#UpdateNudge",
             {"background-color: #15131b", "border: 1px solid #c9a24a", "border-radius: 6px", "color: #efece4",
              "padding: 10px 12px"}},
            {"QLabel#Mono, QPlainTextEdit", {"font-family: \"DM Mono\", \"Consolas\", monospace", "font-size: 12px"}},
            {"QFrame#Banner", {"background-color: #15131b", "border-bottom: 2px solid #c9a24a"}},
            {"QPlainTextEdit",
             {"background-color: #1c1a24", "border: 1px solid #2a2733", "border-radius: 6px", "color: #8d8a92",
              "padding: 8px"}},
            {"QProgressBar",
             {"background-color: #1c1a24", "border: 1px solid #2a2733", "border-radius: 8px", "height: 18px",
              "text-align: center", "color: #efece4"}},
            {"QProgressBar::chunk", {"background-color: #c9a24a", "border-radius: 7px"}},
            {"QPushButton",
             {"background-color: #15131b", "border: 1px solid #2a2733", "border-radius: 6px", "padding: 8px 18px",
              "color: #efece4"}},
            {"QPushButton:hover", {"border-color: #c9a24a"}},
            {"QPushButton:default", {"background-color: #c9a24a", "border-color: #c9a24a", "color: #0b0a0f"}},
            {"QPushButton:default:hover", {"background-color: #e6c97a"}},
            {"QPushButton#Primary",
             {"background-color: #c9a24a", "border-color: #c9a24a", "color: #0b0a0f", "padding: 8px 20px",
              "font-weight: 600"}},
            {"QPushButton#Primary:hover", {"background-color: #e6c97a"}},
            {"QPushButton#Primary:disabled", {"background-color: #15131b", "color: #8d8a92", "border-color: #2a2733"}},
            {"QPushButton:disabled", {"color: #8d8a92", "border-color: #2a2733"}},
            {"QCheckBox", {"spacing: 10px"}},
            {"QCheckBox::indicator",
             {"width: 20px", "height: 20px", "border: 1px solid #2a2733", "border-radius: 4px", "background: #1c1a24"}},
            {"QCheckBox::indicator:checked", {"background: #c9a24a", "border-color: #c9a24a"}},
            {"QLineEdit",
             {"background-color: #1c1a24", "border: 1px solid #2a2733", "border-radius: 6px", "padding: 6px 8px",
              "color: #efece4"}},
        };
        const Rules actual = parse_rules(theme::stylesheet());
        // Compared before the loop because a failed QCOMPARE leaves the function, which keeps the
        // index into actual within range.
        QCOMPARE(actual.size(), expected.size());
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QCOMPARE(actual[i].first, expected[i].first);
            QCOMPARE(actual[i].second, expected[i].second);
        }
    }

    void asset_dir_prefers_the_packed_folder() {
        QCOMPARE(theme::detail::asset_dir(), config::source_root().value() + QStringLiteral("/assets"));
        const QString packed = QCoreApplication::applicationDirPath() + QStringLiteral("/assets");
        // The guard below removes this folder with its contents, so the test goes on only if it is
        // going to make the folder itself.
        QVERIFY2(!QFileInfo::exists(packed), "a stale assets folder lies beside the test program");
        QVERIFY(QDir().mkdir(packed));
        // Set up as soon as the folder exists, so it also goes when the comparison below fails.
        // While it stands, other test programs in the same directory find it too.
        const auto remove = qScopeGuard([&] { QDir(packed).removeRecursively(); });
        QCOMPARE(theme::detail::asset_dir(), packed);
    }

    // Registration is process-wide and cumulative, so the steps go from fewer fonts to more.
    void fonts_register_what_is_present() {
        const auto has = [](const QString &family) { return QFontDatabase::families().contains(family); };
        // With the families installed on the system, the checks that a font is not there yet could
        // not hold, whatever load_fonts() does.
        if (has(QStringLiteral("Syne")) || has(QStringLiteral("DM Mono")))
            QSKIP("the machine has the theme's fonts installed system-wide");

        QTemporaryDir empty;
        // First step: the folder does not exist at all, and loading has to come through that
        // without registering the font.
        theme::detail::set_asset_dir_override(empty.path() + QStringLiteral("/missing"));
        theme::load_fonts();
        QVERIFY(!has(QStringLiteral("Syne")));

        QTemporaryDir partial;
        // Second step: one real font beside a damaged file that bears a real font's name. The
        // damaged one must not keep the good one from being registered.
        QVERIFY(copy_asset(QStringLiteral("Syne-Bold.ttf"), partial.path()));
        QFile junk(partial.path() + QStringLiteral("/DMMono-Regular.ttf"));
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("not a font");
        junk.close();
        theme::detail::set_asset_dir_override(partial.path());
        theme::load_fonts();
        QVERIFY(has(QStringLiteral("Syne")));
        QVERIFY(!has(QStringLiteral("DM Mono")));

        // Third step: without an override the theme finds its own folder. Syne is registered
        // already, so this also loads a family for the second time.
        theme::detail::set_asset_dir_override(std::nullopt);
        theme::load_fonts();
        QVERIFY(has(QStringLiteral("Syne")));
        QVERIFY(has(QStringLiteral("DM Mono")));
    }

    void asset_pixmap_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("present");
        QTest::newRow("the icon") << "thornmere.ico" << true;
        QTest::newRow("missing file") << "nothing-here.png" << false;
        QTest::newRow("not an image") << "OFL.txt" << false;
    }
    void asset_pixmap() {
        QFETCH(QString, name);
        QFETCH(bool, present);
        // Failure is told by an empty optional, not by a null pixmap inside a filled one, hence
        // the extra isNull() check for the row that has an image.
        const auto pixmap = theme::asset_pixmap(name);
        QCOMPARE(pixmap.has_value(), present);
        if (present)
            QVERIFY(!pixmap->isNull());
    }
};

// QTEST_MAIN creates the GUI application object that QFontDatabase and QPixmap need.
QTEST_MAIN(TestTheme)
#include "tst_theme.moc"
