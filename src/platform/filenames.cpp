/*
 * Judges, repairs and compares single file names by Windows rules, using the same small character
 * and device-name tests throughout. Names can be refused with a reason, rewritten into a storable
 * form, or reduced to a form for comparison. Cutting a path into pieces checks little, so its
 * result still has to go through the refusing functions. The only shared state is the atomic case
 * rule, which affects key and same_file but not the other checks.
 */
#include "platform/filenames.h"

#include <QRegularExpression>

#include <atomic>

namespace thornmere::filenames {

namespace {

std::atomic<CaseRule> current_rule{
#ifdef Q_OS_WIN
    CaseRule::Fold
#else
    CaseRule::Exact
#endif
};

bool is_control(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_separator(char16_t c) { return c == u'/' || c == u'\\'; }

bool forbidden_on_windows(char16_t c) {
    switch (c) {
    case u'<':
    case u'>':
    case u':':
    case u'"':
    case u'|':
    case u'?':
    case u'*':
        return true;
    default:
        return false;
    }
}

bool trailing_dot_or_space(QChar c) { return c == QLatin1Char('.') || c == QLatin1Char(' '); }

// The upper-case form Windows compares names in: one code point for one, never "ß" -> "SS".
QString simple_upper(const QString &text) {
    // Works on whole code points, so a letter stored as a surrogate pair is mapped as one.
    QList<uint> points = text.toUcs4();
    for (uint &p : points)
        p = QChar::toUpper(char32_t(p));
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()), points.size());
}

// Length of the device name that `part` opens on Windows ("aux" of "AUX .tar.gz"), 0 when it is none.
// The device is whatever stands before the first dot, trailing spaces aside.
qsizetype device_name_length(const QString &part) {
    qsizetype end = part.indexOf(QLatin1Char('.'));
    if (end < 0)
        end = part.size();
    // For "AUX .tar.gz" the first dot is at 4, and dropping the space leaves 3, the length of
    // "AUX". The length refers to the text as given, so callers can cut or insert at it.
    while (end > 0 && part[end - 1] == QLatin1Char(' '))
        --end;
    const QString base = simple_upper(part.left(end));
    static const QStringList plain{QStringLiteral("CON"), QStringLiteral("PRN"),    QStringLiteral("AUX"),
                                   QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (plain.contains(base))
        return end;
    // Exactly four characters: "COM1" is a device, "COM10" is not.
    if (base.size() == 4 && (base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT")))) {
        const char16_t digit = base[3].unicode();
        // Windows counts the superscripts one to three as digits here.
        if ((digit >= u'0' && digit <= u'9') || digit == u'\u00B9' || digit == u'\u00B2' || digit == u'\u00B3')
            return end;
    }
    return 0;
}

// "PROGRA~1", "EMBERH~1.JSO": on a volume with short names, Windows opens the file that carries this
// alias, whatever its long name.
bool looks_like_short_name(const QString &name) {
    // The lookahead limits the part before the first dot to eight characters; after it, the
    // extension may have at most three. So "data~1.pak" matches, while "data~1.json" does not.
    static const QRegularExpression re(QStringLiteral("^(?=[^.]{1,8}(\\.|$))[^.]*~[1-9][0-9]*(\\.[^.]{0,3})?$"));
    return re.match(name).hasMatch();
}

} // namespace

// The first problem found decides the reason, so a name with both a control character and a slash
// is reported for the control character. The empty name must be turned away first, since
// name.back() below needs a character.
std::optional<QString> why_uncreatable(const QString &name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("is not a file name");
    for (QChar c : name) {
        if (is_control(c.unicode()))
            return QStringLiteral("holds a control character");
    }
    for (QChar c : name) {
        if (is_separator(c.unicode()))
            return QStringLiteral("is a path, not one file name");
    }
    for (QChar c : name) {
        if (forbidden_on_windows(c.unicode()))
            return QStringLiteral("Windows cannot store: it holds the character %1").arg(c);
    }
    if (trailing_dot_or_space(name.back()))
        return QStringLiteral("Windows cannot store: it ends in a dot or a space");
    if (const qsizetype n = device_name_length(name))
        return QStringLiteral("Windows cannot store: %1 is a device name there").arg(name.left(n));
    return std::nullopt;
}

// Adds the short-name test last: "data~1.pak" can be created, yet is refused here.
std::optional<QString> why_unusable(const QString &name) {
    if (auto why = why_uncreatable(name))
        return why;
    if (looks_like_short_name(name))
        return QStringLiteral("Windows could take for the short name of another file");
    return std::nullopt;
}

QString last_piece(const QString &text, Cut cut) {
    const auto cuts_at = [cut](QChar c) {
        return is_separator(c.unicode()) || (cut == Cut::AtSlashesAndColons && c == QLatin1Char(':'));
    };
    QString last;
    qsizetype start = 0;
    // Runs one step past the end so that the last piece is closed like the others. "mods/a.zip/."
    // gives "mods", "a.zip" and ".", and the dropped "." leaves "a.zip" as the answer.
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !cuts_at(text[i]))
            continue;
        const QString piece = text.mid(start, i - start);
        start = i + 1;
        if (!piece.isEmpty() && piece != QLatin1String("."))
            last = piece;
    }
    return last;
}

std::optional<QString> final_path_component(const QString &text) {
    const QString last = last_piece(text, Cut::AtSlashesAndColons);
    if (last.isEmpty() || last == QLatin1String(".."))
        return std::nullopt;
    return last;
}

bool is_mod_file_name(const QString &name) {
    for (const char *extension : {".zip", ".dll", ".cs"}) {
        const QLatin1String ext(extension);
        // The strict comparison keeps a bare ".zip", with nothing before the extension, from
        // counting.
        if (name.size() > ext.size() && name.endsWith(ext, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

QString windows_identity(const QString &name) {
    // The NUL cut comes first, because it can expose trailing dots or spaces that the loop then
    // has to drop.
    const qsizetype nul = name.indexOf(QChar(0));
    QString opened = nul < 0 ? name : name.left(nul);
    while (!opened.isEmpty() && trailing_dot_or_space(opened.back()))
        opened.chop(1);
    return simple_upper(opened);
}

QString storable_part(const QString &part) {
    QString out = part;
    // Separators are replaced too, so "a/b" becomes the single part "a_b" and cannot add a folder
    // level.
    for (QChar &c : out) {
        if (is_control(c.unicode()) || is_separator(c.unicode()) || forbidden_on_windows(c.unicode()))
            c = QLatin1Char('_');
    }
    // Trimming can empty the part, as with "...", so callers must be ready for "".
    while (!out.isEmpty() && trailing_dot_or_space(out.back()))
        out.chop(1);
    // The underscore goes right after the device name, before any extension: "COM1.txt" becomes
    // "COM1_.txt", whose base has five characters and no longer matches.
    if (const qsizetype n = device_name_length(out))
        out.insert(n, QLatin1Char('_'));
    return out;
}

CaseRule case_rule() { return current_rule.load(); }
void detail::set_case_rule(CaseRule rule) { current_rule.store(rule); }

// Under Fold, "Mod.zip" and "MOD.ZIP" share a key; under Exact they stay apart. Trailing dots and
// spaces are kept, unlike in windows_identity.
QString key(const QString &name) { return case_rule() == CaseRule::Fold ? simple_upper(name) : name; }

bool same_file(const QString &a, const QString &b) { return key(a) == key(b); }

} // namespace thornmere::filenames
