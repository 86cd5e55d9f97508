/*
 * Drives the http client through its blocking, streaming and coroutine entry points against
 * in-process loopback servers that can stall, cut, damage or misdescribe their answers. A test
 * registers a Reply for a path, builds a request with make_request and usually runs it inside
 * outcome_of, which turns an exception into values that can be compared. Three servers are created
 * in initTestCase and shared by many rows, so paths carry the row's name. Tests that count
 * connections create a server of their own, and counts on a shared server need clear_requests
 * first. The exact error texts are part of what is checked.
 */
#include "loopbackserver.h"
#include "memory.h"
#include "platform/http.h"
#include "testenv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <thread>

using namespace thornmere;
using namespace thornmere::testing;
using namespace std::chrono_literals;

namespace {

// Holds what is left of an exception once it is caught. The status stays 0 unless the error was an
// HttpStatusError, so rows for other errors expect 0.
struct Outcome {
    QString type; // empty: no error
    QString message;
    int status = 0;
};

// Runs the work and reports how it ended. Success gives an empty type and message, which is why
// tests compare the message with an empty string: on failure the log then shows the actual error.
Outcome outcome_of(const std::function<void()> &work) {
    try {
        work();
    } catch (const http::HttpStatusError &e) {
        // HttpStatusError is caught ahead of the general Error because only this handler carries
        // the status over.
        return {e.type_name(), e.message(), e.status()};
    } catch (const Error &e) {
        return {e.type_name(), e.message()};
    } catch (const std::exception &e) {
        return {QStringLiteral("std::exception"), QString::fromUtf8(e.what())};
    }
    return {};
}

// The time-out limits each silent stretch, not the whole transfer. Redirects are not followed by
// default, so a 302 then ends as an HttpStatusError.
http::Request make_request(const QUrl &url, std::chrono::milliseconds timeout = 5000ms, bool follow = false) {
    http::Request req;
    req.url = url;
    req.timeout = timeout;
    req.follow_redirects = follow;
    return req;
}

// -1 where the system gives no figure; the memory checks refuse to pass on that.
qint64 rss_bytes() {
    const auto use = memory_use();
    return use ? use->current : -1;
}

// The expected bytes depend on the offset in the body, so the check covers a piece's position as
// well as its content.
bool is_pattern(const QByteArray &piece, qint64 offset) { return piece == pattern_bytes(offset, piece.size()); }

// Builds the fault a row needs on the shared servers and returns the address to ask.
struct Servers {
    // These are references to servers that TestHttp owns. A row stores just a callable and is
    // handed the servers when it runs.
    LoopbackServer &https;
    LoopbackServer &http;
    LoopbackServer &self_signed;
};
using Setup = std::function<QUrl(Servers &, const QString &path)>;

// Covers the common fault row, where one fixed reply is served on the row's path. The reply is
// captured by value because the local variable in the _data method is gone by the time the row
// runs.
Setup serving(Reply reply, bool secure = false) {
    return [reply, secure](Servers &s, const QString &path) {
        LoopbackServer &server = secure ? s.https : s.http;
        server.route(path, [reply](const SeenRequest &) { return reply; });
        return server.url(path);
    };
}

} // namespace

// Rows keep their column values in QVariants, so these types have to be known to QMetaType. The
// list type is the one retries_data uses under the name Script.
Q_DECLARE_METATYPE(Setup)
Q_DECLARE_METATYPE(Reply)
Q_DECLARE_METATYPE(QList<Reply>)

class TestHttp : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void whole_body_data();
    void whole_body();
    void sends_query_and_headers_as_given();
    void keeps_the_connection_alive();
    void survives_connections_closed_behind_its_back();
    void follows_redirects_when_asked_data();
    void follows_redirects_when_asked();
    void redirect_hops_data();
    void redirect_hops();
    void faults_data();
    void faults();
    void incomplete_or_damaged_bodies_data();
    void incomplete_or_damaged_bodies();
    void content_length_is_checked_data();
    void content_length_is_checked();
    void slow_but_steady_body_is_not_aborted();
    void pieces_data();
    void pieces();
    // QTest runs the slots in the order they are declared, so a memory figure that does not work
    // is reported before the two tests that depend on it.
    void memory_figure_follows_allocation();
    void large_body_streams_in_bounded_memory();
    void compressed_body_inflates_in_bounded_memory();
    void body_cap();
    void cancel_data();
    void cancel();
    void cancel_is_prompt_data();
    void cancel_is_prompt();
    void cancel_flags_chain();
    void retries_data();
    void retries();
    void retry_until_a_server_listens();
    void cancel_ends_a_retry_wait();
    void blocking_get_on_worker_threads();
    void server_answers_head_and_many_at_once();

private:
    // Declared first and so destroyed last: the environment outlives the servers below it.
    std::unique_ptr<TestEnv> env_;
    std::unique_ptr<LoopbackServer> https_;
    std::unique_ptr<LoopbackServer> http_;
    std::unique_ptr<LoopbackServer> self_signed_;
};

// Runs once before the other tests. The environment comes first, and the test CA is installed
// before an https request is made, since requests to https_ need a certificate that verifies. The
// certificate of self_signed_ must still be refused, which the "self-signed" row relies on.
void TestHttp::initTestCase() {
    env_ = std::make_unique<TestEnv>();
    trust_test_ca();
    https_ = std::make_unique<LoopbackServer>(Tls::Trusted);
    http_ = std::make_unique<LoopbackServer>(Tls::None);
    self_signed_ = std::make_unique<LoopbackServer>(Tls::SelfSigned);
}

// The servers go in the reverse order of their creation, while env_ is still alive.
void TestHttp::cleanupTestCase() {
    self_signed_.reset();
    http_.reset();
    https_.reset();
}

void TestHttp::whole_body_data() {
    QTest::addColumn<bool>("secure");
    QTest::addColumn<bool>("gzip");
    QTest::addColumn<QByteArray>("body");

    const QByteArray json = QByteArray(R"({"slug":"ember-hollow","title":"Ember Hollow \u00e9"})").repeated(2000);
    QTest::newRow("http") << false << false << json;
    QTest::newRow("https") << true << false << json;
    QTest::newRow("https gzip decoded") << true << true << json;
    QTest::newRow("http gzip decoded") << false << true << json;
    // A 200 answer without a single byte is a complete answer and must not be taken for a dropped
    // one.
    QTest::newRow("empty") << true << false << QByteArray();
    // The pattern starts at offset 7 here, so the body differs from the one that generated replies
    // send from offset 0.
    QTest::newRow("binary") << true << false << pattern_bytes(7, 300000);
}

void TestHttp::whole_body() {
    QFETCH(bool, secure);
    QFETCH(bool, gzip);
    QFETCH(QByteArray, body);
    LoopbackServer &server = secure ? *https_ : *http_;
    // The row's name is part of the path, so a route left behind on the shared server by an
    // earlier row cannot answer this one.
    const QString path = QStringLiteral("/body/") + QString::fromLatin1(QTest::currentDataTag());
    Reply reply = Reply::text(body, 200, "application/json");
    reply.gzip = gzip;
    server.route(path, [reply](const SeenRequest &) { return reply; });

    const http::Response response = http::get(make_request(server.url(path)));
    QCOMPARE(response.status, 200);
    QCOMPARE(response.url, server.url(path));
    // The size is compared first because it gives a readable failure; the check after it says just
    // that the bytes differ.
    QCOMPARE(response.body.size(), body.size());
    QVERIFY(response.body == body);
}

void TestHttp::sends_query_and_headers_as_given() {
    LoopbackServer &server = *https_;
    // The server is shared, so its log is emptied to make the count of one below mean this
    // request.
    server.clear_requests();
    server.route(QStringLiteral("/rest/v1/games"), [](const SeenRequest &) { return Reply::json({{"ok", true}}); });
    QUrl url = server.url(QStringLiteral("/rest/v1/games"));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("status"), QStringLiteral("eq.approved"));
    query.addQueryItem(QStringLiteral("select"), QStringLiteral("slug,title,download_url"));
    // The value is given with its ampersand already encoded as %26. It has to stay encoded on the
    // wire, or the server would split the item there; fully decoded it reads "a b&c".
    query.addQueryItem(QStringLiteral("note"), QStringLiteral("a b%26c"));
    url.setQuery(query);

    http::Request req = make_request(url);
    req.headers = {{"apikey", "demo-key"}, {"Authorization", "Bearer demo-key"}};
    const http::Response response = http::get(req);
    QCOMPARE(response.body, QByteArray(R"({"ok":true})"));

    const QList<SeenRequest> seen = server.requests();
    QCOMPARE(seen.size(), 1);
    const SeenRequest &r = seen.first();
    QCOMPARE(r.method, QByteArray("GET"));
    // The request line must carry the path and query exactly as QUrl encodes them, with nothing
    // encoded twice or put in another order.
    QCOMPARE(r.target, url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority));
    QCOMPARE(r.path, QStringLiteral("/rest/v1/games"));
    QCOMPARE(r.query.queryItemValue(QStringLiteral("status")), QStringLiteral("eq.approved"));
    QCOMPARE(r.query.queryItemValue(QStringLiteral("select")), QStringLiteral("slug,title,download_url"));
    QCOMPARE(r.query.queryItemValue(QStringLiteral("note"), QUrl::FullyDecoded), QStringLiteral("a b&c"));
    // The lookup uses another letter case than the request did, as header names are not
    // case-sensitive.
    QCOMPARE(r.header("APIKEY"), QByteArray("demo-key"));
    QCOMPARE(r.header("authorization"), QByteArray("Bearer demo-key"));
    // Qt's own defaults stay: it decodes what it asks for.
    QVERIFY(r.header("Accept-Encoding").contains("gzip"));
    // The port is not the default one for https, so it has to appear in the Host header.
    QCOMPARE(r.header("Host"), QByteArray("127.0.0.1:") + QByteArray::number(server.port()));
}

