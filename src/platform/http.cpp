#include "platform/http.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QThread>
#include <QThreadStorage>
#include <QTimer>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace thornmere::http {

namespace {

// Runs `on_cancel` on `context`'s thread as soon as the flag is set. Gone with the watch: a wake that raced
// with the end is either already posted (and dropped with the context) or never happens.
class CancelWatch {
public:
    CancelWatch(const CancelFlag &flag, QObject *context, std::function<void()> on_cancel) : flag_(flag) {
        if (!flag_)
            return;
        target_ = std::make_shared<Target>();
        target_->context = context;
        target_->on_cancel = std::move(on_cancel);
        ticket_ = flag_->watch([target = target_] {
            std::lock_guard lock(target->mutex);
            if (target->context)
                QMetaObject::invokeMethod(target->context, target->on_cancel, Qt::QueuedConnection);
        });
    }
    ~CancelWatch() {
        if (!flag_)
            return;
        flag_->unwatch(ticket_);
        std::lock_guard lock(target_->mutex);
        target_->context = nullptr;
    }
    CancelWatch(const CancelWatch &) = delete;
    CancelWatch &operator=(const CancelWatch &) = delete;

private:
    struct Target {
        std::mutex mutex;
        QObject *context = nullptr;
        std::function<void()> on_cancel;
    };
    CancelFlag flag_;
    std::shared_ptr<Target> target_;
    std::uint64_t ticket_ = 0;
};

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

// Suspends until the reply holds `need` bytes, has its status line and headers (when `head` is set), has
// finished, or the cancel flag is set. The coroutine is resumed from the event loop, never from inside one of
// the reply's own signals.
class ReplyReady {
public:
    ReplyReady(QNetworkReply *reply, qint64 need, const CancelFlag &cancel, bool head = false)
        : reply_(reply), need_(need), cancel_(cancel), head_(head) {}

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
        if (head_)
            QObject::connect(reply_, &QNetworkReply::metaDataChanged, context_.get(), check);
        watch_ = std::make_unique<CancelWatch>(cancel_, context_.get(), check);
        // Set before the watch began: nothing would tell.
        if (cancel_ && cancel_->load())
            check();
    }

    void await_resume() const {}

private:
    bool ready() const {
        if (reply_->isFinished() || (cancel_ && cancel_->load()))
            return true;
        if (head_)
            return reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        return reply_->bytesAvailable() >= need_;
    }

    QNetworkReply *reply_;
    qint64 need_;
    CancelFlag cancel_;
    bool head_;
    std::coroutine_handle<> handle_;
    std::unique_ptr<QObject> context_;
    std::unique_ptr<CancelWatch> watch_; // ends before the context it posts to
    bool resumed_ = false;
};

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

Failure failure_of(QNetworkReply *reply, const QUrl &asked) {
    return {reply->error(), host_of(reply->url().isEmpty() ? asked : reply->url()), reply->errorString()};
}

