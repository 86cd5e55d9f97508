#pragma once

#include "platform/cancel.h"
#include "platform/errors.h"

#include <QByteArray>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace thornmere::http {

// The HTTP error family. Messages name the host and what went wrong, since players read them.
THORNMERE_ERROR(HttpError, Error);
THORNMERE_ERROR(HttpTransportError, HttpError);
THORNMERE_ERROR(HttpTimeoutError, HttpError);
THORNMERE_ERROR(HttpTlsError, HttpError);
THORNMERE_ERROR(HttpRedirectError, HttpError);
THORNMERE_ERROR(HttpBodyError, HttpError);
THORNMERE_ERROR(InsecureUrlError, HttpError);

class HttpStatusError : public HttpError {
public:
    HttpStatusError(int status, QString message) : HttpError(std::move(message)), status_(status) {}
    QString type_name() const override { return QStringLiteral("HttpStatusError"); }
    int status() const noexcept { return status_; }

private:
    int status_;
};

using Headers = std::vector<std::pair<QByteArray, QByteArray>>;
// Where a caller gives a time-out as seconds, a real number: 0.25 s stays 0.25 s.
using Seconds = std::chrono::duration<double>;

// A manager plus the settings that govern every request made through it: one resource's HTTP client.
struct Client {
    QNetworkAccessManager *manager = nullptr;
    std::chrono::milliseconds timeout{30000};
    bool follow_redirects = false;
};

struct Request {
    QUrl url;
    Headers headers;                          // besides Qt's defaults; our own Accept-Encoding unless one is given here
    std::chrono::milliseconds timeout{30000}; // per network step, never for the exchange as a whole
    bool follow_redirects = false;            // when followed, never from https to http
    bool head = false;                        // HEAD instead of GET: on_head is called, never on_piece
    CancelFlag cancel;                        // when set, the transfer is aborted and Cancelled raised
    // Called before each piece with the body bytes received so far as they were sent (compressed when the
    // answer is encoded), for progress against Head::encoded_length.
    std::function<void(qint64 received)> on_received;
    // Qt holds a body that ends with the connection without bound (a bounded read buffer stalls it; see
    // exchange). A caller that refuses bodies past a size gives that size here, and Qt then holds no more.
    qint64 refused_past = 0;

    // Retrying is asked for, never done by default. A refused or reset connection, a time-out, and a 5xx or
    // 429 answer are tried again, up to `retries` more times, after about 1 s, 2 s, 4 s (doubling), or after
    // what the answer's Retry-After asks (seconds or an HTTP date); a Retry-After past 30 s is not waited
    // for, and that answer's error stands. Never tried again: another 4xx, a TLS or redirect failure, a damaged
    // or incomplete body, a cancel (which also ends a wait at once), errors thrown by the callbacks.
    // Once on_head has been called the caller has started, so a failure is tried again only when `restartable`
    // says the caller can start over: on_head is then called again, and the pieces begin anew.
    int retries = 0;
    bool restartable = false;
    // Told before each wait: the retry's number from 1, the wait, and the failure being retried (for "retrying").
    std::function<void(int attempt, std::chrono::milliseconds wait, const QString &reason)> on_retry;
    // Called after each wait, just before the retry goes out; it may change the headers, so a caller that
    // kept what arrived can ask for the rest.
    std::function<void(Headers &headers)> before_retry;
};

// How many more tries what the player started (a sync, a game download) gets before its failure stands.
inline constexpr int PLAYER_RETRIES = 3;
using RetryFn = std::function<void(int attempt, std::chrono::milliseconds wait, const QString &reason)>;

struct Head {
    int status = 0;
    QUrl url; // after redirects
    // The raw Content-Length of the body as the pieces carry it: absent when the answer has none, and when the
    // answer is compressed (the decoded length is then unknown). Checked to be one whole number.
    std::optional<QByteArray> content_length;
    // The length of a compressed body as sent, when the server gave it; compare with Request::on_received.
    std::optional<qint64> encoded_length;
    Headers headers;                                 // the final answer's, as received
    QByteArray header(const QByteArray &name) const; // case-insensitive; empty when absent
    bool operator==(const Head &) const = default;
};

// The body's length in bytes as the pieces carry it, read from Head::content_length: absent when the answer gave
// none or is compressed, and for anything but one whole number (stream_async hands over no other).
std::optional<qint64> content_length(const Head &head);

struct Response {
    int status = 0;
    QUrl url;
    QByteArray body; // decoded from its content encoding
};

Request request(const Client &client, QUrl url);

// The calling thread's own manager, created on first use and deleted when the thread ends.
QNetworkAccessManager &thread_manager();

// Streams the body in pieces of exactly piece_size bytes (the last may be shorter), decoded from gzip or
// deflate. A status outside 200..299 raises HttpStatusError before on_head is called. Errors thrown by the
// callbacks abort the transfer and propagate. At most about one piece and a read buffer are ever held.
// The body is checked to be complete (its Content-Length reached, a compressed stream at its end) before the
// last piece is handed over; an incomplete or damaged body raises HttpBodyError, so a caller that writes a part
// file and puts it in place only after this returns never installs a cut file.
QCoro::Task<void> stream_async(QNetworkAccessManager &manager, Request req, qint64 piece_size,
                               std::function<void(const Head &)> on_head,
                               std::function<void(const QByteArray &)> on_piece);

// The whole body, refused past max_body bytes. Always restartable, so `retries` alone makes it retry.
QCoro::Task<Response> get_async(QNetworkAccessManager &manager, Request req, qint64 max_body = 64LL << 20);

// Blocking forms for worker threads: they run a local event loop on the calling thread's own manager.
// Never call them on the UI thread.
Response get(const Request &req, qint64 max_body = 64LL << 20);
void stream(const Request &req, qint64 piece_size, std::function<void(const Head &)> on_head,
            std::function<void(const QByteArray &)> on_piece);

// Runs a task to completion on a local event loop and rethrows what it threw.
void run_blocking(QCoro::Task<void> task);
template <typename T> T run_blocking(QCoro::Task<T> task) {
    std::optional<T> result;
    auto keep = [](QCoro::Task<T> t, std::optional<T> &out) -> QCoro::Task<void> { out = co_await std::move(t); };
    run_blocking(keep(std::move(task), result));
    return std::move(*result);
}

// https anywhere, or plain http to a loopback host (the tests and the demo community).
bool is_secure_or_loopback(const QUrl &url);
// Raises InsecureUrlError naming `what` unless is_secure_or_loopback.
void require_secure(const QUrl &url, const QString &what);

// "host" or "host:port", as messages show it.
QString host_of(const QUrl &url);

namespace detail {
// A test seam: multiplies every retry wait (tests shorten them); on_retry still reports the wait as meant.
void set_retry_time_scale(double scale);
// What Qt may buffer of a body ahead of the pieces, whatever the piece size; 0 (the default) is 128 KiB.
// The benchmark tries others.
void set_read_buffer_size(qint64 bytes);
} // namespace detail

} // namespace thornmere::http
