/*
 * Checks how a mod's releases are read from a Mod DB answer, ordered by version and chosen for a
 * game version or a pin, and how the client behaves over HTTP. The first half calls the parsing,
 * comparing and picking functions directly on table rows. The second half points a ModDbClient at
 * a loopback server with scripted replies, runs its asynchronous calls through run_blocking, and
 * checks results, exceptions and the requests the server saw. A client without a shared HTTP
 * client must be opened before a fetch and closed after it.
 */
#include "modules/moddb.h"

#include "loopbackserver.h"
#include "testenv.h"

#include <QNetworkAccessManager>
#include <QTest>

using namespace thornmere;
using namespace thornmere::moddb;
using Key = std::array<qint64, 5>;
// QtTest can only carry registered types in its data columns. The alias Key is needed because the
// comma in std::array<qint64, 5> would split the macro's argument in two.
Q_DECLARE_METATYPE(Key)
Q_DECLARE_METATYPE(std::vector<thornmere::moddb::Release>)
Q_DECLARE_METATYPE(QList<thornmere::testing::Reply>)
Q_DECLARE_METATYPE(thornmere::testing::Reply)

namespace {

// Fills every field of the key of a text that holds no version. Being below zero, it sorts under
// the smallest real version, 0.0.
constexpr qint64 U = -1;
// Version numbers too large for qint64 are expected to stop at this value instead of wrapping or
// failing.
constexpr qint64 MAX = std::numeric_limits<qint64>::max();

json::Json parse(const char *text) { return json::Json::parse(text); }

// "version|mainfile|tag,tag|filename" per release, ';' between releases; "-" is an empty mainfile.
std::vector<Release> releases_of(const QString &compact) {
    // Missing fields are harmless, since QStringList::value gives an empty string past the end:
    // "1.0|a|" makes a release with no tags and no filename.
    std::vector<Release> out;
    // Skipping empty parts makes the empty text an empty list; without it, "" would split into one
    // blank release.
    for (const QString &item : compact.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // Empty parts are kept here, unlike in the other two splits, because the fields are found
        // by position. In "1.2.0|b|" the third field must stay the tag list.
        const QStringList f = item.split(QLatin1Char('|'));
        Release r;
        r.modversion = f.value(0);
        r.mainfile = f.value(1) == QLatin1String("-") ? QString() : f.value(1);
        for (const QString &t : f.value(2).split(QLatin1Char(','), Qt::SkipEmptyParts))
            r.tags.push_back(t);
        r.filename = f.value(3);
        out.push_back(r);
    }
    return out;
}

// Name the expected exception type as E; F is deduced. Only E is caught, so an exception of an
// unrelated type leaves this helper and fails the test instead of passing for the expected one.
template <typename E, typename F> QString message_of(F &&f) {
    try {
        f();
    } catch (const E &e) {
        return e.message();
    }
    // A text no exception is expected to carry, so a call that wrongly succeeds shows up as a
    // readable mismatch.
    return QStringLiteral("<no error>");
}

} // namespace

// QtTest runs the private slots in the order declared. A slot ending in _data fills a table first,
// and the slot of the same name without the suffix then runs once per row. The two members live as
// long as the test object, so the shortened retry waits and the environment cover every row.
class TestModDb : public QObject {
    Q_OBJECT

    // The retry waits shrink a hundredfold; the texts still name the waits as meant.
    const testing::ScopedRetryTimeScale quick_retries{0.01};

private slots:
    // QtTest calls this slot by its name, once, before the first test, so it takes effect ahead of
    // the first request.
    void initTestCase() { testing::trust_test_ca(); }

    void version_keys_data();
    void version_keys();
    void compare_data();
    void compare();
    void supports_data();
    void supports();
    void pick_data();
    void pick();
    void payload_data();
    void payload();
    void not_found_data();
    void not_found();
    void payload_shape_errors_data();
    void payload_shape_errors();

    void request_path_is_one_segment_data();
    void request_path_is_one_segment();
    void dot_references_are_refused();
    void fetch_without_client_asserts();
    void own_client_does_not_follow_redirects();
    void shared_client_settings_apply();
    void http_and_json_errors();
    void answers_are_capped_data();
    void answers_are_capped();
    void resolve_picks_from_answer();
    void requests_are_retried_data();
    void requests_are_retried();

private:
    // Built with the test object, before any slot runs, and released after the last one.
    testing::TestEnv env_;
};

