// The test server's request log stays small however long a run is, and handlers still see every request whole.
#include "loopbackserver.h"
#include "testenv.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace thornmere::testing;

namespace {

// One request to the end, through Qt Network; false when it did not finish in time.
bool send(QNetworkAccessManager &manager, const QUrl &url, const QByteArray &body = {}) {
    QNetworkRequest request(url);
    // The body alone picks the method: empty means GET, anything else POST. The caller owns a
    // reply from Qt Network, hence the unique_ptr.
    std::unique_ptr<QNetworkReply> reply(body.isEmpty() ? manager.get(request) : manager.post(request, body));
    // A reply that has already finished does not emit the signal again, so waiting for it would
    // use up the ten seconds and report a failure.
    if (!reply->isFinished()) {
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        if (!finished.wait(10000))
            return false;
    }
    // Qt Network also reports HTTP statuses such as 404 as errors, so true means the server
    // answered with success.
    return reply->error() == QNetworkReply::NoError;
}

QStringList paths_of(const QList<SeenRequest> &seen) {
    QStringList paths;
    for (const SeenRequest &r : seen)
        paths << r.path;
    return paths;
}

} // namespace

class TestLoopbackServer : public QObject {
    Q_OBJECT

private slots:
    void keeps_the_last_requests_data() {
        QTest::addColumn<int>("limit"); // 0: the default
        QTest::addColumn<int>("sent");
        QTest::addColumn<int>("lowered_to"); // 0: the limit stays
        QTest::addColumn<QStringList>("logged");
        QTest::newRow("under the default") << 0 << 3 << 0 << QStringList{"/r0", "/r1", "/r2"};
        QTest::newRow("at the limit") << 3 << 3 << 0 << QStringList{"/r0", "/r1", "/r2"};
        QTest::newRow("past the limit") << 3 << 7 << 0 << QStringList{"/r4", "/r5", "/r6"};
        QTest::newRow("one kept") << 1 << 2 << 0 << QStringList{"/r1"};
        // Five requests are logged first and the limit drops to 2 afterwards, so the older three
        // have to go at that moment, without waiting for a new request.
        QTest::newRow("lowered later") << 0 << 5 << 2 << QStringList{"/r3", "/r4"};
    }
    void keeps_the_last_requests() {
        QFETCH(int, limit);
        QFETCH(int, sent);
        QFETCH(int, lowered_to);
        QFETCH(QStringList, logged);
        TestEnv env;
        LoopbackServer server(Tls::None);
        // Answers the paths that have no route, which here is all of them.
        server.set_fallback([](const SeenRequest &) { return Reply::text("ok"); });
        if (limit > 0)
            server.set_logged_requests(limit);
        QNetworkAccessManager manager;
        // Each request finishes before the next begins, so the log's order is the order of
        // sending.
        for (int i = 0; i < sent; ++i)
            QVERIFY(send(manager, server.url(QStringLiteral("/r%1").arg(i))));
        if (lowered_to > 0)
            server.set_logged_requests(lowered_to);
        QCOMPARE(paths_of(server.requests()), logged);
        server.clear_requests();
        QVERIFY(server.requests().isEmpty());
    }

    void cuts_logged_bodies_data() {
        QTest::addColumn<qsizetype>("size");
        QTest::newRow("small, kept whole") << qsizetype(100);
        QTest::newRow("exactly the bound") << LoopbackServer::kLoggedBody;
        // Three bounds and 7 bytes more, so the cut falls well inside the body and the size is no
        // multiple of the bound.
        QTest::newRow("past the bound") << LoopbackServer::kLoggedBody * 3 + 7;
    }
    void cuts_logged_bodies() {
        QFETCH(qsizetype, size);
        TestEnv env;
        LoopbackServer server(Tls::None);
        QByteArray handled;
        // No real size is negative, so this value surviving would show that the handler never ran.
        qint64 handled_size = -1;
        server.route(QStringLiteral("/upload"), [&](const SeenRequest &r) {
            handled = r.body;
            handled_size = r.body_size;
            return Reply::text("ok");
        });
        const QByteArray body = pattern_bytes(0, size);
        QNetworkAccessManager manager;
        QVERIFY(send(manager, server.url(QStringLiteral("/upload")), body));

        QCOMPARE(handled, body); // the handler sees it whole
        QCOMPARE(handled_size, qint64(size));
        const QList<SeenRequest> seen = server.requests();
        QCOMPARE(seen.size(), 1);
        // A body of 100 bytes is shorter than the bound, and left() then returns it whole, so one
        // check serves all three rows.
        QCOMPARE(seen[0].body, body.left(LoopbackServer::kLoggedBody));
        // The logged size remains that of the full body, so a test can still tell how much was
        // sent after the cut.
        QCOMPARE(seen[0].body_size, qint64(size));
    }
};

QTEST_GUILESS_MAIN(TestLoopbackServer)
#include "tst_loopbackserver.moc"