// The one place that turns network errors into words a player can act on.
[[noreturn]] void throw_transfer_error(const Failure &f, std::chrono::milliseconds timeout, bool body_started) {
    const QString &host = f.host;
    switch (f.code) {
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TimeoutError:
        throw HttpTimeoutError(body_started
                                   ? QStringLiteral("The download from %1 stalled for %2 s and was stopped")
                                         .arg(host, seconds_text(timeout))
                                   : QStringLiteral("No answer from %1 within %2 s").arg(host, seconds_text(timeout)));
    case QNetworkReply::ConnectionRefusedError:
        throw HttpTransportError(QStringLiteral("%1 refused the connection").arg(host));
    case QNetworkReply::HostNotFoundError:
        throw HttpTransportError(
            QStringLiteral("Cannot find the server %1 (no network, or a wrong address)").arg(host));
    case QNetworkReply::RemoteHostClosedError:
        throw HttpTransportError(
            body_started ? QStringLiteral("%1 closed the connection before the download was complete").arg(host)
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

constexpr int kMaxRedirects = 20;
// A request that Qt put on a connection the server had already closed fails before it was ever sent; it is
// sent again, since the server never saw it. Bounded, in case a server closes every connection at once.
constexpr int kMaxUnsentResends = 3;

// Inflates a gzip or deflate body as it arrives. Output goes out in slices of at most kSlice bytes, so a small
// input that inflates to gigabytes never sits in memory whole.
class Inflater {
public:
    static constexpr qsizetype kSlice = 64 * 1024;
    using Sink = std::function<void(const char *, qsizetype)>;

    explicit Inflater(bool gzip) : gzip_(gzip) {}
    ~Inflater() {
        if (started_)
            inflateEnd(&zs_);
    }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    // Empty on success, else why the data cannot be inflated.
    QString feed(QByteArray input, const Sink &sink) {
        if (!started_) {
            // "deflate" is meant to carry a zlib header; some servers send the bare stream.
            head_ += input;
            if (!gzip_ && head_.size() < 2)
                return {};
            input = std::exchange(head_, {});
            int bits = 15 + 16;
            if (!gzip_) {
                const auto b0 = uchar(input[0]), b1 = uchar(input[1]);
                bits = ((b0 & 0x0f) == 8 && ((b0 << 8) | b1) % 31 == 0) ? 15 : -15;
            }
            if (inflateInit2(&zs_, bits) != Z_OK)
                return QStringLiteral("cannot start the decompressor");
            started_ = true;
        }
        zs_.next_in = reinterpret_cast<Bytef *>(input.data());
        zs_.avail_in = uInt(input.size());
        // Until the input is used up and zlib holds back no more output.
        for (;;) {
            if (ended_ && zs_.avail_in > 0) {
                // Another gzip member may follow; anything else after the end is damage.
                if (!gzip_ || inflateReset(&zs_) != Z_OK)
                    return QStringLiteral("data after the end of the compressed body");
                ended_ = false;
            }
            if (ended_)
                return {};
            const uLong in_before = zs_.total_in, out_before = zs_.total_out;
            zs_.next_out = reinterpret_cast<Bytef *>(out_.data());
            zs_.avail_out = uInt(out_.size());
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            const qsizetype produced = out_.size() - qsizetype(zs_.avail_out);
            if (rc == Z_STREAM_END)
                ended_ = true;
            else if (rc != Z_OK && rc != Z_BUF_ERROR)
                return zs_.msg ? QString::fromLatin1(zs_.msg) : QStringLiteral("zlib error %1").arg(rc);
            if (produced > 0)
                sink(out_.constData(), produced);
            if (zs_.total_in == in_before && zs_.total_out == out_before)
                return {}; // needs more input
        }
    }

    bool ended() const { return ended_; }

private:
    bool gzip_;
    bool started_ = false;
    bool ended_ = false;
    QByteArray head_;
    QByteArray out_ = QByteArray(kSlice, Qt::Uninitialized);
    z_stream zs_{};
};

// A Content-Length that is not one whole number would leave the end of the body to guesswork: absent then. A
// list of one value repeated (a header sent twice) is that value.
std::optional<qint64> parse_content_length(const QByteArray &raw) {
    std::optional<qint64> length;
    for (const QByteArray &part : raw.split(',')) {
        const QByteArray digits = part.trimmed();
        bool ok = !digits.isEmpty() && digits.size() <= 18 &&
                  std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        const qint64 value = ok ? digits.toLongLong(&ok) : -1;
        if (!ok || (length && *length != value))
            return std::nullopt;
        length = value;
    }
    return length;
}

QNetworkRequest network_request(const QUrl &url, const Request &req) {
    QNetworkRequest qreq(url);
    for (const auto &[name, value] : req.headers)
        qreq.setRawHeader(name, value);
    // Our own Accept-Encoding turns Qt's decoding off: Qt does not tell when a compressed stream ends early.
    if (!qreq.hasRawHeader("Accept-Encoding"))
        qreq.setRawHeader("Accept-Encoding", "gzip, deflate");
    qreq.setTransferTimeout(int(std::clamp<qint64>(req.timeout.count(), 1, INT_MAX)));
    // Redirects are followed here, one request per hop: Qt's own following sometimes sends a request twice.
    qreq.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return qreq;
}

} // namespace

QByteArray Head::header(const QByteArray &name) const {
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

std::optional<qint64> content_length(const Head &head) {
    return head.content_length ? parse_content_length(*head.content_length) : std::nullopt;
}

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

namespace {

// What one attempt left behind for the decision to try again.
struct Attempt {
    bool retryable = false;                               // the failure is one that another try may mend
    std::optional<std::chrono::milliseconds> retry_after; // the server's own word on when
    bool head_given = false;                              // on_head was called: the caller has started
};

bool retryable_code(QNetworkReply::NetworkError code) {
    switch (code) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::OperationCanceledError: // our cancel is raised before; this is the time-out
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        return false;
    }
}

// Retry-After as delta-seconds or an HTTP date; absent when it is neither.
std::optional<std::chrono::milliseconds> parse_retry_after(const QByteArray &raw) {
    const QByteArray value = raw.trimmed();
    if (value.isEmpty())
        return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        bool ok = false;
        const qint64 seconds = value.size() <= 9 ? value.toLongLong(&ok) : 0;
        return ok ? std::optional(std::chrono::milliseconds(seconds * 1000))
                  : std::optional(std::chrono::milliseconds::max());
    }
    // An HTTP date is an RFC 2822 one whose zone is written "GMT".
    QString text = QString::fromLatin1(value);
    if (text.endsWith(QLatin1String(" GMT")))
        text = text.chopped(4) + QLatin1String(" +0000");
    const QDateTime when = QDateTime::fromString(text, Qt::RFC2822Date);
    if (!when.isValid())
        return std::nullopt;
    return std::chrono::milliseconds(std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(when)));
}

// Suspends for `wait`, or until the cancel flag is set.
class Pause {
public:
    Pause(std::chrono::milliseconds wait, const CancelFlag &cancel) : wait_(wait), cancel_(cancel) {}

    bool await_ready() const { return wait_.count() <= 0 || (cancel_ && cancel_->load()); }

    void await_suspend(std::coroutine_handle<> handle) {
        handle_ = handle;
        context_ = std::make_unique<QObject>();
        auto wake = [this] {
            if (resumed_)
                return;
            resumed_ = true;
            QMetaObject::invokeMethod(
                context_.get(), [h = handle_] { h.resume(); }, Qt::QueuedConnection);
        };
        auto *timer = new QTimer(context_.get());
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, context_.get(), wake);
        timer->start(int(std::clamp<qint64>(wait_.count(), 0, INT_MAX)));
        watch_ = std::make_unique<CancelWatch>(cancel_, context_.get(), wake);
        if (cancel_ && cancel_->load())
            wake();
    }

    void await_resume() const {}

private:
    std::chrono::milliseconds wait_;
    CancelFlag cancel_;
    std::coroutine_handle<> handle_;
    std::unique_ptr<QObject> context_;
    std::unique_ptr<CancelWatch> watch_;
    bool resumed_ = false;
};

