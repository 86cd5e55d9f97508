/*
 * Reads, writes and inspects JSON, turning parser and file failures into the program's own errors.
 * Reading checks the size and then parses strictly; writing goes through dump into a QSaveFile, so
 * a failed write leaves the old file in place. Two tolerant functions wrap the throwing ones and
 * reduce a failure to nullopt or false. The rest judges whether values count as empty and spells
 * them as text the way Python does.
 */
#include "jsonfile.h"

#include "errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace thornmere::json {

Json parse_strict(const QByteArray &bytes, const QString &source) {
    // nlohmann skips a byte-order mark silently, so it has to be caught before parsing.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        throw JsonError(QStringLiteral("%1 starts with a byte-order mark, which JSON does not allow").arg(source));
    try {
        return Json::parse(bytes.constBegin(), bytes.constEnd());
    } catch (const nlohmann::json::exception &e) {
        QString detail = QString::fromUtf8(e.what());
        // nlohmann prefixes "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
        if (auto at = detail.indexOf(QLatin1String("] ")); at >= 0)
            detail = detail.mid(at + 2);
        throw JsonError(QStringLiteral("%1 is not valid JSON (%2)").arg(source, detail));
    }
}

Json read_file(const QString &path, qint64 max_bytes) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(QStringLiteral("Cannot read %1: %2").arg(QDir::toNativeSeparators(path), file.errorString()));
    // Checked before reading, so an oversized file is not loaded into memory; exactly max_bytes is
    // accepted.
    if (file.size() > max_bytes)
        throw FileError(QStringLiteral("%1 is too large to be a launcher file").arg(QDir::toNativeSeparators(path)));
    const QByteArray bytes = file.readAll();
    return parse_strict(bytes, QDir::toNativeSeparators(path));
}

// Missing, unreadable, oversized and malformed files all give nullopt; the caller cannot tell them
// apart.
std::optional<Json> read_file_or_absent(const QString &path) {
    try {
        return read_file(path);
    } catch (const Error &) {
        return std::nullopt;
    }
}

// Indents by two spaces and escapes everything outside ASCII, so the output is pure ASCII.
QByteArray dump(const Json &value) {
    QByteArray out = QByteArray::fromStdString(value.dump(2, ' ', true));
#ifdef Q_OS_WIN
    // Line breaks inside strings are already escaped, so this touches only those of the layout.
    out.replace("\n", "\r\n");
#endif
    return out;
}

// Sorts the top level only; nested objects keep their order. The list holds pointers into object,
// so values are copied once, into the result.
Json sorted_object(const Json &object) {
    std::vector<std::pair<std::string, const Json *>> members;
    for (auto it = object.begin(); it != object.end(); ++it)
        members.emplace_back(it.key(), &it.value());
    // UTF-8 byte order is code-point order.
    std::stable_sort(members.begin(), members.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    Json out = Json::object();
    for (const auto &[key, value] : members)
        out[key] = *value;
    return out;
}

// Text that is not valid UTF-8 makes dump throw nlohmann's own exception rather than FileError;
// the target stays untouched then too.
void write_file(const QString &path, const Json &value) {
    QSaveFile file(path);
    const QString shown = QDir::toNativeSeparators(path);
    if (!file.open(QIODevice::WriteOnly))
        throw FileError(QStringLiteral("Cannot write %1: %2").arg(shown, file.errorString()));
    const QByteArray bytes = dump(value);
    // commit() puts the new file in place and is reached only after a full write; otherwise
    // QSaveFile discards its temporary.
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw FileError(QStringLiteral("Cannot write %1: %2").arg(shown, file.errorString()));
}

bool write_file_quietly(const QString &path, const Json &value) noexcept {
    try {
        write_file(path, value);
        return true;
    } catch (...) {
        return false;
    }
}

// Empty are null, false, zero, "", [] and {}. The string "0" and the array [null] are not.
bool is_empty_value(const Json &value) {
    switch (value.type()) {
    case Json::value_t::null:
        return true;
    case Json::value_t::boolean:
        return !value.get<bool>();
    case Json::value_t::number_integer:
        return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
        return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
        return value.get<double>() == 0.0;
    case Json::value_t::string:
        return value.get_ref<const std::string &>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
        return value.empty();
    default:
        return false;
    }
}

// A key holding an empty value counts as absent: for {"a": 0}, "a" is not present.
bool is_present(const Json &object, std::string_view key) {
    if (!object.is_object())
        return false;
    auto it = object.find(key);
    return it != object.end() && !is_empty_value(*it);
}

// Strings come without quotes. Only a top-level boolean or null gets the Python spelling: true
// gives "True", but [true] gives "[true]".
QString to_text(const Json &value) {
    switch (value.type()) {
    case Json::value_t::string:
        return qstr(value.get_ref<const std::string &>());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    case Json::value_t::null:
        return QStringLiteral("None");
    default:
        return qstr(value.dump());
    }
}

QString quoted(const QString &text) {
    const bool has_single = text.contains(QLatin1Char('\''));
    const bool has_double = text.contains(QLatin1Char('"'));
    // Double quotes are used only if that saves escaping: it's becomes "it's", while text with
    // both kinds is put in single quotes and its single quotes are escaped.
    const QChar quote = (has_single && !has_double) ? QLatin1Char('"') : QLatin1Char('\'');
    QString out;
    out.reserve(text.size() + 2);
    out += quote;
    // Whole code points, so a surrogate pair is judged and escaped as one character.
    const auto codepoints = text.toUcs4();
    for (char32_t cp : codepoints) {
        if (cp == U'\\') {
            out += QStringLiteral("\\\\");
        } else if (cp == quote.unicode()) {
            out += QLatin1Char('\\');
            out += quote;
        } else if (cp == U'\n') {
            out += QStringLiteral("\\n");
        } else if (cp == U'\r') {
            out += QStringLiteral("\\r");
        } else if (cp == U'\t') {
            out += QStringLiteral("\\t");
        } else if (!QChar::isPrint(cp) && cp != U' ') {
            if (cp < 0x100)
                out += QStringLiteral("\\x%1").arg(uint(cp), 2, 16, QLatin1Char('0'));
            else if (cp < 0x10000)
                out += QStringLiteral("\\u%1").arg(uint(cp), 4, 16, QLatin1Char('0'));
            else
                out += QStringLiteral("\\U%1").arg(uint(cp), 8, 16, QLatin1Char('0'));
        } else {
            out += QString::fromUcs4(&cp, 1);
        }
    }
    out += quote;
    return out;
}

} // namespace thornmere::json
