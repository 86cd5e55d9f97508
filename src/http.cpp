/*
 * Fetches web resources through Qt's network stack as coroutines, with blocking front ends that
 * run a local event loop. For each hop stream_async sends a request, waits for the head, follows
 * redirects itself and then hands out the body in pieces, which get_async gathers into one capped
 * buffer. Waiting goes through ReplyReady, and after each wait the cancel flag is checked before
 * the reply is used. Failures leave as exceptions, so pieces may already have been handed over
 * when an error arrives. Each thread has its own network manager, and a reply belongs to the loop
 * pass that created it.
 */
#include "http.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QThreadStorage>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <limits>

namespace thornmere::http {

namespace {

// Owns a reply from the moment it exists. The manager may already have deleted it (its parent) when the
// thread winds down, hence the guard.
class ReplyPtr {
public:
    explicit ReplyPtr(QNetworkReply *reply) : reply_(reply) {}
    ReplyPtr(const ReplyPtr &) = delete;
    ReplyPtr &operator=(const ReplyPtr &) = delete;
    ~ReplyPtr() {
        if (!reply_)
            return;
        // A reply can be dropped midway, by a redirect with a long body or by an exception;
        // aborting stops a transfer nobody will read.
        if (!reply_->isFinished())
            reply_->abort();
        reply_->deleteLater();
    }
    QNetworkReply *get() const { return reply_.data(); }
    QNetworkReply *operator->() const { return reply_.data(); }

private:
    QPointer<QNetworkReply> reply_;
};

// Suspends until the reply holds `need` bytes, has its status line and headers (when `head` is set), has
// finished, or the cancel flag is set. The coroutine is resumed from the event loop, never from inside one of
// the reply's own signals.
class ReplyReady {
public:
    ReplyReady(QNetworkReply *reply, qint64 need, const CancelFlag &cancel, bool head = false)
        : reply_(reply), need_(need), cancel_(cancel), head_(head) {}

    bool await_ready() const { return ready(); }

    // The context object receives the connections and the queued resume. It lives in the awaiter,
    // so when the awaiter dies Qt drops them all and no late call reaches a dead coroutine.
    void await_suspend(std::coroutine_handle<> handle) {
        handle_ = handle;
        context_ = std::make_unique<QObject>();
        auto check = [this] {
            // The cancel timer is not a signal of the reply, so it survives the disconnect below
            // and may tick again before the queued call runs. Without resumed_ that tick would
            // queue a second resume.
            if (resumed_ || !ready())
                return;
            resumed_ = true;
            // Disconnect rather than delete inside the emission; the context goes with the awaiter.
            QObject::disconnect(reply_, nullptr, context_.get(), nullptr);
            QMetaObject::invokeMethod(
                context_.get(), [h = handle_] { h.resume(); }, Qt::QueuedConnection);
        };
        QObject::connect(reply_, &QNetworkReply::readyRead, context_.get(), check);
        QObject::connect(reply_, &QNetworkReply::finished, context_.get(), check);
        if (head_)
            QObject::connect(reply_, &QNetworkReply::metaDataChanged, context_.get(), check);
        // The flag is a plain atomic that emits nothing, so it is polled; a cancel is noticed
        // within about 100 ms even when no data arrives.
        if (cancel_) {
            auto *poll = new QTimer(context_.get());
            QObject::connect(poll, &QTimer::timeout, context_.get(), check);
            poll->start(100);
        }
    }

    void await_resume() const {}

private:
    // A finished reply or a cancel ends the wait whatever was asked for, so the wait cannot hang
    // on a failed transfer. The coroutine must therefore find out for itself why it was woken.
    bool ready() const {
        if (reply_->isFinished() || (cancel_ && cancel_->load()))
            return true;
        if (head_)
            return reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        return reply_->bytesAvailable() >= need_;
    }