// A piece being filled: `size` bytes of its buffer hold data.
class Piece {
public:
    explicit Piece(qint64 capacity) : capacity_(qsizetype(capacity)) {}
    qsizetype room() const { return capacity_ - size_; }
    bool full() const { return size_ == capacity_; }
    bool empty() const { return size_ == 0; }
    char *end() {
        if (buffer_.isEmpty())
            buffer_ = QByteArray(capacity_, Qt::Uninitialized);
        return buffer_.data() + size_;
    }
    void grow(qint64 n) { size_ += qsizetype(n); }
    // The data as the caller gets it; shared with this piece until reuse().
    const QByteArray &take() {
        buffer_.truncate(size_);
        return buffer_;
    }
    // Ready for the next piece, in the same memory unless the caller kept the last one.
    void reuse() {
        if (buffer_.isDetached() && buffer_.capacity() >= capacity_)
            buffer_.resize(capacity_);
        else
            buffer_ = QByteArray();
        size_ = 0;
    }

private:
    qsizetype capacity_;
    qsizetype size_ = 0;
    QByteArray buffer_;
};

std::atomic<double> retry_time_scale{1.0};
// What Qt may buffer ahead of us; 0 is kReadBuffer.
std::atomic<qint64> read_buffer_size{0};
// Measured over https on loopback (Qt 6.4, OpenSSL 3.0): 128 KiB kept pace with curl at about 1.2 x its CPU; 64 KiB,
// and 256 KiB or more, cost 1.7 to 2.4 x curl's CPU and fell well behind it.
constexpr qint64 kReadBuffer = 128 * 1024;

