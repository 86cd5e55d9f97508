/*
 * Launches programs that run on independently of the launcher, reports whether a launched one
 * still runs, can kill it, and judges from a file's first bytes whether the system could start it.
 * On Windows a start goes through CreateProcessW and leaves a process handle to watch; elsewhere
 * QProcess::startDetached leaves a process id. A start returns text on failure and nullopt on
 * success, so a set optional means an error. The Watched object receives its handle only after a
 * successful start, and running() and end() work from it.
 */
#include "platform/programs.h"

#include "platform/files.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include "platform/win32.h"

#include <string>
#else
#include <QProcess>
#include <QThread>

#include <signal.h>
#endif

namespace thornmere::programs {

#ifdef Q_OS_WIN
namespace {

// The system's text for a failed start, without the line break it ends with; its "%1" stands for the program
// ("%1 is not a valid Win32 application.").
QString system_reason(DWORD code) {
    QString reason = win32::system_message(code);
    reason.replace(QLatin1String("%1"), QLatin1String("the program"));
    if (reason.isEmpty())
        reason = QStringLiteral("system error %1").arg(code);
    return reason;
}

// INVALID_HANDLE_VALUE is the empty state because CreateFileW returns it on failure, so each early
// return in start() closes just what was opened.
struct HandleCloser {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~HandleCloser() {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

// Starts the program the way Qt would start it; `process`, when given, receives its handle (else it is closed).
std::optional<QString> start(const QString &program, const QStringList &arguments, const QString &folder,
                             HANDLE *process) {
    const std::wstring application = QDir::toNativeSeparators(program).toStdWString();
    const std::wstring directory = QDir::toNativeSeparators(folder).toStdWString();
    std::wstring line = detail::command_line(program, arguments);
    // Windows keeps a process's working folder within MAX_PATH, with its closing backslash and NUL; a longer
    // one makes CreateProcessW fail, and corrupts Wine's own memory.
    if (directory.size() + 2 > MAX_PATH)
        return QStringLiteral("its folder's path is longer than the %1 characters Windows can start a program in")
            .arg(MAX_PATH - 2);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    BOOL inherit = FALSE;
    HandleCloser null_input;
    if (GetConsoleWindow()) {
        // It shares our console, and reads nothing from it.
        SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
        null_input.handle = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (null_input.handle == INVALID_HANDLE_VALUE)
            return system_reason(GetLastError());
        // With this flag all three standard handles count, so output and error are passed on
        // unchanged although only the input is replaced. The child can use them only if it
        // inherits handles.
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = null_input.handle;
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        inherit = TRUE;
    } else {
        // Without one of ours a console game would run unseen; a windowed program never opens the console.
        flags |= CREATE_NEW_CONSOLE;
    }
    PROCESS_INFORMATION started{};
    // The program is named apart from the command line, so Windows does not search for it there.
    // The line must be a writable buffer, since CreateProcessW may modify it.
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, inherit, flags, nullptr, directory.c_str(),
                        &startup, &started))
        return system_reason(GetLastError());
    CloseHandle(started.hThread);
    if (process)
        *process = started.hProcess;
    else
        CloseHandle(started.hProcess);
    return std::nullopt;
}

} // namespace

struct Watched::Handle {
    HANDLE process = nullptr;
    ~Handle() {
        if (process)
            CloseHandle(process);
    }
};

bool Watched::running() const {
    // A wait of zero milliseconds only polls: a timeout means the process has not ended yet.
    return handle_ && handle_->process && WaitForSingleObject(handle_->process, 0) == WAIT_TIMEOUT;
}

bool Watched::end(std::chrono::milliseconds within) {
    if (!running())
        return true;
    // TerminateProcess returns before the process is gone, hence the wait.
    TerminateProcess(handle_->process, 1);
    return WaitForSingleObject(handle_->process, DWORD(within.count())) == WAIT_OBJECT_0;
}

// QProcess::startDetached keeps the system's reason to itself ("Process failed to start").
std::optional<QString> start_detached(const QString &program, const QString &folder) {
    return start(program, {}, folder, nullptr);
}

std::optional<QString> start_watched(const QString &program, const QStringList &arguments, const QString &folder,
                                     Watched &watched) {
    auto handle = std::make_unique<Watched::Handle>();
    if (auto failed = start(program, arguments, folder, &handle->process))
        return failed;
    // Handed over only now, so a failed start leaves `watched` as it was. An older handle is
    // closed here, which does not end its program.
    watched.handle_ = std::move(handle);
    return std::nullopt;
}
#else
struct Watched::Handle {
    qint64 pid = 0;
};

bool Watched::running() const {
    // Signal 0 only tests whether the process exists. Ids of 0 and below are ruled out first,
    // because kill() takes them for process groups.
    if (!handle_ || handle_->pid <= 0 || ::kill(pid_t(handle_->pid), 0) != 0)
        return false;
    // Where no one reaps the ended program at once it lingers as a zombie, which kill() still finds.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(handle_->pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The line reads "pid (name) state ...", and the name may itself hold spaces and brackets. In
    // "42 (a) b) Z 1" the last bracket is the one after b, and the state follows two characters
    // on.
    const qsizetype after_name = line.lastIndexOf(')');
    return after_name < 0 || line.mid(after_name + 2, 1) != "Z";
}

bool Watched::end(std::chrono::milliseconds within) {
    if (!running())
        return true;
    ::kill(pid_t(handle_->pid), SIGKILL);
    // A detached program is not our child to wait for, so it is polled. The steady clock keeps the
    // limit right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (running() && std::chrono::steady_clock::now() < deadline)
        QThread::msleep(20);
    return !running();
}

std::optional<QString> start_detached(const QString &program, const QString &folder) {
    QProcess process;
    process.setProgram(program);
    process.setWorkingDirectory(folder);
    process.setStandardInputFile(QProcess::nullDevice());
    if (process.startDetached())
        return std::nullopt;
    return process.errorString();
}

std::optional<QString> start_watched(const QString &program, const QStringList &arguments, const QString &folder,
                                     Watched &watched) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(folder);
    process.setStandardInputFile(QProcess::nullDevice());
    auto handle = std::make_unique<Watched::Handle>();
    if (!process.startDetached(&handle->pid))
        return process.errorString();
    watched.handle_ = std::move(handle);
    return std::nullopt;
}
#endif

