#include "platform/jsonfile.h"

#include "platform/errors.h"
#include "platform/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace thornmere::json {

namespace {

// Builds the value as nlohmann's own parser does (a duplicate key keeps its first place and takes the last
// value), with two differences: nesting is limited, so that no later recursion over the value (dump, compare,
// copy) can run out of stack, and an integer too large for 64 bits keeps its digits (as text) instead of
// turning into an inexact floating-point number.
class Builder {
public:
    explicit Builder(Json &root) : root_(root) {}

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(Json::number_integer_t value) { return add(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
    bool number_float(Json::number_float_t value, const Json::string_t &literal) {
        if (is_integer_literal(literal))
            return add(literal);
        return add(value);
    }
    bool string(Json::string_t &value) { return add(std::move(value)); }
    bool binary(Json::binary_t &value) { return add(Json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool key(Json::string_t &name) {
        key_ = std::move(name);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    template <typename Exception> bool parse_error(std::size_t, const std::string &, const Exception &e) { throw e; }

    bool too_deep() const { return too_deep_; }

private:
    static bool is_integer_literal(const Json::string_t &literal) {
        const auto digits = std::string_view(literal).substr(literal.starts_with('-') ? 1 : 0);
        return !digits.empty() &&
               std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    // Only the open containers are pointed at; a parent does not grow while one of its children is open.
    Json *place(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json &parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        Json &slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool add(Json value) {
        place(std::move(value));
        return true;
    }
    bool open(Json container) {
        if (open_.size() >= std::size_t(MAX_DEPTH)) {
            too_deep_ = true;
            return false;
        }
        open_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json &root_;
    std::vector<Json *> open_;
    Json::string_t key_;
    bool too_deep_ = false;
};

} // namespace

Json parse_strict(const QByteArray &bytes, const QString &source) {
    if (bytes.startsWith("\xEF\xBB\xBF"))
        throw JsonError(QStringLiteral("%1 starts with a byte-order mark, which JSON does not allow").arg(source));
    // nlohmann stops at a NUL as at the end of the text, so "[1]\0garbage" (or a file padded with NULs after a
    // crash) would read as "[1]". No valid JSON holds a raw NUL.
    if (const auto nul = bytes.indexOf('\0'); nul >= 0)
        throw JsonError(QStringLiteral("%1 is not valid JSON (a NUL byte at offset %2)").arg(source).arg(nul));
    Json result;
    Builder builder(result);
    bool complete = false;
    try {
        complete = Json::sax_parse(bytes.constBegin(), bytes.constEnd(), &builder);
    } catch (const nlohmann::json::exception &e) {
        QString detail = QString::fromUtf8(e.what());
        // nlohmann prefixes "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
        if (auto at = detail.indexOf(QLatin1String("] ")); at >= 0)
            detail = detail.mid(at + 2);
        throw JsonError(QStringLiteral("%1 is not valid JSON (%2)").arg(source, detail));
    }
    if (!complete)
        throw JsonError(
            QStringLiteral("%1 is nested too deeply to be read (more than %2 levels)").arg(source).arg(MAX_DEPTH));
    return result;
}

Json read_file(const QString &path, qint64 max_bytes) {
    QFile file(path);
    if (const auto reason = files::open_for_reading(file))
        throw FileError(QStringLiteral("Cannot read %1: %2").arg(QDir::toNativeSeparators(path), *reason));
    if (file.size() > max_bytes)
        throw FileError(QStringLiteral("%1 is too large to be a launcher file").arg(QDir::toNativeSeparators(path)));
    const QByteArray bytes = file.readAll();
    return parse_strict(bytes, QDir::toNativeSeparators(path));
}

std::optional<Json> read_file_or_absent(const QString &path) {
    try {
        return read_file(path);
    } catch (const Error &) {
        return std::nullopt;
    }
}

QByteArray dump(const Json &value) {
    return files::with_native_line_breaks(QByteArray::fromStdString(value.dump(2, ' ', true)));
}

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

void write_file(const QString &path, const Json &value) { files::write_atomically(path, dump(value)); }

bool write_file_quietly(const QString &path, const Json &value) noexcept {
    try {
        write_file(path, value);
        return true;
    } catch (...) {
        return false;
    }
}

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

bool is_present(const Json &object, std::string_view key) {
    if (!object.is_object())
        return false;
    auto it = object.find(key);
    return it != object.end() && !is_empty_value(*it);
}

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

namespace {

// As a message shows it: no control, format or unassigned character, and no separator but the plain space,
// so that a no-break space or a line separator in a name cannot pass for an ordinary space or a line break.
bool shows_as_itself(char32_t cp) {
    if (cp == U' ')
        return true;
    switch (QChar::category(cp)) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return false;
    default:
        return QChar::isPrint(cp);
    }
}

} // namespace

QString quoted(const QString &text) {
    const bool has_single = text.contains(QLatin1Char('\''));
    const bool has_double = text.contains(QLatin1Char('"'));
    const QChar quote = (has_single && !has_double) ? QLatin1Char('"') : QLatin1Char('\'');
    QString out;
    out.reserve(text.size() + 2);
    out += quote;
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
        } else if (!shows_as_itself(cp)) {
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