void TestModDb::version_keys_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<Key>("key");
    // The key reads major, minor, patch, channel, channel number. The channel is 0 for pre, 1 for
    // rc and 2 for stable, so comparing the fields from left to right puts 1.22.0-pre.1 under
    // 1.22.0-rc.1 under 1.22.0.
    const Key unparseable{U, U, U, U, U};
    QTest::newRow("pre") << "1.22.0-pre.1" << Key{1, 22, 0, 0, 1};
    QTest::newRow("rc") << "1.22.0-rc.1" << Key{1, 22, 0, 1, 1};
    QTest::newRow("stable") << "1.22.0" << Key{1, 22, 0, 2, 0};
    QTest::newRow("rc.76") << "2.1.0-rc.76" << Key{2, 1, 0, 1, 76};
    QTest::newRow("3.0.4") << "3.0.4" << Key{3, 0, 4, 2, 0};
    // One leading v of either case is dropped, and a missing patch counts as 0.
    QTest::newRow("v prefix") << "v1.2" << Key{1, 2, 0, 2, 0};
    QTest::newRow("V prefix") << "V1.2" << Key{1, 2, 0, 2, 0};
    QTest::newRow("leading zeros") << "01.02" << Key{1, 2, 0, 2, 0};
    QTest::newRow("surrounding space") << " 1.2 " << Key{1, 2, 0, 2, 0};
    // A channel counts only with a number behind it. "1.2.0-rc" therefore reads as stable 1.2.0,
    // while "1.2.0-rc.0" in the next row is a true candidate with number 0.
    QTest::newRow("channel without number") << "1.2.0-rc" << Key{1, 2, 0, 2, 0};
    QTest::newRow("rc.0") << "1.2.0-rc.0" << Key{1, 2, 0, 1, 0};
    // Only pre and rc are channels. Other suffixes are dropped as trailing text, which leaves the
    // version stable.
    QTest::newRow("beta is no channel") << "1.2-beta" << Key{1, 2, 0, 2, 0};
    QTest::newRow("alpha is no channel") << "1.2.0-alpha.3" << Key{1, 2, 0, 2, 0};
    QTest::newRow("prerelease") << "1.2.3-prerelease.1" << Key{1, 2, 3, 2, 0};
    // The separator before the channel, and the dot between channel and number, may both be left
    // out.
    QTest::newRow("rc2") << "1.22.0rc2" << Key{1, 22, 0, 1, 2};
    QTest::newRow("-rc2") << "1.22.0-rc2" << Key{1, 22, 0, 1, 2};
    QTest::newRow(".rc.2") << "1.22.0.rc.2" << Key{1, 22, 0, 1, 2};
    QTest::newRow("RC upper") << "1.22.0-RC.2" << Key{1, 22, 0, 1, 2};
    QTest::newRow("no patch pre") << "1.22-pre.1" << Key{1, 22, 0, 0, 1};
    QTest::newRow(".pre1") << "1.22.pre1" << Key{1, 22, 0, 0, 1};
    // From here to the space row, the channel is spelt in a way that is not accepted: a dash or
    // two dots before the number, or a doubled dash, underscore or space before the channel. The
    // base version still counts and the rest is ignored.
    QTest::newRow("rc-2") << "1.2.3-rc-2" << Key{1, 2, 3, 2, 0};
    QTest::newRow("--rc") << "1.2.3--rc.1" << Key{1, 2, 3, 2, 0};
    QTest::newRow("rc..1") << "1.2.3-rc..1" << Key{1, 2, 3, 2, 0};
    QTest::newRow("_rc1") << "1.2.3_rc1" << Key{1, 2, 3, 2, 0};
    QTest::newRow("space before rc") << "1.2.3 -rc.1" << Key{1, 2, 3, 2, 0};
    // Reading stops after what fits the pattern, so a fourth number, a suffix after the channel
    // number or an "x" in place of the patch does not spoil the key.
    QTest::newRow("fourth number") << "1.2.3.4" << Key{1, 2, 3, 2, 0};
    QTest::newRow("hotfix") << "1.2.3-rc.1-hotfix" << Key{1, 2, 3, 1, 1};
    QTest::newRow("pre.3.1") << "1.21.0-pre.3.1" << Key{1, 21, 0, 0, 3};
    QTest::newRow("1.2.x") << "1.2.x" << Key{1, 2, 0, 2, 0};
    // Both the major and the channel number exceed 9223372036854775807 and are held at it, while
    // the fields between them keep their own values.
    QTest::newRow("huge numbers saturate")
        << "99999999999999999999999.1.0-rc.123456789012345678901" << Key{MAX, 1, 0, 1, MAX};
    // The largest value that fits is read as itself, which makes it indistinguishable from a
    // saturated one.
    QTest::newRow("qint64 max exactly") << "9223372036854775807.0" << Key{MAX, 0, 0, 2, 0};
    QTest::newRow("empty") << "" << unparseable;
    // At least two numbers joined by a dot are needed; "1" and "1." hold no version.
    QTest::newRow("one number") << "1" << unparseable;
    QTest::newRow("dangling dot") << "1." << unparseable;
    QTest::newRow("latest") << "latest" << unparseable;
    // Just one v is dropped, and a digit must follow it directly.
    QTest::newRow("vv") << "vv1.2" << unparseable;
    QTest::newRow("v space") << "v 1.2" << unparseable;
    // This is the text a null modversion turns into when a payload is read, so it has to stay
    // unparseable.
    QTest::newRow("None") << "None" << unparseable;
    // Unicode classes these two characters as decimal digits, so a check wider than 0 to 9 would
    // read the text as 1.2.
    QTest::newRow("arabic-indic digits are no digits") << QString::fromUtf8("\u0661.\u0662") << unparseable;
}

void TestModDb::version_keys() {
    QFETCH(QString, text);
    QFETCH(Key, key);
    QCOMPARE(parse_version(text).as_tuple(), key);
}