constexpr std::chrono::milliseconds kFirstBackoff{1000};
constexpr std::chrono::milliseconds kLongestRetryAfter{30000};

using HeadFn = std::function<void(const Head &)>;
using PieceFn = std::function<void(const QByteArray &)>;

// One try as it goes from hop to hop: what was asked, where it has got to, and what it leaves for the retry.
struct Try {
    const Request &req;
    Attempt &attempt;
    QUrl url;        // the current hop's
    int hops = 0;    // redirects followed
    int resends = 0; // this hop's requests sent again because they never went out

    [[noreturn]] void fail(QNetworkReply *reply, bool body_started) const {
        const Failure f = failure_of(reply, url);
        attempt.retryable = retryable_code(f.code);
        throw_transfer_error(f, req.timeout, body_started);
    }
};

// The hop's request on its way, its reply owned from the moment it exists.
struct Sent {
    Sent(QNetworkAccessManager &manager, const QNetworkRequest &qreq, bool head, qint64 read_buffer)
        : reply(head ? manager.head(qreq) : manager.get(qreq)) {
        // Bounds what Qt buffers ahead of us, so memory stays flat whatever the size of the body.
        reply->setReadBufferSize(read_buffer);
        QObject::connect(reply.get(), &QNetworkReply::requestSent, reply.get(),
                         [went_out = went_out] { *went_out = true; });
    }
    ReplyPtr reply;
    // Whether Qt has written the request to a connection.
    std::shared_ptr<bool> went_out = std::make_shared<bool>(false);
};

// Until the reply has finished, or the cancel flag is set.
QCoro::Task<void> finished(QNetworkReply *reply, const CancelFlag &cancel) {
    co_await ReplyReady(reply, std::numeric_limits<qint64>::max(), cancel);
    check_cancel(cancel, reply);
}

// Waits for the status line and headers; the transfer time-out stops a stall, the flag a cancel. Absent when the
// request is to be sent again: Qt put it on a connection the server had already closed, so it never went out.
QCoro::Task<std::optional<int>> status_of(const Sent &sent, Try &t) {
    QNetworkReply *reply = sent.reply.get();
    co_await ReplyReady(reply, 0, t.req.cancel, true);
    check_cancel(t.req.cancel, reply);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid())
        co_return status.toInt();
    if (reply->error() == QNetworkReply::RemoteHostClosedError && !*sent.went_out && t.resends < kMaxUnsentResends) {
        ++t.resends;
        co_return std::nullopt;
    }
    t.fail(reply, false);
}

