// A game installed by DownloadGameService against `curl -o` of the same file from the same server, in pairs
// whose order alternates. The file is served by file_server, a process of its own that sends with sendfile or
// large TLS writes, so neither side is held back by the server; its CPU share is printed beside each run.
// Goals over https: throughput at least 0.97 x curl's, CPU per byte at most 1.5 x curl's, and the launcher's
// peak RSS (VmHWM) below 64 MiB.
//
//   bench_install [--size MiB (2048)] [--pairs N (5)] [--scheme https|http|both (both)] [--ktls]
//                 [--read-buffer BYTES (the launcher's own choice)]

#include "platform/http.h"
#include "services/services.h"

#include "certs.h"
#include "loopbackserver.h"
#include "memory.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// Times an install and a curl download as pairs of Run records and compares them by ratio. main
// writes the pattern file once, then calls bench_scheme for each chosen scheme, which starts a
// FileServer, probes it with curl, and fills Pair records through run_launcher and run_curl. Both
// runners read their clocks before holds_pattern checks the received file, so that check is
// charged to neither side. CPU time comes from getrusage for this process, from wait4 for curl and
// from /proc for the server. The launcher runs inside this process, so its CPU and peak memory
// figures include the harness itself.
extern char **environ;

using namespace thornmere;

namespace {

constexpr double MIB = 1048576.0;

double seconds(const timeval &tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }
double cpu_of(const rusage &ru) { return seconds(ru.ru_utime) + seconds(ru.ru_stime); }

// RUSAGE_SELF sums all threads of this process, so worker threads of the install are counted too.
// The value is cumulative since the process started; run_launcher subtracts two readings.
double self_cpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return cpu_of(ru);
}

// The kernel's part of what self_cpu() returns, cumulative in the same way.
double self_sys() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return seconds(ru.ru_stime);
}

// Seconds on the steady clock, which a change of the system time does not move. Only the
// difference of two readings means anything.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The peak covers the whole life of the process and does not fall when memory is freed, so main
// also takes a reading before the downloads. memory_use() counts bytes, hence the division; -1
// means it gave no figure.
qint64 vm_hwm_kib() {
    const auto use = testing::memory_use();
    return use ? use->peak / 1024 : -1;
}

// user + system time of a running process, all its threads.
double process_cpu(pid_t pid) {
    // A pid that is gone, or the -1 of a server that never started, has no such file and yields 0.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The fields after the command, which may hold spaces, start after its closing parenthesis.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    // The split begins at the state, the third field of the stat line, so indexes 11 and 12 are
    // fields 14 and 15, utime and stime. They count clock ticks: with 100 ticks a second, 150 + 50
    // ticks are 2.0 s, and nothing finer than 10 ms shows.
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Starts a program found through PATH, with this process's environment. A descriptor of -1 leaves
// that stream inherited. Returns the pid, which the caller must wait for, or -1 when the program
// could not be started.
pid_t spawn(const std::vector<std::string> &args, int out_fd, int err_fd) {
    // The pointers borrow from args, which must stay unchanged until posix_spawnp returns. The
    // const_cast only satisfies its signature, and the closing null pointer ends the list.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // dup2 in the child clears close-on-exec on the copy, so the caller can open its descriptors
    // with O_CLOEXEC: the child keeps streams 1 and 2 but not the originals.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (err_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

struct Figures {
    double min = 0, median = 0, max = 0;
};

// Takes a copy because it sorts. An even count averages the middle two, so 1, 2, 4, 9 has the
// median 3. An empty list gives zeros.
Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty())
        return {};
    const size_t n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {v.front(), median, v.back()};
}

// ok starts false, so a runner that returns early reports a failed run without setting anything.
struct Run {
    bool ok = false;
    double wall = 0;       // s
    double cpu = 0;        // s, user + system of the downloading side
    double sys = 0;        // s, the system part of it
    double server_cpu = 0; // s
};

// The served file holds the test pattern, so a few samples show a misplaced or repeated piece; it starts as a
// program does, or the launcher would not install it.
QByteArray served_bytes(qint64 at, qint64 n) {
    // Only a piece starting at 0 gets the program header. main calls this with a whole block and
    // holds_pattern with 4096 bytes, so both depend on as_program giving the same leading bytes
    // for either length.
    QByteArray bytes = testing::pattern_bytes(at, n);
    return at == 0 ? testing::as_program(bytes) : bytes;
}