void TestModDb::compare_data() {
    QTest::addColumn<std::optional<QString>>("a");
    QTest::addColumn<std::optional<QString>>("b");
    QTest::addColumn<int>("expected");
    // QtTest demands the exact column type for each value. Taking optional parameters lets the
    // rows pass plain strings and std::nullopt alike, converted here.
    auto row = [](const char *name, std::optional<QString> a, std::optional<QString> b, int r) {
        QTest::newRow(name) << a << b << r;
    };
    row("pre < rc", u"1.22.0-pre.1"_qs, u"1.22.0-rc.1"_qs, -1);
    row("rc < stable", u"1.22.0-rc.1"_qs, u"1.22.0"_qs, -1);
    // As text "1.10" sorts before "1.9"; as numbers 10 is above 9.
    row("by value, not text", u"1.10"_qs, u"1.9"_qs, 1);
    row("channel numbers by value", u"1.2.3-pre.10"_qs, u"1.2.3-pre.9"_qs, 1);
    // The channel decides only between equal base versions: patch 2 against 3 settles this before
    // stable against pre is looked at.
    row("base before channel", u"1.2.2"_qs, u"1.2.3-pre.1"_qs, -1);
    row("rc.5 before stable", u"1.2.3-rc.5"_qs, u"1.2.3"_qs, -1);
    row("v1.2 == 01.02", u"v1.2"_qs, u" 01.02 "_qs, 0);
    row("rc without number == stable", u"1.2.0-rc"_qs, u"1.2.0"_qs, 0);
    row("rc.0 below stable", u"1.2.0-rc.0"_qs, u"1.2.0"_qs, -1);
    row("trailing text ignored", u"1.2.3.4"_qs, u"1.2.3"_qs, 0);
    // The unparseable key of -1 fields lies under the zeros of 0.0, so any real version beats a
    // word.
    row("latest below 0.0", u"latest"_qs, u"0.0"_qs, -1);
    row("0.0 above latest", u"0.0"_qs, u"latest"_qs, 1);
    // Texts without a version share one key and so compare equal, whatever they say. An absent or
    // empty text belongs to the same group.
    row("two words equal", u"latest"_qs, u"nightly"_qs, 0);
    row("absent equals empty", std::nullopt, u""_qs, 0);
    row("absent below version", std::nullopt, u"0.0"_qs, -1);
    // The left side is held at 9223372036854775807, one above the right side. Against
    // 9223372036854775807.0 it would be a tie.
    row("saturated still above smaller", u"99999999999999999999.0"_qs, u"9223372036854775806.0"_qs, 1);
}

void TestModDb::compare() {
    QFETCH(std::optional<QString>, a);
    QFETCH(std::optional<QString>, b);
    QFETCH(int, expected);
    // The exact value is compared, not just its sign, so the result has to be -1, 0 or 1.
    QCOMPARE(compare_versions(a, b), expected);
}

void TestModDb::supports_data() {
    QTest::addColumn<QStringList>("tags");
    QTest::addColumn<std::optional<QString>>("game_version");
    QTest::addColumn<bool>("expected");
    QTest::newRow("exact") << QStringList{u"1.20.0"_qs, u"1.21.0"_qs} << std::optional(u"1.21.0"_qs) << true;
    // Both the tag and the game version are trimmed and then lose their leading v or V letters
    // before they are compared.
    QTest::newRow("spaced v tag") << QStringList{u" v1.21.0 "_qs} << std::optional(u"1.21.0"_qs) << true;
    // Any run of leading v letters goes here, whereas version parsing drops a single one and finds
    // no version in "vv1.2".
    QTest::newRow("vV tag") << QStringList{u"vV1.21.0"_qs} << std::optional(u"1.21.0"_qs) << true;
    QTest::newRow("v game version") << QStringList{u"1.21.0"_qs} << std::optional(u"v1.21.0"_qs) << true;
    // Tags match as text. Version comparison would call 1.21 and 1.21.0 equal, but a release
    // tagged 1.21 does not support game version 1.21.0.
    QTest::newRow("text, not version") << QStringList{u"1.21"_qs} << std::optional(u"1.21.0"_qs) << false;
    // Trimming comes before the v is dropped and is not repeated, so " 1.21.0" with its space is
    // left and does not match.
    QTest::newRow("space after v stays") << QStringList{u"v 1.21.0"_qs} << std::optional(u"1.21.0"_qs) << false;
    QTest::newRow("case matters") << QStringList{u"1.21.0-RC.1"_qs} << std::optional(u"1.21.0-rc.1"_qs) << false;
    QTest::newRow("empty tag, empty gv") << QStringList{u""_qs} << std::optional(u""_qs) << true;
    // The tag shrinks to nothing, and an absent game version counts as the empty text, so the two
    // are equal.
    QTest::newRow("v-only tag, absent gv") << QStringList{u"vvV"_qs} << std::optional<QString>() << true;
    // Even an empty game version needs a tag to match; an empty tag list supports nothing.
    QTest::newRow("no tags") << QStringList{} << std::optional(u""_qs) << false;
}

void TestModDb::supports() {
    QFETCH(QStringList, tags);
    QFETCH(std::optional<QString>, game_version);
    QFETCH(bool, expected);
    Release r;
    r.tags.assign(tags.begin(), tags.end());
    QCOMPARE(r.supports(game_version), expected);
}