// Five requests, one of them answered with a 404, have to share one connection. The server is
// local to the test so that its counts start at zero.
void TestHttp::keeps_the_connection_alive() {
    LoopbackServer server(Tls::Trusted);
    server.route(QStringLiteral("/a"), [](const SeenRequest &) { return Reply::text("alpha"); });
    server.route_prefix(QStringLiteral("/files/"), [](const SeenRequest &r) { return Reply::text(r.path.toUtf8()); });
    // "/files/big/1" matches both prefixes; the test relies on this longer one answering it.
    server.route_prefix(QStringLiteral("/files/big/"), [](const SeenRequest &) {
        Reply r;
        r.generated_size = 200000;
        return r;
    });
    // Qt keeps its open connections in the manager, so the same one has to serve all the calls for
    // a connection to be reused.
    QNetworkAccessManager manager;
    auto get = [&](const QString &path) {
        return http::run_blocking(http::get_async(manager, make_request(server.url(path)))).body;
    };
    QCOMPARE(get(QStringLiteral("/a")), QByteArray("alpha"));
    // The request goes out with %20 and the server reports the decoded path, hence the space in
    // the answer.
    QCOMPARE(get(QStringLiteral("/files/x%20y.zip")), QByteArray("/files/x y.zip"));
    QCOMPARE(get(QStringLiteral("/files/big/1")), pattern_bytes(0, 200000));
    QCOMPARE(get(QStringLiteral("/a")), QByteArray("alpha"));
    // No route exists for this path. The error answer must be read to its end as well, or the
    // connection could not be used again.
    const Outcome missing = outcome_of([&] { get(QStringLiteral("/nothing-here")); });
    QCOMPARE(missing.status, 404);
    // The five are /a, the file with the space, the big one, /a again and the missing path.
    QCOMPARE(server.requests().size(), 5);
    QCOMPARE(server.connections_accepted(), 1);
}

// After a server dropped or cut a connection, Qt may put the next request on that dead connection, where it
// fails before it is sent. Such a request must still be asked once, and answered.
void TestHttp::survives_connections_closed_behind_its_back() {
    LoopbackServer server(Tls::Trusted);
    Reply cut;
    cut.generated_size = 1000;
    // Zero means that the headers go out, promising 1000 bytes, and the connection closes before
    // the first of them. This differs from drop_before_headers, where no answer starts at all.
    cut.cut_after = 0;
    Reply dropped;
    dropped.drop_before_headers = true;
    server.route(QStringLiteral("/cut"), [cut](const SeenRequest &) { return cut; });
    server.route(QStringLiteral("/drop"), [dropped](const SeenRequest &) { return dropped; });
    server.route(QStringLiteral("/ok"), [](const SeenRequest &) { return Reply::text("fine"); });
    QNetworkAccessManager manager;
    const QString host = http::host_of(server.url(QStringLiteral("/")));
    const auto fetch = [&](const QString &path) {
        return outcome_of([&] { http::run_blocking(http::get_async(manager, make_request(server.url(path)))); });
    };
    // Whether a request lands on a dead connection depends on timing, so one pass would prove
    // little.
    constexpr int kRounds = 20;
    for (int i = 0; i < kRounds; ++i) {
        QCOMPARE(fetch(QStringLiteral("/drop")).message,
                 QStringLiteral("%1 closed the connection without answering").arg(host));
        // The log is emptied after the drop and not before it, because Qt may itself send a
        // dropped request again and the number of those is not fixed.
        server.clear_requests();
        QCOMPARE(fetch(QStringLiteral("/cut")).message,
                 QStringLiteral("%1 closed the connection before the download was complete").arg(host));
        QCOMPARE(fetch(QStringLiteral("/ok")).message, QString());
        // Exactly /cut and /ok: neither was lost on a dead connection, and neither was sent twice.
        QCOMPARE(server.requests().size(), 2);
    }
}

void TestHttp::follows_redirects_when_asked_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("absolute");
    QTest::addColumn<int>("hops");
    QTest::newRow("302 relative") << 302 << false << 1;
    QTest::newRow("301 absolute") << 301 << true << 1;
    QTest::newRow("303") << 303 << false << 1;
    QTest::newRow("307") << 307 << true << 1;
    QTest::newRow("308") << 308 << false << 1;
    QTest::newRow("a chain of five") << 302 << true << 5;
}