// Defined here because unique_ptr needs the complete Handle type to destroy it, and the header
// only declares it.
Watched::Watched() = default;
Watched::~Watched() = default;

namespace detail {

std::wstring command_line(const QString &program, const QStringList &arguments) {
    std::wstring line = L"\"" + QDir::toNativeSeparators(program).toStdWString() + L"\"";
    for (const QString &argument : arguments) {
        const std::wstring text = argument.toStdWString();
        line += L' ';
        // An empty argument must be quoted too, or it would vanish from argv.
        if (!text.empty() && text.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
            line += text;
            continue;
        }
        // The C runtime's rule: backslashes are plain unless a quote follows them.
        line += L'"';
        std::size_t backslashes = 0;
        for (const wchar_t c : text) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            // Before a quote, the pending backslashes are doubled and one more escapes the quote:
            // a\"b becomes a\\\"b, with three backslashes. Before another character they stay as
            // they are.
            line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

} // namespace detail

std::optional<QString> why_not_a_program(const QString &path) {
    QFile file(path);
    if (const auto reason = files::open_for_reading(file))
        return QStringLiteral("cannot be read (%1)").arg(*reason);
    // Four bytes hold the longest mark, that of ELF. A shorter file yields fewer, and none at all
    // means either an empty file or a failed read, which file.error() tells apart.
    const QByteArray start = file.read(4);
    if (start.isEmpty())
        return file.error() == QFileDevice::NoError ? QStringLiteral("is empty")
                                                    : QStringLiteral("cannot be read (%1)").arg(file.errorString());
#ifdef Q_OS_WIN
    if (start.startsWith("MZ"))
        return std::nullopt;
    return QStringLiteral("is not a Windows program");
#else
    // The literal is split because the hex escape would otherwise take the E as one more digit.
    if (start.startsWith("\x7f"
                         "ELF") ||
        start.startsWith("#!"))
        return std::nullopt;
    return QStringLiteral("is neither a program nor a script");
#endif
}

} // namespace thornmere::programs
