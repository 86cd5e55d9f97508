#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace thornmere::json {

using Json = nlohmann::ordered_json;

inline QString qstr(const std::string &s) { return QString::fromStdString(s); }
inline std::string sstr(const QString &s) { return s.toStdString(); }

// Far deeper than any file of ours or answer of a service, far shallower than what exhausts a thread's stack.
inline constexpr int MAX_DEPTH = 100;

// Parses UTF-8 JSON strictly: a byte-order mark, invalid UTF-8, a NUL byte, trailing garbage or nesting deeper
// than MAX_DEPTH is a JsonError that names `source` (a file or a URL) so the player can tell what was damaged.
// An integer beyond 64 bits is kept as the text of its digits.
Json parse_strict(const QByteArray &bytes, const QString &source);

// Reads and parses a file; FileError when it cannot be read (after waiting briefly while another program holds
// it) or is larger than max_bytes, else as parse_strict.
Json read_file(const QString &path, qint64 max_bytes = 64LL * 1024 * 1024);
// The same, absent on any failure: the readers of the launcher's state files treat damage as absence.
std::optional<Json> read_file_or_absent(const QString &path);

// The file convention: two-space indent, non-ASCII as lower-case \u escapes, CR LF on Windows, no final newline.
QByteArray dump(const Json &value);
// The object with its members sorted by name in code-point order.
Json sorted_object(const Json &object);

// Replaces the file atomically (a sibling temporary renamed over it), so a crash or a full disk never
// leaves a half-written state file. Raises FileError with the system's reason.
void write_file(const QString &path, const Json &value);
// Best effort: false instead of an error.
bool write_file_quietly(const QString &path, const Json &value) noexcept;

// null, false, 0, "", [] and {}.
bool is_empty_value(const Json &value);
// The member exists and is not an empty value.
bool is_present(const Json &object, std::string_view key);

// Text form of a JSON value: strings unchanged, numbers in their shortest form (1.10 -> "1.1", 2.0 -> "2.0"),
// booleans "True"/"False", null "None", arrays and objects as compact JSON.
QString to_text(const Json &value);

// A text quoted for a message: single quotes, or double quotes when it holds a single quote and no double
// quote; backslashes, the quote and non-printable characters escaped.
QString quoted(const QString &text);

} // namespace thornmere::json