void TestModDb::pick_data() {
    QTest::addColumn<QString>("releases");
    QTest::addColumn<QString>("game_version");
    QTest::addColumn<std::optional<QString>>("pin");
    QTest::addColumn<QString>("expected"); // the chosen mainfile, or the NoCompatibleRelease message
    const std::optional<QString> none;
    // 3.0.0 is out for its tag. Of the three tagged 1.21, the stable 2.0.0 beats both its own rc.3
    // and 1.9.0.
    QTest::newRow("newest compatible, any order") << "2.0.0-rc.3|a|1.21;1.9.0|b|1.21;2.0.0|c|1.21;3.0.0|d|1.22"
                                                  << "1.21" << none << "c";
    // 2.0.0 and v2.0 have the same key, so a later release replaces the best so far only if it is
    // strictly newer.
    QTest::newRow("tie keeps API order") << "2.0.0|first|1.21;v2.0|second|1.21"
                                         << "1.21" << none << "first";
    QTest::newRow("unparseable only as last resort") << "latest|a|1.21;0.0.1|b|1.21"
                                                     << "1.21" << none << "b";
    // Both words share the unparseable key, so the tie rule applies and the first stays.
    QTest::newRow("unparseable when nothing else") << "latest|a|1.21;nightly|b|1.21"
                                                   << "1.21" << none << "a";
    // A release without a mainfile is left out before versions are compared, so 9.0 cannot win and
    // leave the caller nothing to download.
    QTest::newRow("no mainfile never chosen") << "9.0|-|1.21;1.0|b|1.21"
                                              << "1.21" << none << "b";
    QTest::newRow("none supports") << "1.0|a|1.20"
                                   << "1.21" << none << "No release supports game version 1.21";
    // The message repeats the game version as passed in, spaces and v included, although matching
    // itself works on the trimmed form.
    QTest::newRow("empty list, no pin") << ""
                                        << " v1.21 " << none << "No release supports game version  v1.21 ";
    // A pin is compared as a version, so v1.2 finds 1.2.0, and it wins although that release is
    // tagged for another game version.
    QTest::newRow("pin ignores tags") << "2.0|a|1.21;1.2.0|b|1.19"
                                      << "1.21" << std::optional(u"v1.2"_qs) << "b";
    // The pin has no channel number, so it reads as stable 1.2.0.
    QTest::newRow("pin rc without number") << "1.2.0|b|"
                                           << "1.21" << std::optional(u"1.2.0-rc"_qs) << "b";
    QTest::newRow("pin, first equal wins") << "1.2|a|;1.2.0|b|"
                                           << "x" << std::optional(u"1.2.0"_qs) << "a";
    QTest::newRow("empty pin means none") << "1.0|a|1.21;2.0|b|1.21"
                                          << "1.21" << std::optional(u""_qs) << "b";
    // A pin without a version equals any release without one: "nightly" skips 1.0 and takes
    // "latest".
    QTest::newRow("pin word matches word") << "1.0|a|;latest|b|"
                                           << "1.21" << std::optional(u"nightly"_qs) << "b";
    // The release with the pinned version has no mainfile. It is neither chosen nor counted, which
    // is why the message says 1 and not 2.
    QTest::newRow("pin on unusable only, counted out")
        << "1.2|-|;1.3|b|"
        << "1.21" << std::optional(u"1.2"_qs) << "Pinned version '1.2' not found among 1 releases";
    QTest::newRow("pin on empty list") << ""
                                       << "1.21" << std::optional(u"1.0"_qs)
                                       << "Pinned version '1.0' not found among 0 releases";
    // Text in messages is quoted as Python's repr does it: single quotes, or double quotes if the
    // text holds an apostrophe.
    QTest::newRow("pin with apostrophe") << "1.0|a|"
                                         << "1.21" << std::optional(u"it's"_qs)
                                         << "Pinned version \"it's\" not found among 1 releases";
}

void TestModDb::pick() {
    QFETCH(QString, releases);
    QFETCH(QString, game_version);
    QFETCH(std::optional<QString>, pin);
    QFETCH(QString, expected);
    const auto list = releases_of(releases);
    // One string takes either outcome, the mainfile or the message, so that a single expected
    // column serves both kinds of row.
    QString got;
    try {
        got = pick_release(list, game_version, pin).mainfile;
    } catch (const NoCompatibleRelease &e) {
        got = e.message();
    }
    QCOMPARE(got, expected);
}

void TestModDb::payload_data() {
    QTest::addColumn<QString>("payload");
    QTest::addColumn<std::vector<Release>>("expected");
    // A missing mod, missing releases and null releases all mean an empty list, not an error, as
    // long as the status is 200.
    QTest::newRow("no mod") << R"({"statuscode":"200"})" << std::vector<Release>{};
    QTest::newRow("mod without releases") << R"({"mod":{"name":"x"},"statuscode":"200"})" << std::vector<Release>{};
    QTest::newRow("null releases") << R"({"mod":{"releases":null},"statuscode":"200"})" << std::vector<Release>{};
    // The status may come as a number or a string, since both read as "200".
    QTest::newRow("numeric 200") << R"({"mod":{"releases":[{"modversion":"1.0","mainfile":"u"}]},"statuscode":200})"
                                 << std::vector<Release>{{u"1.0"_qs, u"u"_qs, {}, {}}};
    // Unknown fields such as releaseid are ignored and numbers become text. A null mainfile turns
    // into an empty string, a null tag keeps its place as an empty one, and an absent modversion
    // is empty while a null one reads "None".
    QTest::newRow("fields and conversions, order kept")
        << R"({"mod":{"releases":[
               {"modversion":"0.8.2","mainfile":"https://cdn/x.zip?dl=x 1.zip","tags":["1.19.8",null,"1.18.2-rc.2"],
                "filename":"canjewelry_v0.8.2.zip","releaseid":7},
               {"modversion":0,"mainfile":null,"filename":""},
               {"mainfile":"u","tags":[]},
               {"modversion":null,"mainfile":"w","filename":12}]},"statuscode":"200"})"
        << std::vector<Release>{{u"0.8.2"_qs,
                                 u"https://cdn/x.zip?dl=x 1.zip"_qs,
                                 {u"1.19.8"_qs, QString(), u"1.18.2-rc.2"_qs},
                                 u"canjewelry_v0.8.2.zip"_qs},
                                {u"0"_qs, {}, {}, {}},
                                {{}, u"u"_qs, {}, {}},
                                // A null version must never parse as one.
                                {u"None"_qs, u"w"_qs, {}, u"12"_qs}};
}

