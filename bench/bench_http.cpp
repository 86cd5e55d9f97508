// Streams a large generated body from a loopback server through the HTTP layer and prints throughput and
// peak memory, over http and https. Server and client share the process, so the figure covers both.
//   bench_http [MiB] [read buffer KiB]   (default 2048, and the layer's own buffer)

#include "loopbackserver.h"
#include "memory.h"
#include "platform/http.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

using namespace thornmere;
using namespace thornmere::testing;

namespace {

// KiB, -1 where the system gives no figure.
qint64 status_kib(qint64 MemoryUse::*figure) {
    const auto use = memory_use();
    return use ? (*use).*figure / 1024 : -1;
}

void reset_peak() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 2048;
    const qint64 size = mib << 20;
    if (argc > 2)
        http::detail::set_read_buffer_size(QByteArray(argv[2]).toLongLong() * 1024);
    trust_test_ca();

    for (const Tls tls : {Tls::None, Tls::Trusted}) {
        LoopbackServer server(tls);
        Reply reply;
        reply.generated_size = size;
        server.route(QStringLiteral("/big"), [reply](const SeenRequest &) { return reply; });

        http::Request req;
        req.url = server.url(QStringLiteral("/big"));
        req.timeout = std::chrono::milliseconds(30000);
        qint64 received = 0;
        bool intact = true;
        reset_peak();
        const qint64 before = status_kib(&MemoryUse::current);
        QElapsedTimer clock;
        clock.start();
        http::stream(req, 256 * 1024, {}, [&](const QByteArray &piece) {
            intact = intact && piece.front() == pattern_byte(received);
            received += piece.size();
        });
        const double seconds = double(clock.elapsed()) / 1000.0;
        const qint64 peak = status_kib(&MemoryUse::peak);
        std::printf("%-5s %lld MiB in %.2f s: %.0f MiB/s; RSS %lld KiB before, peak %lld KiB (+%lld KiB)%s\n",
                    tls == Tls::None ? "http" : "https", received >> 20, seconds, double(received >> 20) / seconds,
                    before, peak, peak - before, intact && received == size ? "" : "  BODY DAMAGED");
    }
    return 0;
}
