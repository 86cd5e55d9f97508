#pragma once

#include <QString>

#include <optional>

namespace thornmere::library {

// The launcher's per-user state folder, created (with parents) on every call.
QString state_dir();
QString games_dir();
// Refuses (ValueError) a slug that is not one plain path component, creating nothing.
QString game_dir(const QString &slug);

struct InstallRecord {
    QString version;            // empty when the stored value is missing or not a text
    std::optional<QString> exe; // absent when missing, null or not a text
    QString installed_at;
    bool operator==(const InstallRecord &) const = default;
};

std::optional<InstallRecord> get_installed(const QString &slug);
// Both raise FileError when the record cannot be written: an install must not report success without it.
void set_installed(const QString &slug, const QString &version, const std::optional<QString> &exe);
void remove_installed(const QString &slug);

namespace detail {
inline constexpr const char *LIBRARY_FILE = "library.json";
QString library_path();
bool is_plain_component(const QString &name);
} // namespace detail

} // namespace thornmere::library
