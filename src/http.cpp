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
        if (!reply_->isFinished())
            reply_->abort();
        reply_->deleteLater();
    }
    QNetworkReply *get() const { return reply_.data(); }
    QNetworkReply *operator->() const { return reply_.data(); }

private:
    QPointer<QNetworkReply> reply_;
};

// Suspends until the reply holds `need` bytes, has finished, or the cancel flag is set. The coroutine is
// resumed from the event loop, never from inside one of the reply's own signals.
class ReplyReady {
public:
    ReplyReady(QNetworkReply *reply, qint64 need, const CancelFlag &cancel)
        : reply_(reply), need_(need), cancel_(cancel) {}

    bool await_ready() const { return ready(); }

    void await_suspend(std::coroutine_handle<> handle) {
        handle_ = handle;
        context_ = std::make_unique<QObject>();
        auto check = [this] {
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
        if (cancel_) {
            auto *poll = new QTimer(context_.get());
            QObject::connect(poll, &QTimer::timeout, context_.get(), check);
            poll->start(100);
        }
    }

    void await_resume() const {}

private:
    bool ready() const {
        return reply_->isFinished() || reply_->bytesAvailable() >= need_ || (cancel_ && cancel_->load());
    }

    QNetworkReply *reply_;
    qint64 need_;
    CancelFlag cancel_;
    std::coroutine_handle<> handle_;
    std::unique_ptr<QObject> context_;
    bool resumed_ = false;
};

QString seconds_text(std::chrono::milliseconds timeout) {
    const double s = double(timeout.count()) / 1000.0;
    return QString::number(s, 'g', 3);
}

// The one place that turns Qt's network errors into words a player can act on.
[[noreturn]] void throw_transfer_error(QNetworkReply *reply, const Request &req, bool body_started) {
    const QString host = host_of(reply->url().isEmpty() ? req.url : reply->url());
    const QString qt = reply->errorString();
    switch (reply->error()) {
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TimeoutError:
        throw HttpTimeoutError(body_started
                                   ? QStringLiteral("The download from %1 stalled for %2 s and was stopped")
                                         .arg(host, seconds_text(req.timeout))
                                   : QStringLiteral("No answer from %1 within %2 s").arg(host, seconds_text(req.timeout)));
    case QNetworkReply::ConnectionRefusedError:
        throw HttpTransportError(QStringLiteral("%1 refused the connection").arg(host));
    case QNetworkReply::HostNotFoundError:
        throw HttpTransportError(QStringLiteral("Cannot find the server %1 (no network, or a wrong address)").arg(host));
    case QNetworkReply::RemoteHostClosedError:
        throw HttpTransportError(body_started
                                     ? QStringLiteral("%1 closed the connection before the download was complete").arg(host)
                                     : QStringLiteral("%1 closed the connection without answering").arg(host));
    case QNetworkReply::SslHandshakeFailedError:
        throw HttpTlsError(QStringLiteral("Secure connection to %1 failed: %2").arg(host, qt));
    case QNetworkReply::TooManyRedirectsError:
        throw HttpRedirectError(QStringLiteral("%1 redirected too many times").arg(host));
    case QNetworkReply::InsecureRedirectError:
        // The reply already carries the http target; the host to blame is the one that was asked.
        throw HttpRedirectError(
            QStringLiteral("%1 redirected to an insecure http address; not followed").arg(host_of(req.url)));
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
        throw HttpTransportError(QStringLiteral("Network failure while talking to %1: %2").arg(host, qt));
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::UnknownContentError:
        throw HttpBodyError(QStringLiteral("Damaged answer from %1: %2").arg(host, qt));
    default:
        throw HttpTransportError(QStringLiteral("Request to %1 failed: %2").arg(host, qt));
    }
}

[[noreturn]] void throw_status_error(QNetworkReply *reply, int status) {
    const QString host = host_of(reply->url());
    QString reason = QString::fromLatin1(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
    QString text = QStringLiteral("HTTP %1").arg(status);
    if (!reason.trimmed().isEmpty())
        text += QLatin1Char(' ') + reason.trimmed();
    if (status >= 300 && status < 400)
        text += QStringLiteral(" (a redirect, not followed here)");
    throw HttpStatusError(status, QStringLiteral("%1 from %2").arg(text, host));
}

void check_cancel(const CancelFlag &cancel, QNetworkReply *reply) {
    if (cancel && cancel->load()) {
        reply->abort();
        throw Cancelled(QStringLiteral("cancelled"));
    }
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
QThreadStorage<QNetworkAccessManager *> &manager_storage() {
    static QThreadStorage<QNetworkAccessManager *> managers;
    return managers;
}
} // namespace

QNetworkAccessManager &thread_manager() {
    auto &managers = manager_storage();
    if (!managers.hasLocalData() || !managers.localData()) {
        managers.setLocalData(new QNetworkAccessManager());
        // Left to thread storage, the main thread's manager would die after the application object, when
        // its TLS connections can no longer close cleanly.
        const QCoreApplication *app = QCoreApplication::instance();
        if (app && QThread::currentThread() == app->thread())
            qAddPostRoutine([] { manager_storage().setLocalData(nullptr); });
    }
    return *managers.localData();
}

QCoro::Task<void> stream_async(QNetworkAccessManager &manager, Request req, qint64 piece_size,
                               std::function<void(const Head &)> on_head,
                               std::function<void(const QByteArray &)> on_piece) {
    if (!req.url.isValid() || req.url.scheme().isEmpty() || req.url.host().isEmpty())
        throw HttpTransportError(QStringLiteral("Not a usable web address: %1").arg(req.url.toString()));
    piece_size = std::max<qint64>(piece_size, 1);

    QNetworkRequest qreq(req.url);
    for (const auto &[name, value] : req.headers)
        qreq.setRawHeader(name, value);
    qreq.setTransferTimeout(int(std::clamp<qint64>(req.timeout.count(), 1, INT_MAX)));
    qreq.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                      req.follow_redirects ? QNetworkRequest::NoLessSafeRedirectPolicy
                                           : QNetworkRequest::ManualRedirectPolicy);
    qreq.setMaximumRedirectsAllowed(20);

    ReplyPtr reply(manager.get(qreq));
    // Bounds what Qt buffers ahead of us, so memory stays flat whatever the size of the body.
    reply->setReadBufferSize(std::max<qint64>(2 * piece_size, 256 * 1024));

    bool head_seen = false;
    for (;;) {
        co_await ReplyReady(reply.get(), piece_size, req.cancel);
        check_cancel(req.cancel, reply.get());

        if (!head_seen && (reply->bytesAvailable() > 0 || reply->isFinished())) {
            const QVariant status_attr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // A redirect that failed (a loop, or to http) leaves the redirect's own status behind; the
            // failure is what the player must see, not "HTTP 302".
            const bool transport_failed = reply->isFinished() && reply->error() != QNetworkReply::NoError
                                          && reply->error() < QNetworkReply::ProxyConnectionRefusedError;
            if (!status_attr.isValid() || transport_failed)
                throw_transfer_error(reply.get(), req, status_attr.isValid());
            const int status = status_attr.toInt();
            if (status < 200 || status > 299)
                throw_status_error(reply.get(), status);
            Head head;
            head.status = status;
            head.url = reply->url();
            if (reply->hasRawHeader("Content-Length"))
                head.content_length = reply->rawHeader("Content-Length");
            head_seen = true;
            if (on_head)
                on_head(head);
        }
        // Only whole pieces while the body runs; the remainder once it has ended.
        while (head_seen && reply->bytesAvailable() >= piece_size) {
            check_cancel(req.cancel, reply.get());
            on_piece(reply->read(piece_size));
        }
        if (reply->isFinished()) {
            if (reply->error() != QNetworkReply::NoError)
                throw_transfer_error(reply.get(), req, true);
            while (reply->bytesAvailable() > 0) {
                check_cancel(req.cancel, reply.get());
                on_piece(reply->read(piece_size));
            }
            break;
        }
    }
}

QCoro::Task<Response> get_async(QNetworkAccessManager &manager, Request req, qint64 max_body) {
    Response response;
    const QUrl url = req.url;
    co_await stream_async(
        manager, std::move(req), 64 * 1024,
        [&response](const Head &head) {
            response.status = head.status;
            response.url = head.url;
        },
        [&response, max_body, &url](const QByteArray &piece) {
            if (response.body.size() + piece.size() > max_body)
                throw HttpBodyError(QStringLiteral("The answer from %1 is too large").arg(host_of(url)));
            response.body += piece;
        });
    co_return response;
}

void run_blocking(QCoro::Task<void> task) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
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
    return address.setAddress(host) && address.isLoopback();
}

void require_secure(const QUrl &url, const QString &what) {
    if (!is_secure_or_loopback(url))
        throw InsecureUrlError(
            QStringLiteral("Refusing to download %1 over an insecure connection (%2); only https is allowed")
                .arg(what, url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery)));
}

QString host_of(const QUrl &url) {
    const int port = url.port(-1);
    return port < 0 ? url.host() : QStringLiteral("%1:%2").arg(url.host()).arg(port);
}

} // namespace thornmere::http