void TestModDb::payload() {
    QFETCH(QString, payload);
    QFETCH(std::vector<Release>, expected);
    // The reference serves only to name the mod in error messages, so its value has no effect on
    // these rows.
    QCOMPARE(releases_from_payload(json::Json::parse(payload.toStdString()), u"abc"_qs), expected);
}

void TestModDb::not_found_data() {
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("ref");
    QTest::addColumn<QString>("message");
    // The status inside the body decides, apart from the HTTP status: the server may answer 200
    // and still report the mod as missing.
    QTest::newRow("404 in a 200 answer") << R"({"statuscode":"404"})"
                                         << "abc"
                                         << "Mod DB returned status 404 for 'abc'";
    // An absent status is no success, even with a mod present, and is printed as None.
    QTest::newRow("absent status") << R"({"mod":{}})"
                                   << "abc"
                                   << "Mod DB returned status None for 'abc'";
    // The status is compared as text, and the float prints as "200.0", which differs from "200".
    QTest::newRow("200.0 is not 200") << R"({"statuscode":200.0})"
                                      << "abc"
                                      << "Mod DB returned status 200.0 for 'abc'";
    QTest::newRow("apostrophe in ref") << R"({"statuscode":"404"})"
                                       << "it's"
                                       << "Mod DB returned status 404 for \"it's\"";
    QTest::newRow("no-break space and line separator escaped")
        << R"({"statuscode":"404"})" << QString::fromUtf8("a\u00a0b\u2028c")
        << "Mod DB returned status 404 for 'a\\xa0b\\u2028c'";
    QTest::newRow("other separators escaped, the plain space kept")
        << R"({"statuscode":"404"})" << QString::fromUtf8("a b\u3000c\u2029")
        << "Mod DB returned status 404 for 'a b\\u3000c\\u2029'";
    QTest::newRow("printable non-ASCII kept") << R"({"statuscode":"404"})" << QString::fromUtf8("caf\u00e9")
                                              << QString::fromUtf8("Mod DB returned status 404 for 'caf\u00e9'");
}

void TestModDb::not_found() {
    QFETCH(QString, payload);
    QFETCH(QString, ref);
    QFETCH(QString, message);
    QCOMPARE(message_of<ModNotFound>([&] { releases_from_payload(json::Json::parse(payload.toStdString()), ref); }),
             message);
}

void TestModDb::payload_shape_errors_data() {
    QTest::addColumn<QString>("payload");
    // Null or absent parts give an empty list, but a part of the wrong JSON type raises
    // ModDbFormatError, at whichever level it sits.
    QTest::newRow("not an object") << "[]";
    QTest::newRow("mod not an object") << R"({"mod":[1],"statuscode":"200"})";
    QTest::newRow("releases not a list") << R"({"mod":{"releases":{"a":1}},"statuscode":"200"})";
    QTest::newRow("release not an object") << R"({"mod":{"releases":["x"]},"statuscode":"200"})";
    QTest::newRow("tags not a list") << R"({"mod":{"releases":[{"tags":"1.21"}]},"statuscode":"200"})";
}

void TestModDb::payload_shape_errors() {
    QFETCH(QString, payload);
    // The apostrophe in the reference shows that this message quotes it by the same rule as the
    // not-found one.
    const QString msg = message_of<ModDbFormatError>(
        [&] { releases_from_payload(json::Json::parse(payload.toStdString()), u"it's"_qs); });
    // Just the quoted reference is checked, so the rest of the wording may change freely.
    QVERIFY2(msg.contains(QLatin1String("\"it's\"")), qPrintable(msg));
}

void TestModDb::request_path_is_one_segment_data() {
    QTest::addColumn<QString>("ref");
    QTest::addColumn<QByteArray>("raw_path");
    QTest::newRow("plain id") << "canjewelry" << QByteArray("/api/mod/canjewelry");
    QTest::newRow("asset id") << "1234" << QByteArray("/api/mod/1234");
    QTest::newRow("unreserved kept") << "a-b_c.d~e" << QByteArray("/api/mod/a-b_c.d~e");
    // An unescaped slash would start a second path segment and so ask for another resource.
    QTest::newRow("slash") << "a/b" << QByteArray("/api/mod/a%2Fb");
    // Left unescaped, the question mark and the hash would cut the path short: "b" would go out as
    // a query and "c" as a fragment, which is not sent.
    QTest::newRow("query and fragment") << "a?b#c" << QByteArray("/api/mod/a%3Fb%23c");
    QTest::newRow("percent") << "100%" << QByteArray("/api/mod/100%25");
    QTest::newRow("space") << "my mod" << QByteArray("/api/mod/my%20mod");
    QTest::newRow("non-ASCII as UTF-8") << QString::fromUtf8("café") << QByteArray("/api/mod/caf%C3%A9");
    // With its slash escaped, "..%2Fx" is one segment and no longer a step up, so it is sent and
    // not refused like a bare "..".
    QTest::newRow("dot-dot inside") << "../x" << QByteArray("/api/mod/..%2Fx");
    QTest::newRow("empty") << "" << QByteArray("/api/mod/");
}

