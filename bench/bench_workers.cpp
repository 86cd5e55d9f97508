// Whether the window lets go of its worker threads: Refreshes and jobs (a pack sync, a single-file and a ZIP
// game download, in turn) against the loopback demo community, in --rounds rounds (5 by default) of --refreshes
// Refreshes (100) and --jobs jobs (20), so 500 Refreshes and 100 jobs in all. Before the first round and after
// each: the process's threads (the entries of /proc/self/task; Qt's pool among them), its resident memory, the
// heap in use as the C library counts it, and the window's workers still held. Goal: threads and workers where
// they were before the first round, and a heap that levels off rather than growing by the same step every
// round. A leak has no anchor to be measured against: the process is its own before and after. Linux only.
#include "app/app.h"
#include "app/card.h"
#include "app/window.h"

#include "democommunity.h"
#include "memory.h"
#include "modules/config.h"
#include "modules/library.h"
#include "platform/http.h"
#include "testenv.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <malloc.h>

using namespace thornmere;

namespace {

struct Sample {
    int threads = 0;
    int pooled = 0; // of them, Qt's thread pool's, which lets a thread go after 30 s without work
    double rss_mib = 0;
    double heap_mib = 0; // what the program has allocated and not freed, whatever the C library keeps besides
    std::size_t workers = 0;
};

QStringList thread_names() {
    QStringList names;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        names << (comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll().trimmed()) : QString());
    }
    return names;
}

double rss_mib() {
    const auto memory = testing::memory_use();
    return memory ? double(memory->current) / (1 << 20) : -1.0;
}

// The C library's count over all its arenas: allocated chunks and blocks mapped of their own.
double heap_mib() {
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / (1 << 20);
}

// Runs the event loop until `done` holds, checking every millisecond; false after `limit_ms`.
template <typename Pred> bool run_until(Pred done, int limit_ms = 120000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Threads end a moment after the window has let go of them: settled once the count holds for 200 ms.
Sample settled_sample(const app::MainWindow &window) {
    QStringList last = thread_names();
    QElapsedTimer steady;
    steady.start();
    run_until([&] {
        const QStringList now = thread_names();
        if (now.size() != last.size()) {
            last = now;
            steady.restart();
        }
        return steady.elapsed() >= 200;
    });
    return {int(last.size()), int(last.count(QStringLiteral("Thread (pooled)"))), rss_mib(), heap_mib(),
            window.workers().size()};
}

app::GameCard *card_of(const app::MainWindow &window, const QString &slug) {
    for (app::GameCard *card : window.cards())
        if (card->game.slug == slug)
            return card;
    return nullptr;
}

bool idle(const app::MainWindow &window) {
    return window.btn_refresh->isEnabled() && window.grid_complete() && window.workers().empty();
}

bool refresh(app::MainWindow &window) {
    window.btn_refresh->click();
    return run_until([&] { return idle(window); });
}

// One job, its card made to offer it again afterwards: a game is taken out of the library so that Install
// comes back; the pack's sync leaves its unknown mod missing, so Update stays.
bool job(app::MainWindow &window, const QString &slug) {
    app::GameCard *card = card_of(window, slug);
    if (!card)
        return false;
    card->btn_primary->click();
    if (!window.job_running(slug) || !run_until([&] { return !window.job_running(slug) && idle(window); }))
        return false;
    if (slug != QLatin1String("ember-hollow")) {
        library::remove_installed(slug);
        window.refresh_card(card);
    }
    return card->btn_primary->text() == QLatin1String("Install") ||
           card->btn_primary->text() == QLatin1String("Update");
}

QString spread(std::vector<double> values, int precision) {
    std::sort(values.begin(), values.end());
    return QStringLiteral("%1 / %2 / %3")
        .arg(values.front(), 0, 'f', precision)
        .arg(values[values.size() / 2], 0, 'f', precision)
        .arg(values.back(), 0, 'f', precision);
}

} // namespace

