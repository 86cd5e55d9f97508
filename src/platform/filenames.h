#pragma once

#include <QString>

#include <optional>

// Every rule about names that come from outside (the Mod DB, archives, the catalog) and end up as file or
// folder names. The Windows rules apply on every system: the launcher ships for Windows, and a name that
// only works on Linux would fail, or open another file, for the players.
namespace thornmere::filenames {

// Why Windows cannot create a file of this one name, worded to follow "which" ("The Mod DB names the file
// 'aux.zip', which Windows cannot store: AUX is a device name"); absent when it is a plain, storable name.
std::optional<QString> why_uncreatable(const QString &name);
// The same for a name beside others it must not open (the Mods folder with the player's own files, the games
// folder with one folder per game): a name shaped like a short name ("EMBERH~1.JSO") can open another entry.
std::optional<QString> why_unusable(const QString &name);
inline bool is_plain_name(const QString &name) { return !why_unusable(name).has_value(); }

// Where a path is cut into pieces: at "/" and "\", and also at ":" where a piece must not carry a drive or a
// stream with it.
enum class Cut { AtSlashes, AtSlashesAndColons };
// The last piece of `text` cut so, empty pieces and "." dropped; "" when nothing remains. ".." stays a piece.
QString last_piece(const QString &text, Cut cut);

// The last piece of `text` cut at "/", "\" and ":"; absent when nothing remains or the last piece is "..".
// Nothing else is checked: pass the result to why_unusable.
std::optional<QString> final_path_component(const QString &text);

// A name the game loads as a mod (".zip", ".dll", ".cs", any letter case). A URL that ends in anything
// else ("…/download?fileid=8301") is an endpoint, not the name of the file it serves.
bool is_mod_file_name(const QString &name);

// The name Windows opens for `name`, for comparing against names of our own files: cut at a NUL (Qt cuts
// the path there), trailing dots and spaces dropped, letter case folded.
QString windows_identity(const QString &name);

// One part of a path made creatable by renaming only what Windows cannot create: control and forbidden
// characters become "_", trailing dots and spaces go, and a device name gets "_" after it ("aux.c" ->
// "aux_.c"); "data~1.pak" stays. "" when nothing is left, which is also what "." and ".." give.
QString storable_part(const QString &part);

// Whether two spellings of a name are one file: Windows folds letter case, Linux does not.
enum class CaseRule { Exact, Fold };
CaseRule case_rule();
// The name as the file system tells files apart; equal keys are one file.
QString key(const QString &name);
bool same_file(const QString &a, const QString &b);

namespace detail {
// A test seam: tests run the Windows rule on Linux with it; the launcher never calls it.
void set_case_rule(CaseRule rule);
} // namespace detail

} // namespace thornmere::filenames
