#pragma once

#include "certs.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

class QTcpSocket;

namespace thornmere::testing {

struct SeenRequest {
    QByteArray method;
    QByteArray target;   // the request target exactly as sent: raw path and query, still percent-encoded
    QByteArray raw_path; // target before '?', still percent-encoded
    QString path;        // raw_path percent-decoded
    QUrlQuery query;     // parsed from the target
    QList<QPair<QByteArray, QByteArray>> headers; // in order received
    QByteArray body;      // as sent with Content-Length; in requests(), its first LoopbackServer::kLoggedBody bytes
    qint64 body_size = 0; // the whole body's, also where requests() keeps only its start
    int connection = 0;   // 1-based number of the connection it came on
    QByteArray header(const QByteArray &name) const; // case-insensitive; empty when absent
};

struct Reply {
    int status = 200;
    QByteArray reason;                            // empty: the standard phrase
    QList<QPair<QByteArray, QByteArray>> headers; // extra headers; a Content-Length here replaces the real one
    QByteArray body;
    qint64 generated_size = -1;        // >= 0: a body of that many bytes of pattern_bytes, generated while sending
                                       // with back-pressure
    QByteArray generated_start;        // with generated_size: these bytes in place of the pattern's first ones
    bool omit_content_length = false;  // no Content-Length; connection closed after the body
    bool chunked = false;              // Transfer-Encoding: chunked (stall_after and cut_after count payload bytes)
    bool gzip = false;                 // Content-Encoding: gzip, body compressed (Content-Length = compressed size)
    bool damaged_gzip = false;         // Content-Encoding: gzip, but compressed bytes corrupted midway
    int delay_ms = 0;                  // wait before sending anything
    bool stall_before_headers = false; // read the request, never answer (keep the socket open)
    bool drop_before_headers = false;  // read the request, close the connection without answering
    qint64 stall_after = -1;           // after this many body bytes, stop sending, keep the connection open
    qint64 cut_after = -1;             // after this many body bytes, close the connection
    bool close_after_body = false;     // announce keep-alive, yet close the connection once the body is out
    int trickle_ms = 0;                // > 0: the body goes out trickle_bytes at a time, this far apart
    qint64 trickle_bytes = 1;
    static Reply json(const nlohmann::ordered_json &value, int status = 200);
    static Reply text(const QByteArray &body, int status = 200, const QByteArray &content_type = "text/plain");
    static Reply redirect(const QByteArray &location, int status = 302);
};

using Handler = std::function<Reply(const SeenRequest &)>; // runs on the server's thread
// The replies in turn, one a request; the last one stands for all that follow.
Handler in_turn(QList<Reply> replies);
enum class Tls { None, Trusted, SelfSigned };

// The bytes of a generated body from `offset` on: a pattern whose period (251) is no power of two, so a
// piece delivered twice, dropped or out of order shows.
QByteArray pattern_bytes(qint64 offset, qint64 count);
inline char pattern_byte(qint64 offset) { return char(offset % 251); }

// `data` repeated `times` times, gzip-compressed without ever holding the repetition whole: a small answer
// that inflates to a great deal.
QByteArray gzip_bytes(const QByteArray &data, qint64 times = 1);

// An HTTP/1.1 server on 127.0.0.1 with fault injection, in its own thread with its own event loop.
// Keep-alive, many connections at once, GET and HEAD (and any other method, routed alike).
class LoopbackServer {
public:
    // Trusted also calls trust_test_ca(). Port 0 takes a free port; another port must be free.
    explicit LoopbackServer(Tls tls = Tls::Trusted, quint16 port = 0);
    ~LoopbackServer(); // stops cleanly, also with stalled connections open
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    quint16 port() const;
    QString origin() const; // "https://127.0.0.1:PORT" or "http://127.0.0.1:PORT"
    QUrl url(const QString &path_and_query) const;
    void route(const QString &path, Handler handler);          // exact match on the decoded path; thread-safe
    void route_prefix(const QString &prefix, Handler handler); // longest prefix wins after exact routes
    void set_fallback(Handler handler);                        // default: 404
    // The log of requests seen: the last kLoggedRequests (or as set), bodies cut to kLoggedBody bytes, so a
    // long run holds little beside what the client under test holds.
    static constexpr int kLoggedRequests = 4096;
    static constexpr qsizetype kLoggedBody = 64 * 1024;
    QList<SeenRequest> requests() const; // thread-safe copy, in arrival order
    void clear_requests();
    void set_logged_requests(int count); // at least 1
    int connections_accepted() const;    // to check connection reuse; with TLS, those past the handshake
    int open_connections() const;        // connections the server still holds
    static quint16 unused_port();        // a port where nothing listens (connection refused)

    struct State;

private:
    std::unique_ptr<State> state_;
};

// A loopback port held bound but never listening: a connection to it is refused for as long as this lives.
// Unlike a port found free and let go (unused_port), no server of this or another process can take it
// in between.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    quint16 port() const;

private:
    std::unique_ptr<QTcpSocket> socket_;
};

} // namespace thornmere::testing