int main(int argc, char **argv) {
    int rounds = 5, refreshes = 100, jobs = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const QByteArray option = argv[i];
        const int value = std::max(0, QByteArray(argv[i + 1]).toInt());
        if (option == "--rounds")
            rounds = std::max(1, value);
        else if (option == "--refreshes")
            refreshes = value;
        else if (option == "--jobs")
            jobs = value;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static char program[] = "bench_workers";
    static char *qargv[] = {program, nullptr};
    int qargc = 1;
    QApplication application(qargc, qargv);
    testing::TestEnv env;
    testing::DemoCommunity demo;
    // The server's log of requests would grow with every round: only the launcher is measured.
    demo.server().set_logged_requests(1);
    config::set_settings(demo.settings());
    testing::trust_test_ca();
    testing::DemoCommunity::install_standin_game(env.appdata());
    // The pack's unknown mod is tried again after a hundredth of the usual waits.
    http::detail::set_retry_time_scale(0.01);
    app::detail::apply_theme(application);

    app::MainWindow window;
    window.show();
    const QStringList slugs{QStringLiteral("ember-hollow"), QStringLiteral("lanternfall"),
                            QStringLiteral("cinderbrook")};
    // Whatever Qt makes once and keeps (the TLS backend, fonts, the style's caches) comes in before the first
    // sample: one Refresh and one job of each kind.
    bool ok = run_until([&] { return idle(window); }) && refresh(window);
    for (const QString &slug : slugs)
        ok = ok && job(window, slug);
    if (!ok) {
        std::printf("the warm-up did not complete\n");
        return 1;
    }
    const Sample before = settled_sample(window);
    std::printf("%d rounds of %d Refreshes and %d jobs (pack sync, single-file game, ZIP game in turn)\n", rounds,
                refreshes, jobs);
    std::printf("%-8s %8s %8s %9s %9s %8s %8s\n", "", "threads", "pooled", "RSS MiB", "heap MiB", "workers", "seconds");
    const auto row = [](const char *name, const Sample &sample) {
        std::printf("%-8s %8d %8d %9.1f %9.2f %8zu", name, sample.threads, sample.pooled, sample.rss_mib,
                    sample.heap_mib, sample.workers);
    };
    row("before", before);
    std::printf("\n");
    std::vector<double> threads, pooled, rss, heap, growth;
    double last_heap = before.heap_mib;
    int done_refreshes = 0, done_jobs = 0;
    for (int round = 1; round <= rounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < refreshes; ++i)
            done_refreshes += refresh(window) ? 1 : 0;
        for (int i = 0; i < jobs; ++i)
            done_jobs += job(window, slugs[i % slugs.size()]) ? 1 : 0;
        const double seconds = clock.elapsed() / 1000.0;
        const Sample after = settled_sample(window);
        row(qPrintable(QStringLiteral("round %1").arg(round)), after);
        std::printf(" %8.1f\n", seconds);
        threads.push_back(after.threads);
        pooled.push_back(after.pooled);
        rss.push_back(after.rss_mib);
        heap.push_back(after.heap_mib);
        growth.push_back(after.heap_mib - last_heap);
        last_heap = after.heap_mib;
    }
    std::printf("\n%d of %d Refreshes and %d of %d jobs completed\n", done_refreshes, rounds * refreshes, done_jobs,
                rounds * jobs);
    std::printf("after a round, min / median / max of %d rounds:\n", rounds);
    std::printf("  threads                      %s (before: %d)\n", qPrintable(spread(threads, 0)), before.threads);
    std::printf("  of them Qt's pool            %s (before: %d)\n", qPrintable(spread(pooled, 0)), before.pooled);
    std::printf("  RSS MiB                      %s (before: %.1f)\n", qPrintable(spread(rss, 1)), before.rss_mib);
    std::printf("  heap MiB                     %s (before: %.2f)\n", qPrintable(spread(heap, 2)), before.heap_mib);
    std::printf("  heap growth of a round, MiB  %s\n", qPrintable(spread(growth, 2)));
    std::printf("  workers held at the end: %zu\n", window.workers().size());
    return done_refreshes == rounds * refreshes && done_jobs == rounds * jobs ? 0 : 1;
}