void TestHttp::follows_redirects_when_asked() {
    QFETCH(int, status);
    QFETCH(bool, absolute);
    QFETCH(int, hops);
    // Absolute hops alternate between two https servers, as a share link that lands on a storage host does.
    LoopbackServer other(Tls::Trusted);
    LoopbackServer *servers[2] = {https_.get(), &other};
    // Spaces in the row's name become hyphens because a relative Location below is the raw path,
    // where a space would have to be encoded.
    const QString base = QStringLiteral("/hop/%1/").arg(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    for (int i = 0; i < hops; ++i) {
        // With absolute hops even steps live on https_ and odd ones on the other server. For five
        // hops the last redirect, step 4, goes out from https_ and points at the other one.
        LoopbackServer &from = absolute ? *servers[i % 2] : *https_;
        LoopbackServer &to = absolute ? *servers[(i + 1) % 2] : *https_;
        const QString next = base + QString::number(i + 1);
        const QByteArray location = absolute ? to.url(next).toEncoded() : next.toUtf8();
        from.route(base + QString::number(i),
                   [location, status](const SeenRequest &) { return Reply::redirect(location, status); });
    }
    // Same rule as in the loop: five hops end on servers[1], the other server. With relative hops
    // everything stays on https_.
    LoopbackServer &last = absolute ? *servers[hops % 2] : *https_;
    const QUrl final_url = last.url(base + QString::number(hops));
    last.route(final_url.path(), [](const SeenRequest &) { return Reply::text("arrived"); });

    const QUrl start = https_->url(base + QStringLiteral("0"));
    const http::Response response = http::get(make_request(start, 3000ms, true));
    QCOMPARE(response.status, 200);
    QCOMPARE(response.body, QByteArray("arrived"));
    // The response reports the address that answered in the end, not the one that was asked.
    QCOMPARE(response.url, final_url);

    // The same chain is streamed: the head handed to the callback has to describe the final answer
    // and none of the redirects before it.
    http::Head head;
    http::stream(
        make_request(start, 3000ms, true), 1024, [&](const http::Head &h) { head = h; }, [](const QByteArray &) {});
    QCOMPARE(head.url, final_url);
    // "arrived" has 7 bytes; the length of a redirect answer would show up here as another number.
    QCOMPARE(head.content_length.value_or("none"), QByteArray("7"));
}

void TestHttp::redirect_hops_data() {
    QTest::addColumn<int>("hops");
    QTest::addColumn<QString>("error"); // empty: the last hop answers
    QTest::newRow("one") << 1 << QString();
    QTest::newRow("twenty, the limit") << 20 << QString();
    // Twenty redirects may be followed. The twenty-first is received but not acted on, so 21
    // requests go out here too.
    QTest::newRow("twenty-one") << 21 << QStringLiteral("{host} redirected too many times");
}

// One request per hop, and nothing past the limit.
void TestHttp::redirect_hops() {
    QFETCH(int, hops);
    QFETCH(QString, error);
    LoopbackServer server(Tls::Trusted);
    server.route_prefix(QStringLiteral("/hop/"), [hops](const SeenRequest &r) {
        // Skips the 5 characters of "/hop/", which leaves the number of the hop.
        const int n = r.path.mid(5).toInt();
        if (n < hops) // relative to the current address, with a query to carry along
            return Reply::redirect("../hop/" + QByteArray::number(n + 1) + "?from=" + QByteArray::number(n), 307);
        // The last hop repeats the query it was asked with, which proves that the query of a
        // relative Location was kept. After 20 hops the text is "arrived 19".
        return Reply::text("arrived " + r.query.queryItemValue(QStringLiteral("from")).toUtf8());
    });
    const QUrl start = server.url(QStringLiteral("/hop/0"));
    // Whole, streamed, and HEAD alike.
    for (const int mode : {0, 1, 2}) {
        server.clear_requests();
        http::Head head;
        QByteArray body;
        const Outcome got = outcome_of([&] {
            http::Request req = make_request(start, 3000ms, true);
            // Mode 0 collects the body with get, mode 1 streams it, and mode 2 streams a HEAD
            // request.
            req.head = mode == 2;
            if (mode > 0)
                http::stream(
                    req, 1024, [&](const http::Head &h) { head = h; }, [&](const QByteArray &p) { body += p; });
            else
                body = http::get(req).body;
        });
        const QList<SeenRequest> seen = server.requests();
        const QByteArray arrived = "arrived " + QByteArray::number(hops - 1);
        // The method must survive the redirects: a HEAD that turned into a GET on the way would
        // fetch the body after all.
        for (const SeenRequest &r : seen)
            QCOMPARE(r.method, mode == 2 ? QByteArray("HEAD") : QByteArray("GET"));
        if (error.isEmpty()) {
            QCOMPARE(got.message, QString());
            // A HEAD answer has no body but still states its length, which is checked below for
            // both streamed modes.
            QCOMPARE(body, mode == 2 ? QByteArray() : arrived);
            QCOMPARE(seen.size(), hops + 1);
            if (mode > 0) {
                QCOMPARE(head.url, server.url(QStringLiteral("/hop/%1?from=%2").arg(hops).arg(hops - 1)));
                QCOMPARE(head.content_length.value_or("none"), QByteArray::number(arrived.size()));
            }
        } else {
            QCOMPARE(got.type, QStringLiteral("HttpRedirectError"));
            QCOMPARE(got.message, QString(error).replace(QStringLiteral("{host}"), http::host_of(start)));
            // The first request and twenty followed redirects make 21; the address /hop/21 is not
            // asked for.
            QCOMPARE(seen.size(), 21);
        }
        // Position i in the log must be hop i, so no hop was skipped, repeated or sent out of
        // order.
        for (qsizetype i = 0; i < seen.size(); ++i)
            QCOMPARE(seen[i].path, QStringLiteral("/hop/%1").arg(i));
        // Short redirect answers are read to their end: every hop rides the first connection.
        QCOMPARE(server.connections_accepted(), 1);
    }
}

void TestHttp::faults_data() {
    // The row's callable installs its routes and returns the address when the row runs, not while
    // this table is being filled.
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<bool>("follow");
    QTest::addColumn<int>("timeout_ms");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("message"); // "{host}" stands for the host asked; a final '*' ends a prefix
    QTest::addColumn<int>("status");

    const QString timeout_type = QStringLiteral("HttpTimeoutError");
    const QString transport = QStringLiteral("HttpTransportError");
    const QString status_type = QStringLiteral("HttpStatusError");
    const QString redirect = QStringLiteral("HttpRedirectError");

    QTest::newRow("503") << serving(Reply::text("down for maintenance", 503), true) << false << 3000 << status_type
                         << QStringLiteral("HTTP 503 Service Unavailable from {host}") << 503;
    // The server's own reason phrase has to reach the message in place of the standard text for
    // 500.
    Reply odd = Reply::text("", 500);
    odd.reason = "Database On Fire";
    QTest::newRow("500 own reason") << serving(odd) << false << 3000 << status_type
                                    << QStringLiteral("HTTP 500 Database On Fire from {host}") << 500;
    QTest::newRow("404") << serving(Reply::text("no", 404), true) << true << 3000 << status_type
                         << QStringLiteral("HTTP 404 Not Found from {host}") << 404;
    // Without following, a redirect is an error like any other status, and the message adds why it
    // was not pursued.
    QTest::newRow("redirect not followed") << Setup([](Servers &s, const QString &path) {
        s.https.route(path, [](const SeenRequest &) { return Reply::redirect("/elsewhere"); });
        return s.https.url(path);
    }) << false << 3000 << status_type << QStringLiteral("HTTP 302 Found (a redirect, not followed here) from {host}")
                                           << 302;
    // The path redirects to itself, so nothing but the hop limit ends this.
    QTest::newRow("redirect loop") << Setup([](Servers &s, const QString &path) {
        s.https.route(path, [path](const SeenRequest &) { return Reply::redirect(path.toUtf8()); });
        return s.https.url(path);
    }) << true << 3000 << redirect << QStringLiteral("{host} redirected too many times")
                                   << 0;
    // The plain http target exists and would answer with "plain". If the client followed the
    // redirect, the row would fail with a success, and the check at the end of faults would find
    // the request.
    QTest::newRow("https to http refused") << Setup([](Servers &s, const QString &path) {
        s.http.route(path, [](const SeenRequest &) { return Reply::text("plain"); });
        const QByteArray target = s.http.url(path).toEncoded();
        s.https.route(path, [target](const SeenRequest &) { return Reply::redirect(target, 301); });
        return s.https.url(path);
    }) << true << 3000 << redirect << QStringLiteral("{host} redirected to an insecure http address; not followed")
                                           << 0;
    // Going from http up to https is allowed, and the refusal comes at the step back down. The
    // message names the https server because that one sent the refused redirect, hence {other} and
    // not {host}.
    QTest::newRow("https to http at a later hop") << Setup([](Servers &s, const QString &path) {
        s.http.route(path, [](const SeenRequest &) { return Reply::text("plain"); });
        const QByteArray target = s.http.url(path).toEncoded();
        s.https.route(path + QStringLiteral("/2"),
                      [target](const SeenRequest &) { return Reply::redirect(target, 302); });
        const QByteArray second = s.https.url(path + QStringLiteral("/2")).toEncoded();
        s.http.route(path + QStringLiteral("/1"), [second](const SeenRequest &) { return Reply::redirect(second); });
        return s.http.url(path + QStringLiteral("/1"));
    }) << true << 3000 << redirect << QStringLiteral("{other} redirected to an insecure http address; not followed")
                                                  << 0;
    // Only http(s) is followed; anything else stays the redirect status it was.
    QTest::newRow("redirect to a file address") << Setup([](Servers &s, const QString &path) {
        s.https.route(path, [](const SeenRequest &) { return Reply::redirect("file:///etc/hostname"); });
        return s.https.url(path);
    }) << true << 3000 << status_type << QStringLiteral("HTTP 302 Found (a redirect, not followed here) from {host}")
                                                << 302;
    // The port is picked once here, because the redirect's target and the expected message have to
    // name the same number.
    const quint16 nowhere = LoopbackServer::unused_port();
    QTest::newRow("redirect to a refused port") << Setup([nowhere](Servers &s, const QString &path) {
        const QByteArray target = "https://127.0.0.1:" + QByteArray::number(nowhere) + "/gone";
        s.https.route(path, [target](const SeenRequest &) { return Reply::redirect(target, 307); });
        return s.https.url(path);
    }) << true << 3000 << transport << QStringLiteral("127.0.0.1:%1 refused the connection").arg(nowhere)
                                                << 0;
    // The error names the address that was asked directly; in the row above it names the
    // redirect's target instead.
    QTest::newRow("refused") << Setup([](Servers &, const QString &path) {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(LoopbackServer::unused_port()).arg(path));
    }) << false << 3000 << transport
                             << QStringLiteral("{host} refused the connection") << 0;

    Reply stall_head;
    stall_head.stall_before_headers = true;
    QTest::newRow("stall before headers") << serving(stall_head, true) << false << 300 << timeout_type
                                          << QStringLiteral("No answer from {host} within 0.3 s") << 0;
    // The answer does come, but after 1.5 s against a limit of 0.3 s, so it must count as no
    // answer just like a server that stays silent.
    Reply slow_start;
    slow_start.delay_ms = 1500;
    slow_start.body = "late";
    QTest::newRow("answer later than the time-out") << serving(slow_start) << false << 300 << timeout_type
                                                    << QStringLiteral("No answer from {host} within 0.3 s") << 0;
    // The server sends 300 KiB of 4 MiB and then goes quiet with the connection open, so the
    // client's own clock has to end the transfer.
    Reply stall_body;
    stall_body.generated_size = 4 << 20;
    stall_body.stall_after = 300 * 1024;
    QTest::newRow("stall mid-body") << serving(stall_body, true) << false << 1500 << timeout_type
                                    << QStringLiteral("The download from {host} stalled for 1.5 s and was stopped")
                                    << 0;
    QTest::newRow("stall mid-body http") << serving(stall_body) << false << 1500 << timeout_type
                                         << QStringLiteral("The download from {host} stalled for 1.5 s and was stopped")
                                         << 0;
    // Ten bytes are far less than the 64 KiB piece that faults asks for, so no full piece exists
    // yet when the stall begins. Since the headers have arrived, the message must still speak of a
    // stalled download, not of a missing answer.
    Reply stall_small;
    stall_small.generated_size = 5000;
    stall_small.stall_after = 10;
    QTest::newRow("stall within the first piece")
        << serving(stall_small, true) << false << 1500 << timeout_type
        << QStringLiteral("The download from {host} stalled for 1.5 s and was stopped") << 0;
    // One MiB of random bytes hardly compresses, so the gzip data is long enough for the stall at
    // 300 KiB to fall inside it. The fixed seed gives the same bytes on each run, and the division
    // by 4 is because the buffer is filled as 32-bit numbers.
    QByteArray noise(1 << 20, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    // Compressed here, once: compressing as it answers would keep the server from its head past the time-out.
    Reply stall_gzip = Reply::text(gzip_bytes(noise));
    stall_gzip.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    stall_gzip.stall_after = 300 * 1024;
    QTest::newRow("stall mid gzip body") << serving(stall_gzip, true) << false << 1500 << timeout_type
                                         << QStringLiteral("The download from {host} stalled for 1.5 s and was stopped")
                                         << 0;

    Reply cut;
    cut.generated_size = 4 << 20;
    cut.cut_after = 700 * 1024;
    QTest::newRow("cut mid-body https") << serving(cut, true) << false << 3000 << transport
                                        << QStringLiteral(
                                               "{host} closed the connection before the download was complete")
                                        << 0;
    QTest::newRow("cut mid-body http") << serving(cut) << false << 3000 << transport
                                       << QStringLiteral(
                                              "{host} closed the connection before the download was complete")
                                       << 0;
    Reply cut_chunked;
    cut_chunked.generated_size = 2 << 20;
    cut_chunked.chunked = true;
    cut_chunked.cut_after = 512 * 1024; // at a chunk boundary, where only the missing last chunk tells
    QTest::newRow("cut chunked body") << serving(cut_chunked, true) << false << 3000 << transport
                                      << QStringLiteral("{host} closed the connection before the download was complete")
                                      << 0;
    // Starts from the cut reply, so the cut has to be switched off with -1; then the connection
    // stays open and the time-out decides.
    Reply stall_chunked = cut_chunked;
    stall_chunked.cut_after = -1;
    stall_chunked.stall_after = 512 * 1024;
    QTest::newRow("stall chunked body") << serving(stall_chunked) << false << 1500 << timeout_type
                                        << QStringLiteral("The download from {host} stalled for 1.5 s and was stopped")
                                        << 0;
    // The headers are complete but the body never begins. This has to read as an incomplete
    // download and not as "closed without answering", the message of the row after it.
    Reply cut_early;
    cut_early.generated_size = 1000;
    cut_early.cut_after = 0;
    QTest::newRow("cut after the headers")
        << serving(cut_early, true) << false << 3000 << transport
        << QStringLiteral("{host} closed the connection before the download was complete") << 0;
    Reply dropped;
    dropped.drop_before_headers = true;
    QTest::newRow("closed without answering") << serving(dropped, true) << false << 3000 << transport
                                              << QStringLiteral("{host} closed the connection without answering") << 0;

    // "incorrect data check" is zlib's text for a checksum that does not match, so the data must
    // have been decoded right up to its trailer.
    Reply damaged = Reply::text(QByteArray("thornmere ").repeated(20000));
    damaged.damaged_gzip = true;
    QTest::newRow("damaged gzip") << serving(damaged, true) << false << 3000 << QStringLiteral("HttpBodyError")
                                  << QStringLiteral("Damaged answer from {host}: incorrect data check") << 0;
    // Just the start of the text is fixed, because the rest comes from the TLS library. The '*'
    // tells faults to compare a prefix.
    QTest::newRow("self-signed") << Setup([](Servers &s, const QString &path) {
        s.self_signed.route(path, [](const SeenRequest &) { return Reply::text("never"); });
        return s.self_signed.url(path);
    }) << false << 3000 << QStringLiteral("HttpTlsError")
                                 << QStringLiteral("Secure connection to {host} failed: *") << 0;
}

void TestHttp::faults() {
    QFETCH(Setup, setup);
    QFETCH(bool, follow);
    QFETCH(int, timeout_ms);
    QFETCH(QString, type);
    QFETCH(QString, message);
    QFETCH(int, status);

    Servers servers{*https_, *http_, *self_signed_};
    // The checks at the end count requests on the plain server, so what earlier rows left in its
    // log has to go.
    http_->clear_requests();
    const QString path =
        QStringLiteral("/fault/%1").arg(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    // The setup runs once for the row, and both entry points then use the same routes.
    const QUrl url = setup(servers, path);

    // Both entry points, since other modules use both.
    for (const bool streamed : {false, true}) {
        const http::Request req = make_request(url, std::chrono::milliseconds(timeout_ms), follow);
        // The clock starts anew for each entry point, so the limit below applies to one transfer
        // at a time.
        QElapsedTimer clock;
        clock.start();
        qint64 delivered = 0;
        const Outcome got = outcome_of([&] {
            if (streamed)
                http::stream(req, 64 * 1024, {}, [&](const QByteArray &piece) { delivered += piece.size(); });
            else
                http::get(req);
        });
        QVERIFY2(got.type == type, qPrintable(got.type + QStringLiteral(": ") + got.message));
        QString expected = message;
        expected.replace(QStringLiteral("{host}"), http::host_of(url));
        // {other} is the https server, whatever server the request was first sent to.
        expected.replace(QStringLiteral("{other}"), http::host_of(https_->url(QStringLiteral("/"))));
        if (expected.endsWith(QLatin1Char('*'))) {
            expected.chop(1);
            QVERIFY2(got.message.startsWith(expected), qPrintable(got.message));
            // Something has to follow the prefix: an error text that ends after the colon would
            // tell the player nothing.
            QVERIFY2(got.message.size() > expected.size(), qPrintable(got.message));
        } else {
            QCOMPARE(got.message, expected);
        }
        // The status is 0 for errors that are not about a status, including a redirect that was
        // refused or went round in circles.
        QCOMPARE(got.status, status);
        // A time-out fires after one quiet step, not after some multiple of it.
        QVERIFY2(clock.elapsed() < timeout_ms + 2500, qPrintable(QString::number(clock.elapsed())));
    }
    // Nothing was fetched over plain http behind an https redirect.
    if (QByteArray(QTest::currentDataTag()) == "https to http refused")
        QVERIFY(http_->requests().isEmpty());
    if (QByteArray(QTest::currentDataTag()) == "https to http at a later hop")
        QCOMPARE(http_->requests().size(), 2); // the first hop, once per entry point
}

// Nothing short of a whole body may pass for one: each row's body ends before it is complete, or is damaged.
void TestHttp::incomplete_or_damaged_bodies_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("message"); // "{host}" stands for the host asked

    // The 30 characters repeated 30,000 times make 900,000 bytes that compress very well, while
    // the noise below hardly compresses. The cuts thus fall into two very different kinds of gzip
    // data.
    const QByteArray text = QByteArray("Ember Hollow, a pack of mods. ").repeated(30000);
    QByteArray noise(1 << 20, Qt::Uninitialized);
    QRandomGenerator(11).fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    const QString cut_off = QStringLiteral("The answer from {host} ended early: its compressed data is cut off");

    for (const auto &[name, body] : {std::pair{"text", text}, std::pair{"noise", noise}}) {
        Reply no_length = Reply::text(body);
        no_length.gzip = true;
        // Without a length, a closed connection is the normal way for an HTTP body to end. The
        // transport therefore sees no error, and only the unfinished gzip data shows that
        // something is missing.
        no_length.omit_content_length = true;
        for (const double at : {0.1, 0.6, 0.99}) {
            // The fraction applies to the compressed size, as that is what travels. The compressed
            // data must be cut before its end, so 0.99 is the highest of the three.
            no_length.cut_after = qint64(double(gzip_bytes(body).size()) * at);
            QTest::addRow("gzip %s without a length, cut at %d %%", name, int(at * 100))
                << no_length << QStringLiteral("HttpBodyError") << cut_off;
        }
        // The last 8 bytes are the trailer, checked too.
        no_length.cut_after = gzip_bytes(body).size() - 4;
        QTest::addRow("gzip %s without a length, trailer cut", name)
            << no_length << QStringLiteral("HttpBodyError") << cut_off;
    }
    // Here the missing last chunk tells the transport that the body is incomplete, so the error is
    // about the connection and not about the compression.
    Reply chunked = Reply::text(noise);
    chunked.gzip = true;
    chunked.chunked = true;
    chunked.cut_after = 100 * 1024; // before Qt's read buffer can fill, past which Qt waits for the time-out
    QTest::newRow("gzip chunked, cut") << chunked << QStringLiteral("HttpTransportError")
                                       << QStringLiteral(
                                              "{host} closed the connection before the download was complete");
    // The promised length is not reached, and this takes precedence over the compressed data being
    // cut off.
    Reply with_length = Reply::text(noise);
    with_length.gzip = true;
    with_length.cut_after = 300 * 1024;
    QTest::newRow("gzip with a length, cut")
        << with_length << QStringLiteral("HttpTransportError")
        << QStringLiteral("{host} closed the connection before the download was complete");
    Reply damaged = Reply::text(text);
    damaged.damaged_gzip = true;
    QTest::newRow("gzip damaged") << damaged << QStringLiteral("HttpBodyError")
                                  << QStringLiteral("Damaged answer from {host}: incorrect data check");
    // The gzip format allows several members in a row, so what follows the first is read as the
    // header of another one. That is why junk after a complete body gives "incorrect header
    // check".
    Reply trailing = Reply::text("");
    trailing.headers = {{"Content-Encoding", "gzip"}};
    trailing.body = gzip_bytes("short") + "junk after the end";
    QTest::newRow("gzip with junk after its end")
        << trailing << QStringLiteral("HttpBodyError")
        << QStringLiteral("Damaged answer from {host}: incorrect header check");
    Reply not_gzip = Reply::text("");
    not_gzip.headers = {{"Content-Encoding", "gzip"}};
    not_gzip.body = "plain text that says it is compressed";
    QTest::newRow("gzip that is not") << not_gzip << QStringLiteral("HttpBodyError")
                                      << QStringLiteral("Damaged answer from {host}: incorrect header check");
    // The body's content does not matter here: the encoding's name alone decides, since the client
    // did not offer br.
    Reply brotli = Reply::text("");
    brotli.headers = {{"Content-Encoding", "br"}};
    brotli.body = "whatever";
    QTest::newRow("an encoding not asked for")
        << brotli << QStringLiteral("HttpBodyError")
        << QStringLiteral("Damaged answer from {host}: it is encoded as br, which was not asked for");
}

void TestHttp::incomplete_or_damaged_bodies() {
    QFETCH(Reply, reply);
    QFETCH(QString, type);
    QFETCH(QString, message);
    const QString path =
        QStringLiteral("/incomplete/") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    // Each row runs four times, over plain http and https and through both entry points, and has
    // to give the same error each time.
    for (LoopbackServer *server : {http_.get(), https_.get()}) {
        server->route(path, [reply](const SeenRequest &) { return reply; });
        const QUrl url = server->url(path);
        for (const bool streamed : {false, true}) {
            const Outcome got = outcome_of([&] {
                if (streamed)
                    http::stream(make_request(url), 64 * 1024, {}, [](const QByteArray &) {});
                else
                    http::get(make_request(url));
            });
            QVERIFY2(got.type == type, qPrintable(got.type + QStringLiteral(": ") + got.message));
            QCOMPARE(got.message, QString(message).replace(QStringLiteral("{host}"), http::host_of(url)));
        }
    }
}

void TestHttp::content_length_is_checked_data() {
    QTest::addColumn<QList<QByteArray>>("lengths");
    QTest::addColumn<bool>("valid");
    QTest::newRow("a word") << QList<QByteArray>{"lots"} << false;
    // The number is above 9223372036854775807, the largest a signed 64-bit integer holds, so it
    // must be refused and not wrapped or clamped.
    QTest::newRow("twenty digits") << QList<QByteArray>{"12345678901234567890"} << false;
    QTest::newRow("negative") << QList<QByteArray>{"-4"} << false;
    // A usual number parser accepts a leading plus, but a Content-Length may consist of digits
    // alone.
    QTest::newRow("a sign") << QList<QByteArray>{"+4"} << false;
    // The first value would fit the four-byte body, but two lengths that disagree leave no way to
    // tell where the body ends. Repeating one value, as in the next row, is harmless.
    QTest::newRow("two different values") << QList<QByteArray>{"4", "5"} << false;
    QTest::newRow("one value twice") << QList<QByteArray>{"4", "4"} << true;
    // Blanks around a header's value are not part of it.
    QTest::newRow("padded") << QList<QByteArray>{" 4 "} << true;
}

// A length that cannot be trusted fails at once, not when the time-out runs out on a kept-open connection.
void TestHttp::content_length_is_checked() {
    QFETCH(QList<QByteArray>, lengths);
    QFETCH(bool, valid);
    // "body" has 4 bytes, which makes 4 the true length in the valid rows.
    Reply reply = Reply::text("body");
    for (const QByteArray &length : lengths)
        reply.headers.append({"Content-Length", length});
    const QString path = QStringLiteral("/length/") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    https_->route(path, [reply](const SeenRequest &) { return reply; });
    const QUrl url = https_->url(path);
    QElapsedTimer clock;
    clock.start();
    // Stays empty unless the head callback runs, which lets the check below show that a bad length
    // is refused before the caller hears of the answer.
    std::optional<http::Head> head;
    QByteArray body;
    const Outcome got = outcome_of([&] {
        http::stream(
            make_request(url, 30000ms), 1024, [&](const http::Head &h) { head = h; },
            [&](const QByteArray &p) { body += p; });
    });
    if (valid) {
        QCOMPARE(got.message, QString());
        QCOMPARE(body, QByteArray("body"));
        // The head keeps the header's text, blanks included, hence the trim; content_length on the
        // next line is the parsed number.
        QCOMPARE(head->content_length.value_or("none").trimmed(), QByteArray("4"));
        QCOMPARE(http::content_length(*head), std::optional<qint64>(4));
    } else {
        QCOMPARE(got.type, QStringLiteral("HttpBodyError"));
        QVERIFY2(got.message.startsWith(QStringLiteral("%1 sent an invalid Content-Length (").arg(http::host_of(url))),
                 qPrintable(got.message));
        QVERIFY(!head);
        // The request allows 30 s of silence, so ending within 15 s shows that the length itself
        // ended it.
        QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
    }
}

void TestHttp::slow_but_steady_body_is_not_aborted() {
    Reply slow = Reply::text("thornmere");
    // Gaps well inside the step time-out, so a machine busy elsewhere does not make one look like silence.
    slow.trickle_ms = 300;
    http_->route(QStringLiteral("/slow"), [slow](const SeenRequest &) { return slow; });
    QElapsedTimer clock;
    clock.start();
    // The nine letters arrive 300 ms apart and the allowed silence is 1200 ms, so the clock has to
    // start again with every byte that arrives.
    const http::Response response = http::get(make_request(http_->url(QStringLiteral("/slow")), 1200ms));
    QCOMPARE(response.body, QByteArray("thornmere"));
    // Nine letters have eight gaps between them, and 8 times 300 ms is 2400 ms, twice the
    // time-out.
    QVERIFY(clock.elapsed() >= 2400); // far past the step time-out, which only governs silence
}

void TestHttp::pieces_data() {
    QTest::addColumn<bool>("secure");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("piece");
    QTest::addColumn<bool>("gzip");
    QTest::addColumn<bool>("no_length");
    QTest::addColumn<bool>("chunked");

    const qint64 k256 = 256 * 1024;
    // 3 * 262,144 + 1000 bytes must arrive as three full pieces and one of 1000.
    QTest::newRow("last piece shorter") << true << 3 * k256 + 1000 << k256 << false << false << false;
    QTest::newRow("exact multiple, no empty piece") << true << 3 * k256 << k256 << false << false << false;
    QTest::newRow("smaller than a piece") << true << qint64(1000) << k256 << false << false << false;
    QTest::newRow("empty body, no piece") << true << qint64(0) << k256 << false << false << false;
    // 100,003 bytes in pieces of 4099 make 24 full ones and a last one of 1627, so the piece
    // borders do not line up with round buffer sizes.
    QTest::newRow("odd piece size") << false << qint64(100003) << qint64(4099) << false << false << false;
    QTest::newRow("gzip decoded in pieces") << true << 2 * k256 + 17 << k256 << true << false << false;
    // With no length given, the end of the body is known only from the connection closing, and
    // what is left over must still be delivered as a last piece.
    QTest::newRow("no content-length") << false << 2 * k256 + 5 << k256 << false << true << false;
    QTest::newRow("no content-length, large") << true << 24 * k256 + 5 << k256 << false << true << false;
    QTest::newRow("no content-length, gzip") << true << 8 * k256 + 5 << k256 << true << true << false;
    // Five pieces of 1 MiB are followed by one of a single byte, which must not be lost or joined
    // to the piece before it.
    QTest::newRow("large pieces") << true << qint64(5 << 20) + 1 << qint64(1 << 20) << false << false << false;
    QTest::newRow("chunked") << true << 3 * k256 + 99 << k256 << false << false << true;
    QTest::newRow("chunked and gzip") << false << 2 * k256 + 1 << k256 << true << false << true;
}

void TestHttp::pieces() {
    QFETCH(bool, secure);
    QFETCH(qint64, size);
    QFETCH(qint64, piece);
    QFETCH(bool, gzip);
    QFETCH(bool, no_length);
    QFETCH(bool, chunked);
    LoopbackServer &server = secure ? *https_ : *http_;
    Reply reply;
    reply.chunked = chunked;
    // A gzip row needs the body as real bytes to compress; the others just name a size and the
    // server produces the pattern.
    if (gzip) {
        reply.body = pattern_bytes(0, size);
        reply.gzip = true;
    } else {
        reply.generated_size = size;
    }
    reply.omit_content_length = no_length;
    const QString path = QStringLiteral("/pieces/") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    server.route(path, [reply](const SeenRequest &) { return reply; });

    int heads = 0;
    http::Head head;
    QList<qint64> sizes;
    qint64 offset = 0;
    qint64 received = 0;
    bool in_order = true;
    QList<QByteArray> kept; // a caller may hold on to its pieces: later ones must not overwrite them
    http::Request req = make_request(server.url(path));
    req.on_received = [&](qint64 n) {
        // Progress has to grow with every call; a repeated or falling number fails. Inside a
        // callback the macro returns from the callback alone, but the failure is still recorded.
        QVERIFY(n > received);
        received = n;
    };
    const Outcome got = outcome_of([&] {
        http::stream(
            req, piece,
            [&](const http::Head &h) {
                ++heads;
                head = h;
            },
            [&](const QByteArray &p) {
                // The head has to come before the first piece, and just once.
                QVERIFY(heads == 1);
                in_order = in_order && is_pattern(p, offset);
                offset += p.size();
                sizes.append(p.size());
                // Appending shares the bytes with p and does not copy them, so the check after the
                // transfer would notice if a buffer had been written to again.
                if (kept.size() < 64)
                    kept.append(p);
            });
    });
    QCOMPARE(got.message, QString());
    QCOMPARE(heads, 1);
    QCOMPARE(head.status, 200);
    // A length is reported only when it is the length of what the caller receives. For a gzip body
    // the header counts compressed bytes, so it shows up as encoded_length instead.
    if (gzip || no_length || chunked)
        QVERIFY(!head.content_length.has_value());
    else
        QCOMPARE(head.content_length.value_or("none"), QByteArray::number(size));
    QCOMPARE(http::content_length(head), gzip || no_length || chunked ? std::nullopt : std::optional<qint64>(size));
    // A compressed body's progress runs against its length on the wire.
    if (gzip && !no_length && !chunked) {
        QVERIFY(head.encoded_length.has_value());
        // Progress counts bytes on the wire and so has to end exactly at the encoded length, even
        // though the pieces add up to the larger decoded size.
        QCOMPARE(received, *head.encoded_length);
    } else {
        QVERIFY(!head.encoded_length.has_value());
    }
    // Without compression the bytes on the wire are the body itself. Chunk framing must not be
    // counted, or the chunked row would end above its size.
    if (!gzip)
        QCOMPARE(received, size);
    QCOMPARE(offset, size);
    QVERIFY(in_order);
    qint64 kept_offset = 0;
    for (const QByteArray &p : kept) {
        QVERIFY(is_pattern(p, kept_offset));
        kept_offset += p.size();
    }
    // Full pieces until less than one is left. For size 0 the list stays empty, so an empty body
    // must not produce an empty piece.
    QList<qint64> expected;
    for (qint64 left = size; left > 0; left -= piece)
        expected.append(std::min(left, piece));
    QCOMPARE(sizes, expected);
}

void TestHttp::memory_figure_follows_allocation() {
    // The bounded-memory checks below are only as good as this figure.
    const auto before = memory_use();
    QVERIFY2(before, "this system gives no memory figure");
    // The peak can never be below the current use; a figure that breaks this would make the later
    // comparisons worthless.
    QVERIFY(before->current > 0 && before->peak >= before->current);
    const qint64 size = 96LL << 20;
    std::unique_ptr<char[]> block(new char[size]);
    // The volatile access keeps the compiler from dropping writes whose results are not read.
    volatile char *pages = block.get();
    for (qint64 i = 0; i < size; i += 4096) // every page, so the system has to back it
        pages[i] = char(i >> 12);
    const auto after = memory_use();
    QVERIFY(after);
    // Of the 96 MiB written at least 64 must show. The slack allows for memory that other parts of
    // the process give back in the meantime.
    QVERIFY2(after->current - before->current >= (64LL << 20),
             qPrintable(QString::number(after->current - before->current)));
    QVERIFY(after->peak >= after->current);
    QVERIFY(after->peak >= before->peak);
}

void TestHttp::large_body_streams_in_bounded_memory() {
    if (testing::memory_is_sanitized())
        QSKIP("AddressSanitizer keeps freed memory in quarantine, so RSS says nothing here");
    // A consumer slower than loopback: without a bounded read buffer the body would pile up in memory.
    const qint64 size = 192LL << 20;
    // 192 MiB is an exact multiple of 256 KiB, so there are 768 pieces, all of full size; the
    // callback relies on that when it compares p.size() with piece.
    const qint64 piece = 256 * 1024;
    Reply reply;
    reply.generated_size = size;
    http_->route(QStringLiteral("/large"), [reply](const SeenRequest &) { return reply; });
    const qint64 before = rss_bytes();
    QVERIFY2(before > 0, "this system gives no memory figure");
    qint64 peak = before;
    qint64 received = 0;
    bool pattern_ok = true;
    int n = 0;
    http::stream(make_request(http_->url(QStringLiteral("/large"))), piece, {}, [&](const QByteArray &p) {
        // Only the first and last byte of a piece are compared, each at its place in the whole
        // body, which costs little and still catches a piece that is out of step.
        pattern_ok = pattern_ok && p.size() == piece && p.front() == pattern_byte(received) &&
                     p.back() == pattern_byte(received + piece - 1);
        received += p.size();
        // One sample per 16 pieces is one per 4 MiB received, so a body piling up would be seen
        // well before the end.
        if (++n % 16 == 0)
            peak = std::max(peak, rss_bytes());
        // One millisecond per piece makes this callback the slow side.
        QThread::usleep(1000);
    });
    QCOMPARE(received, size);
    QVERIFY(pattern_ok);
    // Growth counts from just before the transfer, so memory in use from earlier tests does not
    // matter. The limit of 48 MiB is a quarter of the body.
    const qint64 growth = peak - before;
    qDebug("RSS grew by %.1f MiB while streaming %lld MiB", double(growth) / (1 << 20), size >> 20);
    QVERIFY2(growth < (48LL << 20), qPrintable(QString::number(growth)));
}

// A small compressed body can decode to about a thousand times its size. Decoding must go piece by
// piece, so neither one delivered piece nor the memory in use may grow with the decoded size.
void TestHttp::compressed_body_inflates_in_bounded_memory() {
    if (testing::memory_is_sanitized())
        QSKIP("AddressSanitizer keeps freed memory in quarantine, so RSS says nothing here");
    // About 250 KiB on the wire for 256 MiB of zeros.
    const qint64 unit = 1 << 20, units = 256;
    Reply bomb;
    bomb.headers = {{"Content-Encoding", "gzip"}};
    // Compresses 256 blocks of 1 MiB of zeros, so the test itself does not need the whole 256 MiB
    // in memory either.
    bomb.body = gzip_bytes(QByteArray(unit, '\0'), units);
    http_->route(QStringLiteral("/bomb"), [bomb](const SeenRequest &) { return bomb; });
    const qint64 before = rss_bytes();
    QVERIFY2(before > 0, "this system gives no memory figure");
    qint64 peak = before, decoded = 0, largest = 0;
    int n = 0;
    bool zeros = true;
    http::stream(make_request(http_->url(QStringLiteral("/bomb"))), 256 * 1024, {}, [&](const QByteArray &p) {
        decoded += p.size();
        largest = std::max<qint64>(largest, p.size());
        zeros = zeros && p.count('\0') == p.size();
        // There are 1024 pieces in all, so memory is sampled 16 times, once per 16 MiB decoded.
        if (++n % 64 == 0)
            peak = std::max(peak, rss_bytes());
    });
    QCOMPARE(decoded, unit * units);
    QVERIFY(zeros);
    // The biggest piece is exactly the size asked for, however much one read from the network
    // decodes to.
    QCOMPARE(largest, qint64(256 * 1024));
    QVERIFY2(peak - before < (32LL << 20), qPrintable(QString::number(peak - before)));
    // The capped whole-body form gives up at its cap.
    const Outcome capped = outcome_of([&] { http::get(make_request(http_->url(QStringLiteral("/bomb"))), 8 << 20); });
    // The cap of 8 MiB must count decoded bytes: the body on the wire is far below it and would
    // pass if those were counted.
    QCOMPARE(capped.type, QStringLiteral("HttpBodyError"));
}

void TestHttp::body_cap() {
    Reply big;
    big.generated_size = 300000;
    https_->route(QStringLiteral("/capped"), [big](const SeenRequest &) { return big; });
    const QUrl url = https_->url(QStringLiteral("/capped"));
    const Outcome got = outcome_of([&] { http::get(make_request(url), 200000); });
    QCOMPARE(got.type, QStringLiteral("HttpBodyError"));
    QCOMPARE(got.message, QStringLiteral("The answer from %1 is too large").arg(http::host_of(url)));
    // A body exactly as large as the cap is accepted; the cap is the largest size allowed, not the
    // first one refused.
    QCOMPARE(http::get(make_request(url), 300000).body.size(), 300000);
}

void TestHttp::cancel_data() {
    QTest::addColumn<QString>("when");
    QTest::newRow("before the request") << QStringLiteral("before");
    QTest::newRow("during a stall") << QStringLiteral("stall");
    QTest::newRow("from a piece callback") << QStringLiteral("piece");
    QTest::newRow("while waiting for headers") << QStringLiteral("headers");
}

void TestHttp::cancel() {
    QFETCH(QString, when);
    // A server for this row alone, so its open connections are the ones of this request. The row
    // cancelled beforehand may never connect, which is why the last check asks for an accepted
    // connection first.
    LoopbackServer server(Tls::Trusted);
    Reply reply;
    reply.generated_size = 64 << 20;
    if (when == QLatin1String("stall"))
        reply.stall_after = 512 * 1024;
    if (when == QLatin1String("headers"))
        reply.stall_before_headers = true;
    server.route(QStringLiteral("/c"), [reply](const SeenRequest &) { return reply; });

    // With 20 s of silence allowed, ending inside the 3 s checked below cannot be the work of the
    // time-out.
    http::Request req = make_request(server.url(QStringLiteral("/c")), 20000ms);
    req.cancel = make_cancel_flag();
    if (when == QLatin1String("before"))
        req.cancel->store(true);
    // A second handle on the same flag, for the timer and the piece callback to set while the
    // request holds its own.
    const CancelFlag flag = req.cancel;
    // The timer belongs to this thread, so it can fire only because the blocking call runs an
    // event loop while it waits.
    QTimer later;
    later.setSingleShot(true);
    QObject::connect(&later, &QTimer::timeout, [flag] { flag->store(true); });
    if (when == QLatin1String("stall") || when == QLatin1String("headers"))
        later.start(300);

    int pieces = 0;
    QElapsedTimer clock;
    clock.start();
    const Outcome got = outcome_of([&] {
        http::stream(req, 64 * 1024, {}, [&](const QByteArray &) {
            ++pieces;
            if (when == QLatin1String("piece"))
                flag->store(true);
        });
    });
    QCOMPARE(got.type, QStringLiteral("Cancelled"));
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    // Setting the flag inside the first piece's callback has to stop the very next one, even when
    // more data has already arrived.
    if (when == QLatin1String("piece"))
        QCOMPARE(pieces, 1);
    if (when == QLatin1String("before"))
        QCOMPARE(pieces, 0);
    // The transfer is really abandoned: the server sees its connection go.
    if (server.connections_accepted() > 0)
        QTRY_COMPARE_WITH_TIMEOUT(server.open_connections(), 0, 3000);
}

// Wraps one streamed request so that several can run side by side on one thread. The request is
// taken by value because the coroutine outlives the loop that builds it; the manager, the outcome
// and the flag are references and must outlive the task.
QCoro::Task<void> stream_into(QNetworkAccessManager &manager, http::Request req, Outcome &outcome, bool &done) {
    try {
        co_await http::stream_async(manager, std::move(req), 1024, {}, [](const QByteArray &) {});
    } catch (const Error &e) {
        outcome = {e.type_name(), e.message()};
    }
    // Set last, on success as well as on an Error, so whoever sees it true can read the outcome.
    done = true;
}

void TestHttp::cancel_is_prompt_data() {
    QTest::addColumn<QString>("when");
    QTest::addColumn<bool>("followed"); // the request's flag follows the one that is set
    QTest::newRow("stalled before headers") << QStringLiteral("headers") << false;
    QTest::newRow("stalled mid-body") << QStringLiteral("body") << false;
    QTest::newRow("waiting for a connection") << QStringLiteral("queued") << false;
    QTest::newRow("stalled, through a followed flag") << QStringLiteral("headers") << true;
    QTest::newRow("queued, through a followed flag") << QStringLiteral("queued") << true;
}

// The flag is set from another thread, as the window sets a job's; the transfer ends without waiting for a
// byte, a time-out or a poll.
void TestHttp::cancel_is_prompt() {
    QFETCH(QString, when);
    QFETCH(bool, followed);
    LoopbackServer server(Tls::Trusted);
    Reply stall;
    stall.stall_before_headers = true;
    Reply stall_body;
    stall_body.generated_size = 1 << 20;
    // A thousand bytes arrive and fewer than one piece of 1024 is ready, so cancelling must not
    // wait for a piece to fill up.
    stall_body.stall_after = 1000;
    server.route(QStringLiteral("/stall"), [stall](const SeenRequest &) { return stall; });
    server.route(QStringLiteral("/body"), [stall_body](const SeenRequest &) { return stall_body; });

    // Declared ahead of the tasks, which hold a reference to it, so it is destroyed after them.
    QNetworkAccessManager manager;
    // Qt opens six connections to a host; a seventh request waits for one of them. Which of the seven waits
    // is Qt's choice, so each carries its number and the one the server never saw is the one cancelled.
    const int blockers = when == QLatin1String("queued") ? 6 : 0;
    std::vector<CancelFlag> flags;
    std::vector<CancelFlag> parents;
    // Sized in full up front, because the tasks keep references to the elements and a vector that
    // grows would move them.
    std::vector<Outcome> outcomes(blockers + 1);
    // A plain array, as std::vector<bool> cannot hand out a bool reference. The trailing
    // parentheses start every entry at false.
    std::unique_ptr<bool[]> done(new bool[blockers + 1]());
    std::vector<QCoro::Task<void>> tasks;
    for (int i = 0; i <= blockers; ++i) {
        const QString path = when == QLatin1String("body") ? QStringLiteral("/body") : QStringLiteral("/stall");
        // The query tells the requests apart while the route stays the same. The 30 s time-out
        // lies far beyond the 900 ms limits below.
        http::Request req = make_request(server.url(path + QStringLiteral("?n=%1").arg(i)), 30000ms);
        req.cancel = make_cancel_flag();
        parents.push_back(make_cancel_flag());
        if (followed)
            req.cancel->follow(parents.back());
        flags.push_back(req.cancel);
        // A QCoro task starts at once, so the request is under way before the next one is built.
        tasks.push_back(stream_into(manager, std::move(req), outcomes[i], done[i]));
    }
    // Collects the numbers the server has seen. It is a set, so a request that Qt sent twice would
    // still count once.
    const auto sent = [&server] {
        QSet<int> numbers;
        for (const SeenRequest &r : server.requests())
            numbers.insert(r.query.queryItemValue(QStringLiteral("n")).toInt());
        return numbers;
    };
    // Without blockers one request must reach the server. With six blockers seven were started and
    // six arrive, while one waits inside Qt.
    QTRY_COMPARE(sent().size(), blockers + 1 - (blockers > 0 ? 1 : 0));
    if (when == QLatin1String("body"))
        QTRY_VERIFY(server.open_connections() == 1);
    // Finds the lowest number the server has not seen: if it saw 0, 1, 2, 3, 4 and 6, this stops
    // at 5. Without blockers it stays 0, the only request there is.
    int waiting = 0;
    while (blockers > 0 && sent().contains(waiting))
        ++waiting;

    // In the followed rows the parent is set and not the request's own flag, so the cancellation
    // has to travel from one to the other.
    const CancelFlag target = followed ? parents[std::size_t(waiting)] : flags[std::size_t(waiting)];
    // The join makes sure the flag is set before the clock of the check below starts.
    std::thread([target] { target->store(true); }).join();
    QTRY_VERIFY_WITH_TIMEOUT(done[waiting], 900);
    QCOMPARE(outcomes[std::size_t(waiting)].type, QStringLiteral("Cancelled"));
    // The count must still be six: freeing the queued request must not have sent it out first.
    QCOMPARE(server.requests().size(), std::max(1, blockers)); // a queued request never went out
    for (int i = 0; i <= blockers; ++i) {
        if (i == waiting)
            continue;
        // Cancelling one transfer must leave the others on the same manager running. Only then are
        // they cancelled too, so that no task is left waiting.
        QVERIFY(!done[i]);
        flags[std::size_t(i)]->store(true);
    }
    for (int i = 0; i <= blockers; ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(done[i], 900);
        QCOMPARE(outcomes[std::size_t(i)].type, QStringLiteral("Cancelled"));
    }
    // Every connection that carried a request goes; Qt may keep one it opened for the queue but never used.
    QSet<int> used;
    for (const SeenRequest &r : server.requests())
        used.insert(r.connection);
    // Connections that carried no request may stay open. With seven accepted and six used, at most
    // one may remain; with six and six, none.
    QTRY_VERIFY_WITH_TIMEOUT(server.open_connections() <= server.connections_accepted() - used.size(), 3000);
}

void TestHttp::cancel_flags_chain() {
    // Builds a chain in which task follows run and run follows player, so setting player has to
    // reach task through the flag in between.
    const CancelFlag player = make_cancel_flag();
    const CancelFlag run = make_cancel_flag();
    const CancelFlag task = make_cancel_flag();
    run->follow(player);
    task->follow(run);
    int woken = 0;
    const auto ticket = task->watch([&woken] { ++woken; });
    {
        // A follower that is gone before the flag is set leaves nothing behind to call.
        const CancelFlag short_lived = make_cancel_flag();
        // This follower is destroyed at the end of the block while player lives on. Setting player
        // afterwards must not call into it.
        short_lived->follow(player);
    }
    QVERIFY(!task->load());
    player->store(true);
    QVERIFY(run->load());
    QVERIFY(task->load());
    QCOMPARE(woken, 1);
    player->store(true); // already set: no second call
    QCOMPARE(woken, 1);
    // The callback refers to woken, which is destroyed before task, so it is removed before this
    // scope ends.
    task->unwatch(ticket);

    // Following a flag that is already set sets the follower at once; its own setting stays its own.
    const CancelFlag late = make_cancel_flag();
    late->follow(player);
    QVERIFY(late->load());
    const CancelFlag upstream = make_cancel_flag();
    const CancelFlag downstream = make_cancel_flag();
    downstream->follow(upstream);
    downstream->store(true);
    // Following works in one direction: cancelling a single task must not cancel the run it
    // belongs to.
    QVERIFY(!upstream->load());
}

// The replies a server gives in turn; the last one stands for all that follow.
using Script = QList<Reply>;

void TestHttp::retries_data() {
    QTest::addColumn<Script>("script");
    QTest::addColumn<int>("retries");
    QTest::addColumn<bool>("streamed"); // through stream, not restartable
    QTest::addColumn<int>("timeout_ms");
    QTest::addColumn<QString>("type"); // empty: the answer arrives
    QTest::addColumn<int>("requests");
    QTest::addColumn<QList<int>>("waits"); // as on_retry reports them

    const Reply ok = Reply::text("at last");
    const Reply unavailable = Reply::text("busy", 503);
    // 429 counts as worth another try like 503, and its Retry-After of 7 s replaces the usual
    // first wait of 1 s.
    Reply too_many = Reply::text("slow down", 429);
    too_many.headers.emplaceBack("Retry-After", "7");
    // Two minutes are beyond the 30 s the client is willing to wait, so the row below expects the
    // error at once and no second request.
    Reply far_off = Reply::text("come back tomorrow", 503);
    far_off.headers.emplaceBack("Retry-After", "120");
    Reply dropped;
    dropped.drop_before_headers = true;
    Reply stalled;
    stalled.stall_before_headers = true;
    Reply damaged = Reply::text(QByteArray("thornmere ").repeated(20000));
    damaged.damaged_gzip = true;
    Reply cut;
    cut.generated_size = 1 << 20;
    cut.cut_after = 300 * 1024;
    Reply whole;
    whole.generated_size = 1 << 20;

    QTest::newRow("503 twice, then an answer")
        << Script{unavailable, unavailable, ok} << 3 << false << 3000 << QString() << 3 << QList<int>{1000, 2000};
    // Three retries come on top of the first try, hence four requests. The waits double from one
    // second: 1000, 2000, 4000.
    QTest::newRow("always 500") << Script{Reply::text("no", 500)} << 3 << false << 3000
                                << QStringLiteral("HttpStatusError") << 4 << QList<int>{1000, 2000, 4000};
    QTest::newRow("429, Retry-After in seconds")
        << Script{too_many, ok} << 3 << false << 3000 << QString() << 2 << QList<int>{7000};
    QTest::newRow("Retry-After past 30 s")
        << Script{far_off, ok} << 3 << false << 3000 << QStringLiteral("HttpStatusError") << 1 << QList<int>{};
    // Qt itself sends a request again once when a connection drops, so only the outcome is certain.
    QTest::newRow("always reset") << Script{dropped} << 3 << false << 3000 << QStringLiteral("HttpTransportError") << -1
                                  << QList<int>{1000, 2000, 4000};
    // The date is fixed when this table is filled, has no fractions of a second, and the row runs
    // a little later. The wait is therefore somewhat under 20 s, and the -1 tells retries to check
    // a range.
    Reply dated = Reply::text("busy", 503);
    // The C locale keeps the day and month names in English, as an HTTP date requires on any
    // system.
    dated.headers.emplaceBack("Retry-After", QLocale::c()
                                                 .toString(QDateTime::currentDateTimeUtc().addSecs(20),
                                                           QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"))
                                                 .toLatin1());
    QTest::newRow("503, Retry-After as a date")
        << Script{dated, ok} << 3 << false << 3000 << QString() << 2 << QList<int>{-1}; // about twenty seconds
    // The first answer never comes, so this try costs the full 1.5 s before the second one is
    // made.
    QTest::newRow("time-out, then an answer")
        << Script{stalled, ok} << 3 << false << 1500 << QString() << 2 << QList<int>{1000};
    QTest::newRow("404 is final") << Script{Reply::text("no", 404), ok} << 3 << false << 3000
                                  << QStringLiteral("HttpStatusError") << 1 << QList<int>{};
    // A damaged body counts as the server's real answer, so it is not asked for again, although a
    // good reply would be next in line.
    QTest::newRow("damaged body is final")
        << Script{damaged, ok} << 3 << false << 3000 << QStringLiteral("HttpBodyError") << 1 << QList<int>{};
    QTest::newRow("not asked for") << Script{unavailable, ok} << 0 << false << 3000 << QStringLiteral("HttpStatusError")
                                   << 1 << QList<int>{};
    // By the time of the cut at 300 KiB, pieces of 64 KiB have gone to the caller. Starting over
    // would deliver them twice, so the error has to stand.
    QTest::newRow("cut after pieces went out")
        << Script{cut, whole} << 3 << true << 3000 << QStringLiteral("HttpTransportError") << 1 << QList<int>{};
    // Nothing has reached the caller when the 503 arrives, so a streamed request may still be
    // repeated.
    QTest::newRow("503 before any piece, streamed")
        << Script{unavailable, whole} << 3 << true << 3000 << QString() << 2 << QList<int>{1000};
    // Here get collects the body itself and can throw away the first 300 KiB, so a cut is worth
    // another try. The final body must hold nothing of the first attempt.
    QTest::newRow("cut, whole body collected")
        << Script{cut, whole} << 3 << false << 3000 << QString() << 2 << QList<int>{1000};
}

void TestHttp::retries() {
    QFETCH(Script, script);
    QFETCH(int, retries);
    QFETCH(bool, streamed);
    QFETCH(int, timeout_ms);
    QFETCH(QString, type);
    QFETCH(int, requests);
    QFETCH(QList<int>, waits);
    // Shortens the real waits to a hundredth. The durations given to on_retry stay unscaled, so
    // the rows list 1000 although the pause takes about 10 ms.
    const testing::ScopedRetryTimeScale quick_retries(0.01);
    LoopbackServer server(Tls::Trusted);
    // The counter lives on the heap and is shared with the route's handler, so every request moves
    // the same count forward.
    auto turn = std::make_shared<int>(0);
    server.route(QStringLiteral("/flaky"), [script, turn](const SeenRequest &) {
        // Past the end of the script the last reply is repeated: with a single entry, requests 1
        // to 4 all get entry 0.
        return script.value(std::min<qsizetype>((*turn)++, script.size() - 1));
    });
    http::Request req = make_request(server.url(QStringLiteral("/flaky")), std::chrono::milliseconds(timeout_ms));
    req.retries = retries;
    QList<int> seen_waits;
    QStringList reasons;
    req.on_retry = [&](int attempt, std::chrono::milliseconds wait, const QString &reason) {
        // Attempts are numbered from 1 without gaps, and each retry is reported once.
        QCOMPARE(attempt, seen_waits.size() + 1);
        seen_waits.append(int(wait.count()));
        reasons.append(reason);
    };
    QElapsedTimer clock;
    clock.start();
    QByteArray body;
    const Outcome got = outcome_of([&] {
        if (streamed)
            http::stream(req, 64 * 1024, {}, [&](const QByteArray &p) { body += p; });
        else
            body = http::get(req).body;
    });
    QVERIFY2(got.type == type, qPrintable(got.type + QStringLiteral(": ") + got.message));
    if (type.isEmpty()) {
        const Reply &last = script.last();
        // A reply with a generated size has no stored body, so the expected bytes are built from
        // the pattern instead.
        QCOMPARE(body, last.generated_size >= 0 ? pattern_bytes(0, last.generated_size) : last.body);
    }
    // A negative count marks a row where Qt's own resending makes the number uncertain.
    if (requests >= 0)
        QCOMPARE(server.requests().size(), requests);
    if (waits == QList<int>{-1}) {
        QCOMPARE(seen_waits.size(), 1);
        QVERIFY2(seen_waits[0] > 10000 && seen_waits[0] <= 20000, qPrintable(QString::number(seen_waits[0])));
    } else {
        QCOMPARE(seen_waits, waits);
    }
    // The reason is meant to be shown, so it has to name the server that failed.
    for (const QString &reason : std::as_const(reasons))
        QVERIFY2(reason.contains(http::host_of(req.url)), qPrintable(reason));
    // The waits were shortened a hundredfold: four tries never take long.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
}

// Refused, refused, then the server is there: the port comes to life between two tries.
void TestHttp::retry_until_a_server_listens() {
    const testing::ScopedRetryTimeScale quick_retries(0.01);
    // Nothing listens on this port yet. It is fixed in advance because the request's address has
    // to stay the same over all the tries.
    const quint16 port = LoopbackServer::unused_port();
    std::unique_ptr<LoopbackServer> late;
    http::Request req = make_request(QUrl(QStringLiteral("http://127.0.0.1:%1/late").arg(port)));
    req.retries = 3;
    QStringList reasons;
    req.on_retry = [&](int attempt, std::chrono::milliseconds, const QString &reason) {
        reasons.append(reason);
        // The first try and the first retry are refused. The server starts before the wait that
        // follows the second refusal, so the third try finds it.
        if (attempt == 2) {
            late = std::make_unique<LoopbackServer>(Tls::None, port);
            late->route(QStringLiteral("/late"), [](const SeenRequest &) { return Reply::text("here now"); });
        }
    };
    const Outcome got = outcome_of([&] { QCOMPARE(http::get(req).body, QByteArray("here now")); });
    QCOMPARE(got.message, QString());
    const QString refused = QStringLiteral("127.0.0.1:%1 refused the connection").arg(port);
    QCOMPARE(reasons, QStringList({refused, refused}));
    // Two refusals were reported if this line is reached, so late is set. The server saw just the
    // try that it answered.
    QCOMPARE(late->requests().size(), 1);
}

void TestHttp::cancel_ends_a_retry_wait() {
    LoopbackServer server(Tls::Trusted);
    Reply busy = Reply::text("busy", 503);
    // 25 s is under the 30 s limit, so the client does begin to wait instead of giving up. The
    // retry time scale is left alone here, which makes this a real wait.
    busy.headers.emplaceBack("Retry-After", "25");
    server.route(QStringLiteral("/busy"), [busy](const SeenRequest &) { return busy; });
    http::Request req = make_request(server.url(QStringLiteral("/busy")));
    req.retries = 3;
    req.cancel = make_cancel_flag();
    const CancelFlag flag = req.cancel;
    std::thread canceller;
    req.on_retry = [&](int, std::chrono::milliseconds wait, const QString &) {
        QCOMPARE(wait, 25000ms);
        // The flag is set from another thread around the time the wait begins, so it is the wait
        // and not a transfer that has to notice it.
        canceller = std::thread([flag] { flag->store(true); });
    };
    QElapsedTimer clock;
    clock.start();
    const Outcome got = outcome_of([&] { http::get(req); });
    // Joined ahead of the checks, because a failed check returns at once and destroying a thread
    // that is still joinable ends the program.
    canceller.join();
    QCOMPARE(got.type, QStringLiteral("Cancelled"));
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    // After the cancellation no second request may go out, not even one that was already planned.
    QCOMPARE(server.requests().size(), 1);
}

void TestHttp::blocking_get_on_worker_threads() {
    https_->route_prefix(QStringLiteral("/worker/"), [](const SeenRequest &r) {
        Reply reply = Reply::text(r.path.toUtf8());
        // The delay keeps each request open for a while, so those of different threads overlap.
        reply.delay_ms = 20;
        return reply;
    });
    const QUrl base = https_->url(QStringLiteral("/worker/"));
    constexpr int kThreads = 3, kEach = 4;
    // Each thread writes to its own slot, so no lock is needed; the slots are read after the
    // threads have been waited for.
    QStringList results[kThreads];
    QString errors[kThreads];
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Exceptions are caught inside the thread, since one that left the thread's function would
        // end the whole program.
        threads.emplace_back(QThread::create([t, base, &results, &errors] {
            try {
                for (int i = 0; i < kEach; ++i) {
                    const QUrl url = base.resolved(QUrl(QStringLiteral("t%1-%2").arg(t).arg(i)));
                    results[t].append(QString::fromUtf8(http::get(make_request(url)).body));
                }
            } catch (const std::exception &e) {
                errors[t] = error_text(e);
            }
        }));
        threads.back()->start();
    }
    // Waiting here is what allows the results to be read below, and the limit turns a request that
    // hangs into a failure.
    for (auto &thread : threads)
        QVERIFY(thread->wait(20000));
    for (int t = 0; t < kThreads; ++t) {
        QCOMPARE(errors[t], QString());
        QStringList expected;
        for (int i = 0; i < kEach; ++i)
            expected.append(QStringLiteral("/worker/t%1-%2").arg(t).arg(i));
        // Requests within one thread are made one after another, so their order is fixed; between
        // threads no order is assumed.
        QCOMPARE(results[t], expected);
    }
}

// Checks the loopback server itself with plain Qt requests, without the http client, so that a
// fault in the test server is not mistaken for one in the client.
void TestHttp::server_answers_head_and_many_at_once() {
    LoopbackServer server(Tls::Trusted);
    server.route_prefix(QStringLiteral("/many/"), [](const SeenRequest &r) {
        Reply reply;
        // Skips the 6 characters of "/many/" and adds the number to the size, so "/many/5" gives
        // 100,005 bytes and mixed-up answers would differ in length.
        reply.generated_size = 100000 + r.path.mid(6).toInt();
        reply.delay_ms = 30;
        return reply;
    });
    // Qt makes the manager the parent of its replies. It is declared first so that the replies are
    // deleted before it and not a second time by it.
    QNetworkAccessManager manager;

    QNetworkRequest head_request(server.url(QStringLiteral("/many/5")));
    std::unique_ptr<QNetworkReply> head(manager.head(head_request));
    // This runs the event loop while it waits; without it the reply would make no progress.
    QTRY_VERIFY(head->isFinished());
    QCOMPARE(head->error(), QNetworkReply::NoError);
    QCOMPARE(head->rawHeader("Content-Length"), QByteArray("100005"));
    // HEAD states the length a GET would have but must not send the bytes, which would otherwise
    // be taken for the start of the next answer on this connection.
    QCOMPARE(head->readAll(), QByteArray());

    // More requests than Qt opens connections, all in flight together.
    std::vector<std::unique_ptr<QNetworkReply>> replies;
    // All twenty are started before one is waited for. Qt queues those that find no free
    // connection, so the server has to serve several requests per connection.
    for (int i = 0; i < 20; ++i)
        replies.emplace_back(manager.get(QNetworkRequest(server.url(QStringLiteral("/many/%1").arg(i)))));
    for (int i = 0; i < 20; ++i) {
        QTRY_VERIFY(replies[i]->isFinished());
        QCOMPARE(replies[i]->error(), QNetworkReply::NoError);
        QCOMPARE(replies[i]->readAll(), pattern_bytes(0, 100000 + i));
    }
    // Six is the number of connections Qt opens to one host, and the HEAD request's connection
    // counts among them.
    QVERIFY(server.connections_accepted() <= 6);
    QCOMPARE(server.requests().first().method, QByteArray("HEAD"));
}

QTEST_GUILESS_MAIN(TestHttp)
#include "tst_http.moc"