void TestModDb::request_path_is_one_segment() {
    QFETCH(QString, ref);
    QFETCH(QByteArray, raw_path);
    testing::LoopbackServer server;
    server.set_fallback([](const testing::SeenRequest &) {
        return testing::Reply::json(parse(R"({"mod":{"releases":[]},"statuscode":"200"})"));
    });
    // The base address ends in a slash here and has none in the later tests. Both forms must lead
    // to a single slash before "mod".
    ModDbClient client(std::nullopt, server.origin() + u"/api/"_qs);
    http::run_blocking(client.open());
    const auto releases = http::run_blocking(client.fetch_releases(ref));
    http::run_blocking(client.close());
    QVERIFY(releases.empty());
    const auto seen = server.requests();
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].method, QByteArray("GET"));
    // The path is compared in its raw, still escaped form; once decoded, a%2Fb and a/b would look
    // the same.
    QCOMPARE(seen[0].raw_path, raw_path);
    QVERIFY(seen[0].query.isEmpty());
}

void TestModDb::dot_references_are_refused() {
    // Every HTTP stack folds "." and ".." segments away, so they would name another resource.
    ModDbClient client(std::nullopt, u"https://127.0.0.1:9/api"_qs);
    http::run_blocking(client.open());
    for (const QString &ref : {u"."_qs, u".."_qs}) {
        // No server is started in this test. The refusal has to come from the reference itself, as
        // a ValueError that quotes it.
        const QString msg = message_of<ValueError>([&] { http::run_blocking(client.fetch_releases(ref)); });
        QVERIFY2(msg.contains(json::quoted(ref)), qPrintable(msg));
    }
    http::run_blocking(client.close());
}

void TestModDb::fetch_without_client_asserts() {
    ModDbClient client(std::nullopt, u"https://127.0.0.1:9/api"_qs);
    // Ownership follows from the std::nullopt passed to the constructor and holds before open has
    // been called.
    QVERIFY(client.owns_client());
    QCOMPARE(message_of<AssertionError>([&] { http::run_blocking(client.fetch_releases(u"x"_qs)); }),
             u"use ModDbClient as an async context manager"_qs);
    http::run_blocking(client.open());
    http::run_blocking(client.close());
    // After close the own client is gone again.
    QCOMPARE(message_of<AssertionError>([&] { http::run_blocking(client.fetch_releases(u"x"_qs)); }),
             u"use ModDbClient as an async context manager"_qs);
}

void TestModDb::own_client_does_not_follow_redirects() {
    testing::LoopbackServer server;
    server.route(u"/api/mod/moved"_qs,
                 [](const testing::SeenRequest &) { return testing::Reply::redirect("/api/mod/target"); });
    // The target would answer properly, so if the redirect were followed the fetch would succeed
    // and reach the QFAIL below.
    server.route(u"/api/mod/target"_qs, [](const testing::SeenRequest &) {
        return testing::Reply::json(parse(R"({"mod":{"releases":[]},"statuscode":"200"})"));
    });
    ModDbClient client(std::nullopt, server.origin() + u"/api"_qs);
    http::run_blocking(client.open());
    try {
        http::run_blocking(client.fetch_releases(u"moved"_qs));
        QFAIL("a redirect was followed by the client's own HTTP client");
    } catch (const http::HttpStatusError &e) {
        // The redirect itself comes back as a failure with its own status, 302.
        QCOMPARE(e.status(), 302);
    }
    http::run_blocking(client.close());
}

void TestModDb::shared_client_settings_apply() {
    testing::LoopbackServer server;
    server.route(u"/api/mod/moved"_qs,
                 [](const testing::SeenRequest &) { return testing::Reply::redirect("/api/mod/target"); });
    server.route(u"/api/mod/target"_qs, [](const testing::SeenRequest &) {
        return testing::Reply::json(
            parse(R"({"mod":{"releases":[{"modversion":"1.0","mainfile":"u"}]},"statuscode":"200"})"));
    });
    // Declared ahead of the client that holds a pointer to it, and therefore destroyed after it.
    QNetworkAccessManager manager;
    const http::Client shared{&manager, std::chrono::seconds(5), true};
    {
        ModDbClient client(shared, server.origin() + u"/api"_qs);
        QVERIFY(!client.owns_client());
        // A shared client fetches without entering the scope too.
        QCOMPARE(http::run_blocking(client.fetch_releases(u"moved"_qs)).size(), std::size_t(1));
        // Opening and closing must leave a shared client as it is; the fetch after them would fail
        // if close had dropped it.
        http::run_blocking(client.open());
        http::run_blocking(client.close());
        // Leaving the scope never closes a shared client.
        QCOMPARE(http::run_blocking(client.fetch_releases(u"target"_qs)).size(), std::size_t(1));
    }
    // The first fetch makes two requests, for "moved" and then "target", and the second fetch
    // makes one.
    QCOMPARE(server.requests().size(), 3);
}