// True when the answer is a redirect the request follows, and t has moved on to its target. Anything but the
// web stays the redirect status it was.
QCoro::Task<bool> follow_redirect(QNetworkReply *reply, int status, Try &t) {
    if (!t.req.follow_redirects || !is_redirect(status) || !reply->hasRawHeader("Location"))
        co_return false;
    const QUrl target = t.url.resolved(QUrl::fromEncoded(reply->rawHeader("Location").trimmed()));
    if (!target.isValid() || !is_web_scheme(target) || target.host().isEmpty())
        co_return false;
    const QString from = host_of(t.url);
    if (t.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
        target.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0)
        throw_transfer_error({QNetworkReply::InsecureRedirectError, from, {}}, t.req.timeout, false);
    if (++t.hops > kMaxRedirects)
        throw_transfer_error({QNetworkReply::TooManyRedirectsError, from, {}}, t.req.timeout, false);
    // A short body is read to its end, so the connection can carry the next hop.
    const std::optional<qint64> length = parse_content_length(reply->rawHeader("Content-Length"));
    if (!reply->isFinished() && length && *length <= 64 * 1024)
        co_await finished(reply, t.req.cancel);
    t.url = target;
    t.resends = 0;
    co_return true;
}

// An answer outside 2xx fails. Another try may mend a 5xx or a 429, after the wait the server asks for.
void refuse_unsuccessful(QNetworkReply *reply, int status, Attempt &attempt) {
    if (status >= 200 && status <= 299)
        return;
    attempt.retryable = status >= 500 || status == 429;
    if (reply->hasRawHeader("Retry-After"))
        attempt.retry_after = parse_retry_after(reply->rawHeader("Retry-After"));
    throw_status_error(reply, status);
}

[[noreturn]] void throw_damaged_body(const QString &host, const QString &reason) {
    throw_transfer_error({QNetworkReply::ProtocolFailure, host, reason}, {}, true);
}

// How the end of the body is known: the length it is sent with, and its decompressor when it is compressed.
struct Framing {
    std::optional<qint64> length; // as sent
    std::unique_ptr<Inflater> inflater;
};

// Fails, before the caller starts, on a length that is not one whole number and an encoding not asked for.
Framing framing_of(QNetworkReply *reply, int status, const QString &host) {
    Framing framing;
    if (reply->hasRawHeader("Content-Length")) {
        const QByteArray raw = reply->rawHeader("Content-Length");
        framing.length = parse_content_length(raw);
        if (!framing.length)
            throw HttpBodyError(
                QStringLiteral("%1 sent an invalid Content-Length (%2)").arg(host, QString::fromLatin1(raw.left(40))));
    }
    if (status == 204)
        framing.length.reset(); // never a body, whatever the header says
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate")
        framing.inflater = std::make_unique<Inflater>(encoding != "deflate");
    else if (!encoding.isEmpty() && encoding != "identity")
        throw_damaged_body(
            host,
            QStringLiteral("it is encoded as %1, which was not asked for").arg(QString::fromLatin1(encoding.left(40))));
    return framing;
}

// Qt never reads the rest of a body that ends with the connection once its read buffer was full when the
// server closed: the transfer would stall. Such a body is not held back.
// Past the caller's own limit (and what inflating can shrink a body by) nothing more needs to be held:
// a body that fills that buffer is refused whether it ends or not. Unbounded, a server that never ends
// keeps Qt's network thread reading as fast as it sends and floods this thread with the data.
void let_unframed_body_end(QNetworkReply *reply, int status, const Framing &framing, qint64 refused_past) {
    if (framing.length || reply->hasRawHeader("Transfer-Encoding") || status == 204)
        return;
    reply->setReadBufferSize(refused_past > 0 ? refused_past + refused_past / 1024 + kReadBuffer : 0);
}

Head head_of(QNetworkReply *reply, int status, const QUrl &url, const Framing &framing) {
    Head head;
    head.status = status;
    head.url = url;
    for (const auto &[name, value] : reply->rawHeaderPairs())
        head.headers.emplace_back(name, value);
    if (framing.inflater)
        head.encoded_length = framing.length;
    else if (framing.length)
        head.content_length = QByteArray::number(*framing.length);
    return head;
}

