// A stand-in game: a real program for each system the tests run on. When started it appends
// "<name> <working folder>" to the file named by THORNMERE_DEMO_PLAYLOG (if set) and exits.
// The name is read from the end of its own file ("\n#standin-name: NAME\n"), so one build serves as every
// demo game; bytes appended after a program do not stop it running. The folder is written with '/'.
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
} // namespace

int main() {
    Path log;
    if (!playlog(log))
        return 0;
    const std::string line = own_name(own_path()) + ' ' + working_folder() + '\n';
    FILE *file = open_file(log, MODE("ab"));
    if (!file)
        return 1;
    const bool written = std::fwrite(line.data(), 1, line.size(), file) == line.size();
    return std::fclose(file) == 0 && written ? 0 : 1;
}