// Checks the exact size, then 16 samples of up to 4 KiB instead of the whole file, which keeps the
// time between runs short.
bool holds_pattern(const QString &path, qint64 size) {
    QFile f(path);
    if (f.size() != size || !f.open(QIODevice::ReadOnly))
        return false;
    for (int i = 0; i < 16; ++i) {
        // Odd samples are shifted by 4093 bytes so that they do not all begin on round offsets.
        // For 2 GiB the step is 134217728: sample 1 starts at 134221821, and sample 15 at
        // 2013265920 + 4093 - 8192 = 2013261821. The max and min keep a small file's samples
        // inside it.
        const qint64 at = std::max<qint64>(0, size / 16 * i + (i % 2 ? 4093 : 0) - (i == 15 ? 8192 : 0));
        const qint64 n = std::min<qint64>(4096, size - at);
        if (!f.seek(at) || f.read(n) != served_bytes(at, n))
            return false;
    }
    return true;
}

// Owns the file_server process from construction to destruction. Check port() before use: 0 means
// the server did not start or printed no port.
class FileServer {
public:
    FileServer(const QString &exe, const QString &file, const QString &log,
               std::optional<std::pair<QString, QString>> tls, bool ktls) {
        std::vector<std::string> args{exe.toStdString(), file.toStdString()};
        if (tls) {
            args.insert(args.end(), {"--tls", tls->first.toStdString(), tls->second.toStdString()});
            if (ktls)
                args.emplace_back("--ktls");
        }
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        // Truncated, so the log holds this server's lines alone. If it cannot be opened, err is -1
        // and the server writes to the inherited stderr.
        const int err = open(log.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = spawn(args, out[1], err);
        // The parent's copy of the write end must go before the read loop. While it is open, a
        // server that exits without printing would never produce an end of file, and read would
        // block forever.
        close(out[1]);
        if (err >= 0)
            close(err);
        // The server announces its port as the first line of its output. Reading a byte at a time
        // stops right at the newline, and at most 31 bytes are stored, so the zero-filled buffer
        // stays terminated.
        char line[32] = {};
        size_t got = 0;
        while (pid_ > 0 && got < sizeof line - 1) {
            const ssize_t n = read(out[0], line + got, 1);
            if (n <= 0 || line[got] == '\n')
                break;
            got += size_t(n);
        }
        close(out[0]);
        // atoi stops at the newline: "40123\n" gives 40123, and an empty buffer gives 0.
        port_ = std::atoi(line);
    }
    // Waiting after the signal reaps the child and ensures it has gone before the caller
    // continues.
    ~FileServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would signal and reap the same pid a second time.
    FileServer(const FileServer &) = delete;
    FileServer &operator=(const FileServer &) = delete;
    int port() const { return port_; }
    double cpu() const { return process_cpu(pid_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// Each run starts with nothing of the last one still to write back: 2 GiB of dirty pages cross the kernel's
// writeback threshold, and the run that overlaps the writeback pays for it in system time.
void settle() { ::sync(); }

struct Setup {
    QString curl;
    QString ca;
    QString scratch;
    qint64 size = 0;
};

// Downloads url with a fresh curl process, so wall time includes starting it. With /dev/null as
// the output only the exit status is checked, as there is no file to compare.
Run run_curl(const Setup &s, const QString &url, const FileServer &server, const QString &out) {
    // --fail turns an HTTP error status into a non-zero exit code, so an error page is not taken
    // for a download.
    std::vector<std::string> args{s.curl.toStdString(), "-s", "-S", "--fail", "-o", out.toStdString()};
    if (url.startsWith(QLatin1String("https:")))
        args.insert(args.end(), {"--cacert", s.ca.toStdString()});
    args.push_back(url.toStdString());
    Run r;
    const double server_before = server.cpu();
    const double start = now();
    const pid_t pid = spawn(args, -1, -1);
    int status = 0;
    rusage ru{};
    // wait4 returns the resource usage of this one child. RUSAGE_CHILDREN would add up every child
    // waited for so far, earlier curl runs included.
    if (pid <= 0 || wait4(pid, &status, 0, &ru) != pid)
        return r;
    r.wall = now() - start;
    r.server_cpu = server.cpu() - server_before;
    r.cpu = cpu_of(ru);
    r.sys = seconds(ru.ru_stime);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           (out == QLatin1String("/dev/null") || holds_pattern(out, s.size));
    if (out != QLatin1String("/dev/null"))
        QFile::remove(out);
    settle();
    return r;
}

// Installs through the real service within this process and measures it by differences of
// cumulative counters, so nothing else should be working here meanwhile.
Run run_launcher(const Setup &s, const QString &url, const FileServer &server) {
    catalog::GameInfo game;
    game.slug = QStringLiteral("bench-game");
    game.title = QStringLiteral("Bench Game");
    game.version = QStringLiteral("1.0");
    game.download_url = url;
    Run r;
    qint64 reports = 0;
    const double server_before = server.cpu();
    const double cpu_before = self_cpu();
    const double sys_before = self_sys();
    const double start = now();
    QString exe;
    try {
        exe = services::DownloadGameService(game).install([&](qint64, qint64, const QString &) { ++reports; });
    } catch (const std::exception &e) {
        std::fprintf(stderr, "the launcher's install failed: %s\n", e.what());
        return r;
    }
    r.wall = now() - start;
    r.cpu = self_cpu() - cpu_before;
    r.sys = self_sys() - sys_before;
    r.server_cpu = server.cpu() - server_before;
    // More than one progress report is required, so an install that returns a correct file but
    // hardly reports progress fails the run.
    r.ok = reports > 1 && holds_pattern(exe, s.size);
    // Deleting before settle() frees the space, so the scratch disk need not hold the results of
    // all runs.
    QFile::remove(exe);
    settle();
    return r;
}

struct Pair {
    Run launcher, curl;
    bool launcher_first = true;
};

// Returns whether every download succeeded and, over https, whether the medians meet the goals.
bool bench_scheme(const Setup &s, const QString &scheme, int pairs, bool ktls, const QString &served, bool &goals_met) {
    const bool tls = scheme == QLatin1String("https");
    // Left empty for http, which makes FileServer leave out --tls, and --ktls along with it.
    std::optional<std::pair<QString, QString>> identity;
    if (tls)
        identity = std::pair{s.scratch + QStringLiteral("/server.pem"), s.scratch + QStringLiteral("/server.key")};
    const QString log = s.scratch + QStringLiteral("/file_server-%1.log").arg(scheme);
    // file_server must sit in the same folder as this program.
    const QString server_exe = QCoreApplication::applicationDirPath() + QStringLiteral("/file_server");
    FileServer server(server_exe, served, log, identity, ktls);
    if (server.port() <= 0) {
        std::fprintf(stderr, "file_server did not start (%s)\n", qPrintable(server_exe));
        return false;
    }
    const QString url = QStringLiteral("%1://127.0.0.1:%2/game.exe").arg(scheme).arg(server.port());
    const double mib = double(s.size) / MIB;

    std::printf("\n%s, %.0f MiB, %d pairs\n", qPrintable(scheme), mib, pairs);
    // The server's own pace: far above the launcher's, at under a core, or the anchor measures the server.
    std::vector<double> check_rate, check_share, check_curl;
    // These two probes write nothing to disk. Their figures are printed for the reader and do not
    // affect the result.
    for (int i = 0; i < 2; ++i) {
        const Run probe = run_curl(s, url, server, QStringLiteral("/dev/null"));
        if (!probe.ok) {
            std::fprintf(stderr, "curl -o /dev/null from file_server failed\n");
            return false;
        }
        check_rate.push_back(mib / probe.wall);
        // CPU seconds per second of wall time, in cores: 0.6 s of CPU during a 1.5 s download is
        // 0.40.
        check_share.push_back(probe.server_cpu / probe.wall);
        check_curl.push_back(probe.cpu / probe.wall);
    }
    std::printf("  server check, curl -o /dev/null: %.0f / %.0f MiB/s, server CPU %.2f / %.2f cores (all its threads),"
                " curl CPU %.2f / %.2f cores\n",
                check_rate[0], check_rate[1], check_share[0], check_share[1], check_curl[0], check_curl[1]);

    std::vector<Pair> done;
    const QString curl_out = s.scratch + QStringLiteral("/curl.bin");
    for (int i = 0; i < pairs; ++i) {
        Pair p;
        // Even rounds start with the launcher and odd ones with curl, so an advantage of going
        // first or second does not stay on one side.
        p.launcher_first = i % 2 == 0;
        if (p.launcher_first) {
            p.launcher = run_launcher(s, url, server);
            p.curl = run_curl(s, url, server, curl_out);
        } else {
            p.curl = run_curl(s, url, server, curl_out);
            p.launcher = run_launcher(s, url, server);
        }
        // One bad run ends the scheme, since its times would distort the ratios.
        if (!p.launcher.ok || !p.curl.ok) {
            std::fprintf(stderr, "pair %d: a download failed or came out wrong (launcher %s, curl %s)\n", i + 1,
                         p.launcher.ok ? "ok" : "failed", p.curl.ok ? "ok" : "failed");
            return false;
        }
        std::printf(
            "  pair %d (%s first): launcher %6.2f s %6.0f MiB/s cpu %5.2f s (sys %5.2f) | curl %6.2f s %6.0f MiB/s"
            " cpu %5.2f s (sys %5.2f)"
            " | server %.2f / %.2f core | throughput l/c %.2f, cpu per byte l/c %.2f\n",
            i + 1, p.launcher_first ? "launcher" : "curl", p.launcher.wall, mib / p.launcher.wall, p.launcher.cpu,
            p.launcher.sys, p.curl.wall, mib / p.curl.wall, p.curl.cpu, p.curl.sys,
            p.launcher.server_cpu / p.launcher.wall, p.curl.server_cpu / p.curl.wall, p.curl.wall / p.launcher.wall,
            p.launcher.cpu / p.curl.cpu);
        // Shows each pair as it finishes even when stdout is a pipe or a file, which is otherwise
        // fully buffered.
        std::fflush(stdout);
        done.push_back(p);
    }

    // Applies fn to each finished pair and summarises the results. Ratios are therefore formed
    // within a pair first, and the median is taken over them, not computed from two separate
    // medians.
    auto column = [&](auto fn) {
        std::vector<double> v;
        for (const Pair &p : done)
            v.push_back(fn(p));
        return figures(v);
    };
    auto row = [](const char *name, const Figures &f, const char *unit) {
        std::printf("  %-34s %8.2f / %8.2f / %8.2f %s\n", name, f.min, f.median, f.max, unit);
    };
    std::printf("  %-34s %8s   %8s   %8s\n", "min / median / max", "min", "median", "max");
    row("launcher wall time", column([](const Pair &p) { return p.launcher.wall; }), "s");
    row("curl wall time", column([](const Pair &p) { return p.curl.wall; }), "s");
    row("launcher throughput", column([&](const Pair &p) { return mib / p.launcher.wall; }), "MiB/s");
    row("curl throughput", column([&](const Pair &p) { return mib / p.curl.wall; }), "MiB/s");
    row("launcher CPU (user+sys)", column([](const Pair &p) { return p.launcher.cpu; }), "s");
    row("curl CPU (user+sys)", column([](const Pair &p) { return p.curl.cpu; }), "s");
    row("server CPU while launcher", column([](const Pair &p) { return p.launcher.server_cpu / p.launcher.wall; }),
        "cores");
    row("server CPU while curl", column([](const Pair &p) { return p.curl.server_cpu / p.curl.wall; }), "cores");
    // Both sides fetch the same number of bytes, so the size cancels out. Throughput becomes
    // curl's time over the launcher's: 4.00 s against 4.10 s is 0.98, which passes. CPU per byte
    // is the launcher's CPU over curl's: 3.0 s against 2.0 s is 1.5, just within the goal.
    const Figures throughput = column([](const Pair &p) { return p.curl.wall / p.launcher.wall; });
    const Figures cpu = column([](const Pair &p) { return p.launcher.cpu / p.curl.cpu; });
    row("throughput launcher / curl", throughput, "(goal >= 0.97)");
    row("CPU per byte launcher / curl", cpu, "(goal <= 1.5)");

    // Repeated log lines are printed once, in order of first appearance. The server is still
    // running here, so only what it has written so far is shown.
    QFile server_log(log);
    if (server_log.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QSet<QByteArray> seen;
        for (const QByteArray &line : server_log.readAll().split('\n'))
            if (!line.isEmpty() && !seen.contains(line)) {
                seen.insert(line);
                std::printf("  %s\n", line.constData());
            }
    }
    // Only https has goals. An http run leaves goals_met as it was, so it cannot overwrite the
    // https verdict.
    if (tls)
        goals_met = throughput.median >= 0.97 && cpu.median <= 1.5;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    Setup s;
    qint64 size_mib = 2048;
    int pairs = 5;
    QString scheme = QStringLiteral("both");
    bool ktls = false;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        // An option that needs a value but comes last matches no branch that takes one and ends in
        // the usage message.
        const bool has_value = i + 1 < args.size();
        if (a == QLatin1String("--size") && has_value)
            size_mib = args[++i].toLongLong();
        else if (a == QLatin1String("--pairs") && has_value)
            pairs = args[++i].toInt();
        else if (a == QLatin1String("--scheme") && has_value)
            scheme = args[++i];
        else if (a == QLatin1String("--read-buffer") && has_value)
            http::detail::set_read_buffer_size(args[++i].toLongLong());
        else if (a == QLatin1String("--ktls"))
            ktls = true;
        else {
            std::fprintf(stderr, "usage: bench_install [--size MiB] [--pairs N] [--scheme https|http|both] [--ktls] "
                                 "[--read-buffer BYTES]\n");
            return 2;
        }
    }
    s.size = size_mib * 1048576;
    s.curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
    // Text that is not a number converts to 0, so "--size abc" or "--pairs x" also stops here.
    // Exit code 2 means nothing was measured, 1 a failed download or a missed goal.
    if (s.curl.isEmpty() || s.size <= 0 || pairs < 1) {
        std::fprintf(stderr, s.curl.isEmpty() ? "curl is not installed\n" : "nothing to measure\n");
        return 2;
    }

    testing::TestEnv env;
    // Must precede the https installs: the launcher runs in this process and has to accept the
    // test certificate. curl gets the same CA as a file through s.ca.
    testing::trust_test_ca();
    s.ca = testing::test_ca_certificate_path();
    s.scratch = env.root();
    // bench_scheme builds these two file names again for the server's --tls arguments, so they
    // must match there.
    const testing::TlsIdentity identity = testing::trusted_identity();
    testing::write_all(s.scratch + QStringLiteral("/server.pem"), identity.certificate.toPem());
    testing::write_all(s.scratch + QStringLiteral("/server.key"), identity.key.toPem());

    const QString served = s.scratch + QStringLiteral("/served.bin");
    {
        QFile f(served);
        if (!f.open(QIODevice::WriteOnly))
            return 2;
        constexpr qint64 kBlock = 251 * 16384; // a whole number of pattern periods, so every block is the same
        // One block is reused to write the file, which keeps memory low before the peak is read.
        // At 2 GiB there are 522 whole blocks of 4112384 bytes and a last write cut to 819200.
        // Only the first block differs, as it carries the program header.
        const QByteArray block = testing::pattern_bytes(0, kBlock);
        for (qint64 at = 0; at < s.size; at += kBlock)
            f.write((at == 0 ? served_bytes(0, kBlock) : block).constData(), std::min(kBlock, s.size - at));
        // On disk before the first run, so no run shares the machine with its writeback.
        f.flush();
        ::fsync(f.handle());
    }
    const qint64 hwm_before = vm_hwm_kib();

    bool ok = true, goals_met = true;
    // bench_scheme stands before "&& ok", so http is still measured after https has failed, while
    // the failure is kept.
    for (const QString &one : {QStringLiteral("https"), QStringLiteral("http")})
        if (scheme == one || scheme == QLatin1String("both"))
            ok = bench_scheme(s, one, pairs, ktls, served, goals_met) && ok;
    QFile::remove(served);

    const qint64 hwm = vm_hwm_kib();
    std::printf("\npeak RSS (VmHWM): %.1f MiB (before the downloads %.1f MiB; goal < 64 MiB) %s\n",
                double(hwm) / 1024.0, double(hwm_before) / 1024.0, hwm < 64 * 1024 ? "MET" : "MISSED");
    if (!ok)
        return 1;
    return goals_met && hwm < 64 * 1024 ? 0 : 1;
}
