// A stand-in game: a real program for each system the tests run on. When started it appends
// "<name> <working folder>" to the file named by THORNMERE_DEMO_PLAYLOG (if set) and exits.
// The name is read from the end of its own file ("\n#standin-name: NAME\n"), so one build serves as every
// demo game; bytes appended after a program do not stop it running. The folder is written with '/'.
// It is a console program: with THORNMERE_STANDIN_CONSOLE_LOG set it also writes to that file whether its
// console has a window ("window" or "none"; always "none" where consoles have no windows).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>

namespace {
std::string utf8(const wchar_t *text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}
std::wstring own_path() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), DWORD(path.size())));
    return path;
}
std::string working_folder() {
    std::wstring folder(32768, L'\0');
    folder.resize(GetCurrentDirectoryW(DWORD(folder.size()), folder.data()));
    std::string out = utf8(folder.c_str());
    for (char &c : out)
        if (c == '\\')
            c = '/';
    return out;
}
FILE *open_file(const std::wstring &path, const wchar_t *mode) { return _wfopen(path.c_str(), mode); }
bool playlog(std::wstring &path) {
    const wchar_t *value = _wgetenv(L"THORNMERE_DEMO_PLAYLOG");
    if (!value || !*value)
        return false;
    path = value;
    return true;
}
#define MODE(m) L##m
using Path = std::wstring;
const char *console_note() { return GetConsoleWindow() ? "window" : "none"; }
const wchar_t *console_log() { return _wgetenv(L"THORNMERE_STANDIN_CONSOLE_LOG"); }
} // namespace
#else
#include <climits>
#include <unistd.h>

namespace {
std::string own_path() {
    std::string path(PATH_MAX, '\0');
    const ssize_t size = readlink("/proc/self/exe", path.data(), path.size());
    path.resize(size > 0 ? size_t(size) : 0);
    return path;
}
std::string working_folder() {
    // The folder as the launcher named it, as a shell's pwd gives it.
    if (const char *pwd = std::getenv("PWD")) {
        char here[PATH_MAX], named[PATH_MAX];
        if (realpath(".", here) && realpath(pwd, named) && std::strcmp(here, named) == 0)
            return pwd;
    }
    char here[PATH_MAX];
    return getcwd(here, sizeof here) ? here : "";
}
FILE *open_file(const std::string &path, const char *mode) { return std::fopen(path.c_str(), mode); }
bool playlog(std::string &path) {
    const char *value = std::getenv("THORNMERE_DEMO_PLAYLOG");
    if (!value || !*value)
        return false;
    path = value;
    return true;
}
#define MODE(m) m
using Path = std::string;
const char *console_note() { return "none"; }
const char *console_log() { return std::getenv("THORNMERE_STANDIN_CONSOLE_LOG"); }
} // namespace
#endif

namespace {
std::string own_name(const Path &self) {
    std::string bytes;
    if (FILE *file = open_file(self, MODE("rb"))) {
        char buffer[65536];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            bytes.append(buffer, got);
        std::fclose(file);
    }
    // Made at run time, so the program's own bytes never hold the whole marker.
    std::string marker = "\n#standin-name";
    marker += ": ";
    const size_t at = bytes.rfind(marker);
    if (at == std::string::npos)
        return "standin";
    const size_t start = at + marker.size();
    return bytes.substr(start, bytes.find('\n', start) - start);
}

bool write_to(const Path &path, const std::string &text) {
    FILE *file = open_file(path, MODE("ab"));
    if (!file)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}
} // namespace

int main() {
    if (const auto *console = console_log(); console && *console)
        write_to(console, std::string(console_note()) + '\n');
    Path log;
    if (!playlog(log))
        return 0;
    return write_to(log, own_name(own_path()) + ' ' + working_folder() + '\n') ? 0 : 1;
}