void TestModDb::http_and_json_errors() {
    testing::LoopbackServer server;
    server.route(u"/api/mod/gone"_qs,
                 [](const testing::SeenRequest &) { return testing::Reply::text("Not here", 404); });
    server.route(u"/api/mod/html"_qs, [](const testing::SeenRequest &) {
        return testing::Reply::text("<html>maintenance</html>", 200, "text/html");
    });
    server.route(u"/api/mod/gz"_qs, [](const testing::SeenRequest &) {
        auto r = testing::Reply::json(
            parse(R"({"mod":{"releases":[{"modversion":"1.0","mainfile":"u"}]},"statuscode":"200"})"));
        // The same kind of answer, sent compressed, to show that the client inflates the body
        // before parsing it.
        r.gzip = true;
        return r;
    });
    ModDbClient client(std::nullopt, server.origin() + u"/api"_qs);
    http::run_blocking(client.open());
    try {
        http::run_blocking(client.fetch_releases(u"gone"_qs));
        QFAIL("404 accepted");
    } catch (const http::HttpStatusError &e) {
        // A 404 from HTTP itself raises HttpStatusError, while a 404 inside a 200 answer raises
        // ModNotFound.
        QCOMPARE(e.status(), 404);
        QVERIFY2(e.message().contains(http::host_of(server.url(u"/"_qs))), qPrintable(e.message()));
    }
    // A page of HTML with status 200 passes the HTTP check and fails only in the JSON parser,
    // whose error must name the Mod DB as the source.
    const QString json_msg = message_of<JsonError>([&] { http::run_blocking(client.fetch_releases(u"html"_qs)); });
    QVERIFY2(json_msg.contains(QLatin1String("Mod DB")), qPrintable(json_msg));
    // This also shows that the client remains usable after the two failed fetches.
    QCOMPARE(http::run_blocking(client.fetch_releases(u"gz"_qs)).size(), std::size_t(1));
    http::run_blocking(client.close());
}

// An answer of one release whose changelog brings it to `size` bytes.
QByteArray answer_of_size(qint64 size) {
    json::Json answer =
        parse(R"({"mod":{"releases":[{"modversion":"1.0","mainfile":"u","changelog":""}]},"statuscode":"200"})");
    // The size with an empty changelog. Each "c" needs no escaping and adds exactly one byte: with
    // a frame of 100, a size of 1000 takes 900 letters. The lower bound of 0 keeps a small size
    // from turning into a huge unsigned length, so the answer is never shorter than its frame.
    const qint64 frame = qint64(answer.dump().size());
    answer["mod"]["releases"][0]["changelog"] = std::string(std::size_t(std::max<qint64>(size - frame, 0)), 'c');
    return QByteArray::fromStdString(answer.dump());
}

// An answer of `count` releases, each an empty object but the first.
QByteArray answer_of_releases(qint64 count) {
    QByteArray text = R"({"mod":{"releases":[{"modversion":"1.0","mainfile":"u"})";
    // Counting starts at 1 because the first release is already in the text: a count of 3 adds two
    // empty objects.
    for (qint64 i = 1; i < count; ++i)
        text += ",{}";
    return text + R"(]},"statuscode":"200"})";
}

// Real answers are a few KB and a few hundred values. Whatever a Mod DB sends, no more than the cap is ever taken
// in, inflated or parsed: a larger answer fails its mod however it comes, and the next mod's answer is read as
// usual.
void TestModDb::answers_are_capped_data() {
    QTest::addColumn<testing::Reply>("reply");
    QTest::addColumn<QString>("refusal"); // after "The answer from {host} is too large"; empty: taken
    const qint64 cap = detail::MAX_ANSWER;
    const QString too_large = QStringLiteral("is too large");
    QTest::newRow("just under the cap") << testing::Reply::json(
                                               json::Json::parse(answer_of_size(cap - 1).toStdString()))
                                        << QString();
    // One reply is changed step by step, and each row stores a copy as it stood at that moment.
    // The three rows differ in how the end of the body is known: by length, by chunks or by the
    // connection closing.
    testing::Reply over = testing::Reply::text(answer_of_size(cap + 1), 200, "application/json");
    QTest::newRow("over the cap, announced") << over << too_large;
    over.chunked = true;
    QTest::newRow("over the cap, chunked") << over << too_large;
    // Chunked framing has to be off again, since it would mark the end of the body by itself.
    over.chunked = false;
    over.omit_content_length = true;
    QTest::newRow("over the cap, ended by a close") << over << too_large;
    // A long run of one letter compresses to very little, so the transferred size stays far under
    // the cap and only a count of the inflated bytes can catch it.
    testing::Reply gzipped = testing::Reply::text(answer_of_size(cap + 1), 200, "application/json");
    gzipped.gzip = true;
    QTest::newRow("over the cap once inflated") << gzipped << too_large;
    // One MiB of spaces repeated 4096 times makes 4 GiB. The client therefore has to stop while
    // inflating and cannot measure the size afterwards.
    testing::Reply bomb =
        testing::Reply::text(testing::gzip_bytes(QByteArray(1 << 20, ' '), 4096), 200, "application/json");
    // The body is gzip data already, so the header is added by hand and the reply's gzip flag
    // stays off.
    bomb.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    QTest::newRow("gzip bomb, 4 GiB inflated") << bomb << too_large;
    testing::Reply endless;
    // 2 to the power of 40 bytes, 1 TiB, with no length announced: the client has to count what
    // arrives and break off.
    endless.generated_size = qint64(1) << 40;
    endless.omit_content_length = true;
    QTest::newRow("endless") << endless << too_large;
    // Small, yet each of its values would take many times its text once parsed.
    QTest::newRow("as many values as the cap allows")
        << testing::Reply::text(answer_of_releases(detail::MAX_VALUES / 2), 200, "application/json") << QString();
    // The releases alone number MAX_VALUES, so the objects and strings around them take the total
    // past the limit. This refusal has its own wording, which names that limit.
    QTest::newRow("more values than that")
        << testing::Reply::text(answer_of_releases(detail::MAX_VALUES), 200, "application/json")
        << QStringLiteral("is too large (more than %1 values)").arg(detail::MAX_VALUES);
}