// Takes the body into whole pieces, inflated when it is compressed, and hands over the last one only once the
// body is known to be complete. Decoded bytes are gathered in one buffer that is filled again once the caller
// has let go of its piece: no allocation per piece.
class Body {
public:
    Body(const Try &t, QNetworkReply *reply, Framing framing, qint64 piece_size, const PieceFn &on_piece)
        : t_(t), reply_(reply), framing_(std::move(framing)), piece_(piece_size), on_piece_(on_piece),
          host_(host_of(t.url)) {}
    Body(const Body &) = delete;
    Body &operator=(const Body &) = delete;

    // Wakes each time Qt holds `wake_at` bytes.
    QCoro::Task<void> read(qint64 wake_at) {
        for (;;) {
            co_await ReplyReady(reply_, wake_at, t_.req.cancel);
            check_cancel(t_.req.cancel, reply_);
            if (reply_->isFinished())
                break;
            take_in(); // only whole pieces while the body runs; the remainder once it has ended and was checked
        }
        if (reply_->error() != QNetworkReply::NoError)
            fail_keeping_what_arrived();
        finish();
    }

private:
    // Everything Qt holds, inflated or as it is, into the pieces.
    void take_in() {
        if (!framing_.inflater) {
            // Straight from Qt's buffer into the piece: one copy.
            while (reply_->bytesAvailable() > 0) {
                const qint64 n = reply_->read(piece_.end(), piece_.room());
                if (n <= 0)
                    break;
                count(n);
                piece_.grow(n);
                if (piece_.full())
                    hand_over();
            }
            return;
        }
        QByteArray raw = reply_->readAll();
        if (raw.isEmpty())
            return;
        count(raw.size());
        if (const QString why = framing_.inflater->feed(std::move(raw), gather_); !why.isEmpty())
            throw_damaged_body(host_, why);
    }

    void gather(const char *data, qsizetype size) {
        while (size > 0) {
            const qsizetype take = std::min<qsizetype>(size, piece_.room());
            std::memcpy(piece_.end(), data, size_t(take));
            piece_.grow(take);
            data += take;
            size -= take;
            if (piece_.full())
                hand_over();
        }
    }

    void count(qint64 n) {
        received_ += n;
        if (t_.req.on_received)
            t_.req.on_received(received_);
    }

    void hand_over() {
        check_cancel(t_.req.cancel, reply_);
        on_piece_(piece_.take());
        piece_.reuse();
    }

    // What did arrive still goes to the caller (a part file keeps it) before the failure.
    [[noreturn]] void fail_keeping_what_arrived() {
        if (!framing_.inflater) {
            if (reply_->isOpen())
                take_in();
            if (!piece_.empty())
                on_piece_(piece_.take());
        }
        t_.fail(reply_, true);
    }

    // Its length reached and a compressed stream at its end, the body's last piece goes to the caller.
    void finish() {
        const qint64 total = received_ + reply_->bytesAvailable();
        if (framing_.length && total != *framing_.length)
            throw HttpBodyError(QStringLiteral("The answer from %1 ended early (%2 of %3 bytes)")
                                    .arg(host_)
                                    .arg(total)
                                    .arg(*framing_.length));
        take_in();
        if (framing_.inflater && !framing_.inflater->ended() && total > 0)
            throw HttpBodyError(
                QStringLiteral("The answer from %1 ended early: its compressed data is cut off").arg(host_));
        if (!piece_.empty()) {
            check_cancel(t_.req.cancel, reply_);
            on_piece_(piece_.take());
        }
    }

    const Try &t_;
    QNetworkReply *reply_;
    Framing framing_;
    Piece piece_;
    const PieceFn &on_piece_;
    const QString host_;
    const Inflater::Sink gather_ = [this](const char *data, qsizetype size) { gather(data, size); };
    qint64 received_ = 0;
};