    // Not owned: the ReplyPtr in stream_async outlives the awaiter.
    QNetworkReply *reply_;
    // Ignored when head_ is set.
    qint64 need_;
    CancelFlag cancel_;
    bool head_;
    std::coroutine_handle<> handle_;
    std::unique_ptr<QObject> context_;
    bool resumed_ = false;
};

// Three significant digits without trailing zeros: 1500 ms gives "1.5" and 30000 ms gives "30".
QString seconds_text(std::chrono::milliseconds timeout) {
    const double s = double(timeout.count()) / 1000.0;
    return QString::number(s, 'g', 3);
}

// What went wrong, as throw_transfer_error needs it. Built from a failed reply, or by this layer itself for
// the failures it finds on its own (redirects, bodies).
struct Failure {
    QNetworkReply::NetworkError code = QNetworkReply::UnknownNetworkError;
    QString host;
    QString detail; // Qt's text, or this layer's reason
};

// Names the host the reply ended at, or the one asked for when the reply carries no address.
Failure failure_of(QNetworkReply *reply, const QUrl &asked) {
    return {reply->error(), host_of(reply->url().isEmpty() ? asked : reply->url()), reply->errorString()};
}

// The one place that turns network errors into words a player can act on.
[[noreturn]] void throw_transfer_error(const Failure &f, std::chrono::milliseconds timeout, bool body_started) {
    const QString &host = f.host;
    switch (f.code) {
    // Qt reports an expired transfer timeout as a cancelled operation. A cancel by the caller does
    // not come this way, because check_cancel throws Cancelled right after its abort.
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TimeoutError:
        throw HttpTimeoutError(body_started
                                   ? QStringLiteral("The download from %1 stalled for %2 s and was stopped")
                                         .arg(host, seconds_text(timeout))
                                   : QStringLiteral("No answer from %1 within %2 s").arg(host, seconds_text(timeout)));
    case QNetworkReply::ConnectionRefusedError:
        throw HttpTransportError(QStringLiteral("%1 refused the connection").arg(host));
    case QNetworkReply::HostNotFoundError:
        throw HttpTransportError(QStringLiteral("Cannot find the server %1 (no network, or a wrong address)").arg(host));
    case QNetworkReply::RemoteHostClosedError:
        throw HttpTransportError(body_started
                                     ? QStringLiteral("%1 closed the connection before the download was complete").arg(host)
                                     : QStringLiteral("%1 closed the connection without answering").arg(host));
    case QNetworkReply::SslHandshakeFailedError:
        throw HttpTlsError(QStringLiteral("Secure connection to %1 failed: %2").arg(host, f.detail));
    case QNetworkReply::TooManyRedirectsError:
        throw HttpRedirectError(QStringLiteral("%1 redirected too many times").arg(host));
    case QNetworkReply::InsecureRedirectError:
        throw HttpRedirectError(QStringLiteral("%1 redirected to an insecure http address; not followed").arg(host));
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
        throw HttpTransportError(QStringLiteral("Network failure while talking to %1: %2").arg(host, f.detail));
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::UnknownContentError:
        throw HttpBodyError(QStringLiteral("Damaged answer from %1: %2").arg(host, f.detail));
    default:
        throw HttpTransportError(QStringLiteral("Request to %1 failed: %2").arg(host, f.detail));
    }
}

// The reason phrase is optional, so the text is "HTTP 404 Not Found from host" or just "HTTP 404
// from host".
[[noreturn]] void throw_status_error(QNetworkReply *reply, int status) {
    const QString host = host_of(reply->url());
    QString reason = QString::fromLatin1(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
    QString text = QStringLiteral("HTTP %1").arg(status);
    if (!reason.trimmed().isEmpty())
        text += QLatin1Char(' ') + reason.trimmed();
    // Reached when following is off, when Location is missing, or when the target is not a usable
    // web address.
    if (status >= 300 && status < 400)
        text += QStringLiteral(" (a redirect, not followed here)");
    throw HttpStatusError(status, QStringLiteral("%1 from %2").arg(text, host));
}

// Pass nullptr while no request is under way. The abort comes before the throw, so the transfer
// has stopped by the time the caller sees Cancelled.
void check_cancel(const CancelFlag &cancel, QNetworkReply *reply) {
    if (cancel && cancel->load()) {
        if (reply)
            reply->abort();
        throw Cancelled(QStringLiteral("cancelled"));
    }
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_web_scheme(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// Twenty redirects are followed; the twenty-first is an error.
constexpr int kMaxRedirects = 20;
// A request that Qt put on a connection the server had already closed fails before it was ever sent; it is
// sent again, since the server never saw it. Bounded, in case a server closes every connection at once.
constexpr int kMaxUnsentResends = 3;

QNetworkRequest network_request(const QUrl &url, const Request &req) {
    QNetworkRequest qreq(url);
    for (const auto &[name, value] : req.headers)
        qreq.setRawHeader(name, value);
    // Zero would switch Qt's timeout off and a large value would overflow int, hence the clamp: 0
    // becomes 1 ms. The limit is on time without progress, not on the whole transfer.
    qreq.setTransferTimeout(int(std::clamp<qint64>(req.timeout.count(), 1, INT_MAX)));
    // Redirects are followed here, one request per hop: Qt's own following sometimes sends a request twice.
    qreq.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return qreq;
}

} // namespace

Request request(const Client &client, QUrl url) {
    Request req;
    req.url = std::move(url);
    req.timeout = client.timeout;
    req.follow_redirects = client.follow_redirects;
    return req;
}

namespace {
// A function-local static, so that thread_manager and the clean-up routine share one storage,
// built at first use.
QThreadStorage<QNetworkAccessManager *> &manager_storage() {
    static QThreadStorage<QNetworkAccessManager *> managers;
    return managers;
}
} // namespace

// A QNetworkAccessManager may be used only in the thread it lives in, so each thread gets its own,
// which the storage deletes when the thread ends.
QNetworkAccessManager &thread_manager() {
    auto &managers = manager_storage();
    if (!managers.hasLocalData() || !managers.localData()) {
        managers.setLocalData(new QNetworkAccessManager());
        // Left to thread storage, the main thread's manager would die after the application object, when
        // its TLS connections can no longer close cleanly.
        const QCoreApplication *app = QCoreApplication::instance();
        // Setting nullptr deletes the stored manager. The routine runs while the application
        // object is being destroyed, early enough for connections to close.
        if (app && QThread::currentThread() == app->thread())
            qAddPostRoutine([] { manager_storage().setLocalData(nullptr); });
    }
    return *managers.localData();
}

// The request and callbacks are taken by value because the coroutine frame outlives the call; the
// manager is a reference and must outlive the task. on_head may be empty, on_piece may not. An
// exception from either callback ends the transfer and reaches whoever awaits the task.
QCoro::Task<void> stream_async(QNetworkAccessManager &manager, Request req, qint64 piece_size,
                               std::function<void(const Head &)> on_head,
                               std::function<void(const QByteArray &)> on_piece) {
    if (!req.url.isValid() || req.url.scheme().isEmpty() || req.url.host().isEmpty())
        throw HttpTransportError(QStringLiteral("Not a usable web address: %1").arg(req.url.toString()));
    // With a piece size of zero the reading loop below would never end, since zero bytes are
    // always available.
    piece_size = std::max<qint64>(piece_size, 1);

    QUrl current = req.url;
    int hops = 0;
    int resends = 0;
    for (;;) {
        check_cancel(req.cancel, nullptr);
        // A fresh reply for each hop or resend; leaving the pass by continue or throw releases it.
        ReplyPtr reply(manager.get(network_request(current, req)));
        // Bounds what Qt buffers ahead of us, so memory stays flat whatever the size of the body.
        reply->setReadBufferSize(std::max<qint64>(2 * piece_size, 256 * 1024));
        // Shared rather than a plain local, because the reply is deleted later and can outlive
        // this pass of the loop.
        auto sent = std::make_shared<bool>(false);
        QObject::connect(reply.get(), &QNetworkReply::requestSent, reply.get(), [sent] { *sent = true; });

        co_await ReplyReady(reply.get(), 0, req.cancel, true);
        check_cancel(req.cancel, reply.get());

        const QVariant status_attr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // No status means the reply finished without an HTTP answer. Only a closed connection on
        // which the request was never sent is tried again, at most three times per hop; anything
        // else is reported at once.
        if (!status_attr.isValid()) {
            if (reply->error() == QNetworkReply::RemoteHostClosedError && !*sent && resends < kMaxUnsentResends) {
                ++resends;
                continue;
            }
            throw_transfer_error(failure_of(reply.get(), current), req.timeout, false);
        }
        const int status = status_attr.toInt();

        if (req.follow_redirects && is_redirect(status) && reply->hasRawHeader("Location")) {
            const QUrl target = current.resolved(QUrl::fromEncoded(reply->rawHeader("Location").trimmed()));
            // Anything but the web stays the redirect status it was.
            if (target.isValid() && is_web_scheme(target) && !target.host().isEmpty()) {
                const QString from = host_of(current);
                // Stepping down from https to http is refused; http to http and http to https are
                // followed.
                if (current.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
                    && target.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0)
                    throw_transfer_error({QNetworkReply::InsecureRedirectError, from, {}}, req.timeout, false);
                if (++hops > kMaxRedirects)
                    throw_transfer_error({QNetworkReply::TooManyRedirectsError, from, {}}, req.timeout, false);
                // A short body is read to its end, so the connection can carry the next hop.
                bool ok = false;
                const qint64 length = reply->rawHeader("Content-Length").trimmed().toLongLong(&ok);
                // Without a readable Content-Length ok stays false, the wait is skipped and the
                // reply is aborted.
                if (!reply->isFinished() && ok && length <= 64 * 1024) {
                    // No reply holds this many bytes, so only its end or a cancel wakes us. The
                    // body stays unread in the buffer, whose minimum of 256 KiB has room for the
                    // 64 KiB allowed here. An error in this body does not stop the redirect.
                    co_await ReplyReady(reply.get(), std::numeric_limits<qint64>::max(), req.cancel);
                    check_cancel(req.cancel, reply.get());
                }
                current = target;
                // Each hop has its own allowance of resends, while hops counts across the whole
                // request.
                resends = 0;
                continue; // the reply goes, aborted if its body is still on the way
            }
        }
        if (status < 200 || status > 299)
            throw_status_error(reply.get(), status);

        Head head;
        head.status = status;
        // The address that finally answered, after redirects.
        head.url = current;
        if (reply->hasRawHeader("Content-Length"))
            head.content_length = reply->rawHeader("Content-Length");
        // Called once, before the first piece, and only for a 2xx status.
        if (on_head)
            on_head(head);

        for (;;) {
            // The read buffer holds at least two pieces, so a whole piece can gather; with a
            // smaller buffer this wait could last until the timeout.
            co_await ReplyReady(reply.get(), piece_size, req.cancel);
            check_cancel(req.cancel, reply.get());
            // Only whole pieces while the body runs; the remainder once it has ended.
            while (reply->bytesAvailable() >= piece_size) {
                // on_piece may be slow, so the flag is looked at before each piece and not only
                // after a wait.
                check_cancel(req.cancel, reply.get());
                on_piece(reply->read(piece_size));
            }
            // Tested after the whole pieces are drained, since the last data and the end can come
            // together. With pieces of 64 KiB, a body of 150 KiB arrives as 64, 64 and 22.
            if (reply->isFinished()) {
                // A body that broke off throws before its remainder is handed over.
                if (reply->error() != QNetworkReply::NoError)
                    throw_transfer_error(failure_of(reply.get(), current), req.timeout, true);
                // Runs zero times for an empty body or an exact multiple of the piece size.
                while (reply->bytesAvailable() > 0) {
                    check_cancel(req.cancel, reply.get());
                    on_piece(reply->read(piece_size));
                }
                co_return;
            }
        }
    }
}

QCoro::Task<Response> get_async(QNetworkAccessManager &manager, Request req, qint64 max_body) {
    Response response;
    // Copied before req is moved away; the lambdas refer to it and to response, both kept alive in
    // this coroutine's frame.
    const QUrl url = req.url;
    co_await stream_async(
        manager, std::move(req), 64 * 1024,
        [&response](const Head &head) {
            response.status = head.status;
            response.url = head.url;
        },
        [&response, max_body, &url](const QByteArray &piece) {
            // Checked before appending, so the body never exceeds max_body; exactly max_body bytes
            // still pass. The throw unwinds stream_async, which aborts the reply.
            if (response.body.size() + piece.size() > max_body)
                throw HttpBodyError(QStringLiteral("The answer from %1 is too large").arg(host_of(url)));
            response.body += piece;
        });
    co_return response;
}

// Blocks the caller but not its thread's events: timers and slots of this thread may run before it
// returns.
void run_blocking(QCoro::Task<void> task) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    // Exceptions are caught here and kept, to be thrown again on the caller's stack once the loop
    // has ended.
    auto wrapper = [](QCoro::Task<void> t, bool &done_flag, std::exception_ptr &err,
                      QEventLoop &event_loop) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            err = std::current_exception();
        }
        done_flag = true;
        event_loop.quit();
    };
    auto running = wrapper(std::move(task), done, error, loop);
    // The task may finish before the loop starts, when quit() would have no effect, so done is
    // tested first. The loop is entered again if something else made it quit.
    while (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
}

Response get(const Request &req, qint64 max_body) {
    return run_blocking(get_async(thread_manager(), req, max_body));
}

void stream(const Request &req, qint64 piece_size, std::function<void(const Head &)> on_head,
            std::function<void(const QByteArray &)> on_piece) {
    run_blocking(stream_async(thread_manager(), req, piece_size, std::move(on_head), std::move(on_piece)));
}

bool is_secure_or_loopback(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    if (scheme != QLatin1String("http"))
        return false;
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    // setAddress accepts only literal addresses. Names are not looked up, so apart from localhost
    // a host name fails here.
    return address.setAddress(host) && address.isLoopback();
}

// The address in the message loses its user info and query, which may hold credentials.
void require_secure(const QUrl &url, const QString &what) {
    if (!is_secure_or_loopback(url))
        throw InsecureUrlError(
            QStringLiteral("Refusing to download %1 over an insecure connection (%2); only https is allowed")
                .arg(what, url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)));
}

// The port appears only when the address spells it out: "host:8443", otherwise "host".
QString host_of(const QUrl &url) {
    const int port = url.port(-1);
    return port < 0 ? url.host() : QStringLiteral("%1:%2").arg(url.host()).arg(port);
}

} // namespace thornmere::http