void TestModDb::answers_are_capped() {
    QFETCH(testing::Reply, reply);
    QFETCH(QString, refusal);
    testing::LoopbackServer server;
    // The reply is captured by value, so the handler holds its own copy for as long as the server
    // may call it.
    server.route(u"/api/mod/big"_qs, [reply](const testing::SeenRequest &) { return reply; });
    server.route(u"/api/mod/next"_qs, [](const testing::SeenRequest &) {
        return testing::Reply::json(
            parse(R"({"mod":{"releases":[{"modversion":"2.0","mainfile":"n"}]},"statuscode":"200"})"));
    });
    ModDbClient client(std::nullopt, server.origin() + u"/api"_qs);
    http::run_blocking(client.open());
    // Stays empty when the answer is taken, so one comparison below covers rows that expect
    // success and rows that expect a refusal.
    QString refused;
    try {
        const auto releases = http::run_blocking(client.fetch_releases(u"big"_qs));
        // Both builders put the release with mainfile "u" first, so this holds for either kind of
        // accepted answer.
        QCOMPARE(releases.front().mainfile, u"u"_qs);
    } catch (const http::HttpBodyError &e) {
        refused = e.message();
    }
    QCOMPARE(refused, refusal.isEmpty()
                          ? QString()
                          : QStringLiteral("The answer from %1 %2").arg(http::host_of(server.url(u"/"_qs)), refusal));
    // The same client is used again without reopening, so a broken-off transfer must not leave it
    // stuck or mix leftover bytes into the next answer.
    QCOMPARE(http::run_blocking(client.fetch_releases(u"next"_qs)).front().modversion, u"2.0"_qs);
    http::run_blocking(client.close());
}

void TestModDb::resolve_picks_from_answer() {
    testing::LoopbackServer server;
    server.route(u"/api/mod/m"_qs, [](const testing::SeenRequest &) {
        return testing::Reply::json(parse(R"({"mod":{"releases":[
            {"modversion":"1.1.0","mainfile":"new","tags":["1.22.0"]},
            {"modversion":"1.0.0","mainfile":"old","tags":["1.21.0"]}]},"statuscode":"200"})"));
    });
    ModDbClient client(std::nullopt, server.origin() + u"/api"_qs);
    http::run_blocking(client.open());
    // 1.1.0 is newer but tagged only for 1.22.0, so the older release is the right one.
    QCOMPARE(http::run_blocking(client.resolve(u"m"_qs, u"1.21.0"_qs, std::nullopt)).mainfile, u"old"_qs);
    // The pin 1.1 equals 1.1.0 and overrides the tags, so the release just passed over is now
    // chosen.
    QCOMPARE(http::run_blocking(client.resolve(u"m"_qs, u"1.21.0"_qs, u"1.1"_qs)).mainfile, u"new"_qs);
    QCOMPARE(message_of<NoCompatibleRelease>(
                 [&] { http::run_blocking(client.resolve(u"m"_qs, u"1.20.0"_qs, std::nullopt)); }),
             u"No release supports game version 1.20.0"_qs);
    http::run_blocking(client.close());
}

void TestModDb::requests_are_retried_data() {
    QTest::addColumn<QList<testing::Reply>>("replies");
    QTest::addColumn<int>("status"); // of the failure that stands; 0: the releases arrive
    QTest::addColumn<QList<int>>("waits");
    const auto answer =
        testing::Reply::json(parse(R"({"mod":{"releases":[{"modversion":"1.0","mainfile":"u"}]},"statuscode":"200"})"));
    const auto busy = testing::Reply::text("busy", 503);
    // The wait doubles after each failed try: 1000 ms, then 2000 ms, and the third request gets
    // the answer.
    QTest::newRow("busy twice, then the answer") << QList{busy, busy, answer} << 0 << QList<int>{1000, 2000};
    // A single reply serves all four requests, so in_turn has to go on giving its last one. After
    // the third wait, of 4000 ms, the 503 is passed on to the caller.
    QTest::newRow("always busy") << QList{busy} << 503 << QList<int>{1000, 2000, 4000};
    // The good answer lies behind the 404 as a check: a retry would fetch it, and the status would
    // come out as 0.
    QTest::newRow("404 is final") << QList{testing::Reply::text("no", 404), answer} << 404 << QList<int>{};
}

void TestModDb::requests_are_retried() {
    QFETCH(QList<testing::Reply>, replies);
    QFETCH(int, status);
    QFETCH(QList<int>, waits);
    testing::LoopbackServer server;
    server.route(u"/api/mod/m"_qs, testing::in_turn(replies));
    ModDbClient client(std::nullopt, server.origin() + u"/api"_qs);
    http::run_blocking(client.open());
    QList<int> seen;
    // Keeps the value 0 when no HttpStatusError arrives, which is what the table uses for success.
    int failed_with = 0;
    try {
        const auto releases = http::run_blocking(
            client.fetch_releases(u"m"_qs, [&seen](int, std::chrono::milliseconds wait, const QString &) {
                // The callback reports a wait for each retry and is not called for a final
                // failure, so the list also counts the retries.
                seen.append(int(wait.count()));
            }));
        QCOMPARE(releases.size(), std::size_t(1));
    } catch (const http::HttpStatusError &e) {
        failed_with = e.status();
    }
    // Closed before the comparisons, because a failing QCOMPARE leaves the function at once.
    http::run_blocking(client.close());
    QCOMPARE(failed_with, status);
    QCOMPARE(seen, waits);
    // One request to begin with and one more per wait: always busy makes 3 + 1 = 4, a final 404
    // makes 0 + 1 = 1.
    QCOMPARE(server.requests().size(), waits.size() + 1);
}

// Runs the tests under a QCoreApplication, which gives the network code its event loop without a
// display. The moc file is included because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestModDb)
#include "tst_moddb.moc"