// One try: the request, its redirects, and the body.
QCoro::Task<void> exchange(QNetworkAccessManager &manager, const Request &req, qint64 piece_size, const HeadFn &on_head,
                           const PieceFn &on_piece, Attempt &attempt) {
    Try t{req, attempt, req.url};
    const qint64 read_buffer = read_buffer_size.load() > 0 ? read_buffer_size.load() : kReadBuffer;
    for (;;) {
        check_cancel(req.cancel, nullptr);
        const Sent sent(manager, network_request(t.url, req), req.head, read_buffer);
        QNetworkReply *reply = sent.reply.get();
        const std::optional<int> status = co_await status_of(sent, t);
        if (!status)
            continue; // the same request again
        if (co_await follow_redirect(reply, *status, t))
            continue; // the reply goes, aborted if its body is still on the way
        refuse_unsuccessful(reply, *status, attempt);

        Framing framing = framing_of(reply, *status, host_of(t.url));
        let_unframed_body_end(reply, *status, framing, req.refused_past);
        attempt.head_given = true;
        if (on_head)
            on_head(head_of(reply, *status, t.url, framing));
        if (req.head) {
            co_await finished(reply, req.cancel);
            co_return;
        }
        Body body(t, reply, std::move(framing), piece_size, on_piece);
        co_await body.read(std::min(piece_size, std::max<qint64>(read_buffer / 2, 1)));
        co_return;
    }
}

} // namespace

namespace detail {
void set_retry_time_scale(double scale) { retry_time_scale.store(scale); }
void set_read_buffer_size(qint64 bytes) { read_buffer_size.store(bytes > 0 ? std::max<qint64>(bytes, 1024) : 0); }
} // namespace detail

QCoro::Task<void> stream_async(QNetworkAccessManager &manager, Request req, qint64 piece_size,
                               std::function<void(const Head &)> on_head,
                               std::function<void(const QByteArray &)> on_piece) {
    if (!req.url.isValid() || req.url.scheme().isEmpty() || req.url.host().isEmpty())
        throw HttpTransportError(QStringLiteral("Not a usable web address: %1").arg(req.url.toString()));
    piece_size = std::max<qint64>(piece_size, 1);

    for (int tried = 0;; ++tried) {
        Attempt attempt;
        std::chrono::milliseconds wait{0};
        QString reason;
        try {
            co_await exchange(manager, req, piece_size, on_head, on_piece, attempt);
            co_return;
        } catch (const HttpError &e) {
            // A caller that has started (opened its file, taken pieces) cannot take the body again unless it
            // says so.
            if (!attempt.retryable || tried >= req.retries || (attempt.head_given && !req.restartable))
                throw;
            wait = kFirstBackoff * (1 << std::min(tried, 16));
            if (attempt.retry_after) {
                // A server that asks for longer than we would wait has given its answer.
                if (*attempt.retry_after > kLongestRetryAfter)
                    throw;
                wait = *attempt.retry_after;
            }
            reason = e.message();
        }
        if (req.on_retry)
            req.on_retry(tried + 1, wait, reason);
        co_await Pause(std::chrono::milliseconds(qint64(double(wait.count()) * retry_time_scale.load())), req.cancel);
        check_cancel(req.cancel, nullptr);
        if (req.before_retry)
            req.before_retry(req.headers);
    }
}

QCoro::Task<Response> get_async(QNetworkAccessManager &manager, Request req, qint64 max_body) {
    Response response;
    const QUrl url = req.url;
    const auto too_large = [&url] {
        throw HttpBodyError(QStringLiteral("The answer from %1 is too large").arg(host_of(url)));
    };
    req.restartable = true; // the body is only collected here; a retry starts it afresh
    req.refused_past = max_body;
    co_await stream_async(
        manager, std::move(req), 64 * 1024,
        [&response, max_body, &too_large](const Head &head) {
            response.status = head.status;
            response.url = head.url;
            response.body.clear();
            // Refused before a byte of it is read; a compressed body is held to the cap as it inflates.
            if (content_length(head).value_or(0) > max_body)
                too_large();
        },
        [&response, max_body, &too_large](const QByteArray &piece) {
            if (response.body.size() + piece.size() > max_body)
                too_large();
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

Response get(const Request &req, qint64 max_body) { return run_blocking(get_async(thread_manager(), req, max_body)); }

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
