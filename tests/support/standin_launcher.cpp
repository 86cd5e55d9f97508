// A stand-in launcher for the update tests: a real program for each system the tests run on, which answers a
// just-updated start as the launcher does, or fails to. Its behaviour is read from the end of its own file
// ("\n#standin-launcher: ok|fail|hang\n"), so one build serves as every version a test puts in place:
// - ok: writes the clean-start marker into the update's work folder beside it, as the launcher does once its
//   window is shown, and exits;
// - fail: exits at once with status 3, as a new version that cannot start;
// - hang: runs for a few seconds and says nothing.
// Every start also appends its arguments to "standin-launcher.log" beside it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

fs::path own_path() {
#ifdef _WIN32
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), DWORD(path.size())));
    return fs::path(path);
#else
    return fs::read_symlink("/proc/self/exe");
#endif
}

std::string behaviour(const fs::path &self) {
    std::ifstream in(self, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Made at run time, so the program's own bytes never hold the whole marker.
    std::string marker = "\n#standin-launcher";
    marker += ": ";
    const size_t at = bytes.rfind(marker);
    if (at == std::string::npos)
        return "ok";
    const size_t start = at + marker.size();
    return bytes.substr(start, bytes.find('\n', start) - start);
}

} // namespace

int main(int argc, char **argv) {
    const fs::path self = own_path();
    const fs::path folder = self.parent_path();
    {
        std::ofstream log(folder / "standin-launcher.log", std::ios::app | std::ios::binary);
        for (int i = 1; i < argc; ++i)
            log << argv[i] << (i + 1 < argc ? " " : "");
        log << '\n';
    }
    const std::string mode = behaviour(self);
    if (mode == "fail")
        return 3;
    if (mode == "hang") {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        return 0;
    }
    bool just_updated = false;
    for (int i = 1; i < argc; ++i)
        just_updated = just_updated || std::string(argv[i]) == "--just-updated";
    // The launcher's own names: selfupdate's JUST_UPDATED, WORK_FOLDER and STARTED.
    const fs::path work = folder / ".thornmere-update";
    if (just_updated && fs::exists(work / "journal.json"))
        std::ofstream(work / "started") << "started";
    return 0;
}
