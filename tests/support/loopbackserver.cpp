#include "loopbackserver.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace thornmere::testing {

Handler in_turn(QList<Reply> replies) {
    // Held through a shared pointer because handler_for() copies the handler for each request; a
    // counter stored by value would start again at 0 in every copy.
    auto next = std::make_shared<std::atomic<qsizetype>>(0);
    return [replies = std::move(replies), next](const SeenRequest &) {
        // The last reply repeats: three replies are picked as 0, 1, 2, 2, 2. An empty list gives
        // index -1, for which value() returns a default Reply.
        return replies.value(std::min<qsizetype>((*next)++, replies.size() - 1));
    };
}

// The first match in order of arrival wins. A missing header gives an empty array, which
// parse_next() relies on when it reads Content-Length as 0.
QByteArray SeenRequest::header(const QByteArray &name) const {
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

Reply Reply::json(const nlohmann::ordered_json &value, int status) {
    Reply r;
    r.status = status;
    r.headers.emplaceBack("Content-Type", "application/json; charset=utf-8");
    r.body = QByteArray::fromStdString(value.dump());
    return r;
}

Reply Reply::text(const QByteArray &body, int status, const QByteArray &content_type) {
    Reply r;
    r.status = status;
    r.headers.emplaceBack("Content-Type", content_type);
    r.body = body;
    return r;
}

Reply Reply::redirect(const QByteArray &location, int status) {
    Reply r;
    r.status = status;
    r.headers.emplaceBack("Location", location);
    return r;
}

// The byte at position i is i % 251, so any slice can be made without the bytes before it. Offset
// 500 starts at 249 and goes on 250, 0, 1. As 251 shares no factor with a power of two, a block
// moved by 64 KB does not look like the one it replaced.
QByteArray pattern_bytes(qint64 offset, qint64 count) {
    QByteArray out(count, Qt::Uninitialized);
    char *p = out.data();
    int v = int(offset % 251);
    for (qint64 i = 0; i < count; ++i) {
        p[i] = char(v);
        if (++v == 251)
            v = 0;
    }
    return out;
}

namespace {

// What deflate gives for `input` with `flush`, appended to `out`.
void deflate_into(z_stream &zs, const QByteArray &input, int flush, QByteArray &out) {
    // Output is drained through this buffer until deflate leaves room in it: a full buffer means
    // more may be waiting. With Z_FINISH the loop also runs until the stream has ended, so the
    // trailer is complete.
    char buffer[64 * 1024];
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData()));
    zs.avail_in = uInt(input.size());
    int rc = Z_OK;
    do {
        zs.next_out = reinterpret_cast<Bytef *>(buffer);
        zs.avail_out = sizeof buffer;
        rc = deflate(&zs, flush);
        out.append(buffer, qsizetype(sizeof buffer - zs.avail_out));
    } while (zs.avail_in > 0 || zs.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
}

} // namespace

// The result unpacks to `data` repeated `times` times, at the cost of compressing it only a few
// times, so a small array can stand for a huge download. Zero or less gives a valid gzip of
// nothing.
QByteArray gzip_bytes(const QByteArray &data, qint64 times) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        qFatal("deflateInit2 failed");
    QByteArray out;
    if (times <= 1) {
        deflate_into(zs, times == 1 ? data : QByteArray(), Z_FINISH, out);
        deflateEnd(&zs);
        return out;
    }
    // After a full flush deflate forgets what came before, so the same input gives the same block again: one
    // block is compressed, written `times` times, and the trailer is made for the whole.
    QByteArray block, again;
    deflate_into(zs, data, Z_FULL_FLUSH, out); // the header and the first block
    deflate_into(zs, data, Z_FULL_FLUSH, block);
    deflate_into(zs, data, Z_FULL_FLUSH, again);
    // `out` cannot be compared, since it also holds the gzip header. Everything below rests on the
    // two later blocks being equal, so a difference ends the program.
    if (again != block)
        qFatal("deflate does not repeat itself after a full flush");
    // The first copy is already in `out`, so `times` - 1 blocks follow: for 1000 copies, 999.
    out.reserve(out.size() + block.size() * qsizetype(times - 1) + 16);
    for (qint64 i = 1; i < times; ++i)
        out += block;
    QByteArray end;
    deflate_into(zs, QByteArray(), Z_FINISH, end);
    deflateEnd(&zs);
    if (end.size() < 8)
        qFatal("deflate gave no trailer");
    // The last 8 bytes are the CRC and length of the three blocks that this stream really saw, not
    // of `times` blocks. They are dropped, and the values for the whole are written instead.
    out += end.left(end.size() - 8);
    const uLong one = crc32(0L, reinterpret_cast<const Bytef *>(data.constData()), uInt(data.size()));
    uLong crc = one;
    // Combining checksums gives the CRC of the joined data without running over the unpacked
    // bytes.
    for (qint64 i = 1; i < times; ++i)
        crc = crc32_combine(crc, one, z_off_t(data.size()));
    // gzip keeps the length modulo 2^32, so the cast is meant to wrap: 1 MiB times 5000 is
    // 5242880000 and is stored as 947912704. Both words go out lowest byte first.
    const quint32 length = quint32(quint64(data.size()) * quint64(times));
    for (const quint32 word : {quint32(crc), length})
        for (int shift = 0; shift < 32; shift += 8)
            out += char((word >> shift) & 0xff);
    return out;
}

namespace {

// Used where the reply names no reason of its own; an unlisted code still gets a word, so the
// status line stays complete.
QByteArray reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 410:
        return "Gone";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

QByteArray gzip_compress(const QByteArray &data) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        qFatal("deflateInit2 failed");
    // deflateBound gives the worst case for this input, so a single deflate call with Z_FINISH
    // must reach the end of the stream; anything else is fatal.
    QByteArray out(qsizetype(deflateBound(&zs, uLong(data.size()))) + 64, Qt::Uninitialized);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = uInt(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    if (rc != Z_STREAM_END)
        qFatal("deflate failed");
    out.resize(qsizetype(zs.total_out));
    deflateEnd(&zs);
    return out;
}

// Corrupts the deflate data between the gzip header (10 bytes) and trailer (8 bytes); the trailer's CRC
// makes the damage detectable even where the garbage happens to decode.
QByteArray damage(QByteArray gz) {
    const qsizetype first = 10, last = gz.size() - 8;
    // With 18 bytes or fewer nothing lies between header and trailer, and the data goes back
    // unchanged.
    if (last <= first)
        return gz;
    // Up to 16 bytes from the middle on are flipped. For 118 bytes the data spans 10 to 109, so
    // bytes 60 to 75 change; XOR with a nonzero value alters each of them.
    const qsizetype mid = first + (last - first) / 2;
    const qsizetype end = std::min(last, mid + 16);
    for (qsizetype i = mid; i < end; ++i)
        gz[i] = char(gz[i] ^ 0xA5);
    return gz;
}

constexpr qint64 kChunk = 64 * 1024;
// pump() stops adding chunks once this much waits in the socket, so a large generated body never
// sits in memory whole. The last chunk may go past it by about kChunk.
constexpr qint64 kMaxPending = 256 * 1024;
// Applies while the blank line that ends the head has not arrived; beyond it the client gets a
// 431.
constexpr qsizetype kMaxHead = 64 * 1024;

} // namespace

// `mutex` guards the routes, the fallback and the log with its size. `tls` is set before the
// thread starts, and `port` holds the requested port until the constructor replaces it with the
// bound one.
struct LoopbackServer::State {
    Tls tls = Tls::None;
    quint16 port = 0;
    mutable std::mutex mutex;
    std::map<QString, Handler> exact;
    std::vector<std::pair<QString, Handler>> prefixes;
    Handler fallback;
    QList<SeenRequest> seen;
    int logged_requests = LoopbackServer::kLoggedRequests;
    std::atomic<int> accepted{0};
    std::atomic<int> open{0};
    // Handlers are called one at a time, as tests expect; only the answering runs side by side.
    std::mutex handler_mutex;
    QThread *thread = nullptr;

    // An exact path wins, then the longest matching prefix, then the fallback: with "/a/" and
    // "/a/b/", the path "/a/b/c" goes to the second. The handler is returned as a copy, so the
    // lock is free again before it runs. An empty one becomes a 404 in parse_next().
    Handler handler_for(const QString &path) {
        std::lock_guard lock(mutex);
        if (auto it = exact.find(path); it != exact.end())
            return it->second;
        const std::pair<QString, Handler> *best = nullptr;
        for (const auto &entry : prefixes)
            if (path.startsWith(entry.first) && (!best || entry.first.size() > best->first.size()))
                best = &entry;
        if (best)
            return best->second;
        return fallback;
    }
};

namespace {

// One client connection, living on its worker's thread. It handles one request at a time, going
// from Reading through Waiting and Sending back to Reading; bytes of a following request stay in
// `in_` until then.
class Connection : public QObject {
public:
    Connection(QTcpSocket *socket, LoopbackServer::State *state, int number, QObject *parent)
        : QObject(parent), socket_(socket), state_(state), number_(number) {
        // The socket was made as a child of the holder; as a child of this object it is deleted
        // together with it.
        socket_->setParent(this);
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        ++state_->open;
        connect(socket_, &QIODevice::readyRead, this, &Connection::on_ready_read);
        connect(socket_, &QIODevice::bytesWritten, this, &Connection::pump);
        // pending() also counts encrypted bytes, so sending has to wake up when those leave, not
        // only when the plain bytes were taken.
        if (auto *ssl = qobject_cast<QSslSocket *>(socket_))
            connect(ssl, &QSslSocket::encryptedBytesWritten, this, &Connection::pump);
        connect(socket_, &QAbstractSocket::disconnected, this, &Connection::gone);
        connect(socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
            if (socket_->state() != QAbstractSocket::ConnectedState)
                gone();
        });
        // Bytes that came in before the signals were connected may not raise readyRead again. The
        // call is queued so that parsing starts after construction.
        if (socket_->bytesAvailable() > 0)
            QMetaObject::invokeMethod(this, &Connection::on_ready_read, Qt::QueuedConnection);
    }

    ~Connection() override { --state_->open; }

private:
    // Waiting lasts until the head is sent, including any delay. In Stalled nothing more is sent
    // or parsed, whether the connection is held open in silence or is closing.
    enum class Phase { Reading, Waiting, Sending, Stalled, Closed };

    // Reached from both the disconnected and the error signal, so the phase check lets it act
    // once. Deletion is deferred because the socket is still emitting the signal.
    void gone() {
        if (phase_ == Phase::Closed)
            return;
        phase_ = Phase::Closed;
        deleteLater();
    }

    void on_ready_read() {
        if (phase_ == Phase::Closed)
            return;
        // Bytes are collected even while a reply is under way; body_done() picks them up
        // afterwards.
        in_ += socket_->readAll();
        if (phase_ == Phase::Reading)
            parse_next();
    }

    // Does nothing until the head and the whole body are in `in_`; each later arrival starts again
    // from the beginning of the buffer, which is only shortened once a request is complete.
    void parse_next() {
        const qsizetype end = in_.indexOf("\r\n\r\n");
        if (end < 0) {
            if (in_.size() > kMaxHead)
                fail_hard(431);
            return;
        }
        const QList<QByteArray> lines = in_.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        // The request line must have exactly three parts, as in "GET /x HTTP/1.1".
        if (first.size() != 3 || !first[2].startsWith("HTTP/1.")) {
            fail_hard(400);
            return;
        }
        SeenRequest req;
        req.method = first[0];
        req.target = first[1];
        req.connection = number_;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            req.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        // The body is measured by Content-Length alone; without that header it counts as empty.
        const qint64 length = req.header("Content-Length").toLongLong();
        if (in_.size() < end + 4 + length)
            return; // the rest of the body is still on its way
        req.body = in_.mid(end + 4, length);
        req.body_size = req.body.size();
        // Only this request is removed. If the blank line starts at 96 and the body has 10 bytes,
        // 96 + 4 + 10 = 110 bytes go and the rest belongs to the next request.
        in_.remove(0, end + 4 + length);

        const qsizetype q = req.target.indexOf('?');
        req.raw_path = q < 0 ? req.target : req.target.left(q);
        // Routing uses the decoded path without the query: "/a%20b?x=1" is looked up as "/a b",
        // while raw_path keeps "/a%20b".
        req.path = QUrl::fromPercentEncoding(req.raw_path);
        if (q >= 0)
            req.query = QUrlQuery(QString::fromLatin1(req.target.mid(q + 1)));
        close_after_ = first[2] == "HTTP/1.0" || req.header("Connection").toLower() == "close";
        head_only_ = req.method == "HEAD";
        {
            // Only the logged copy is shortened: the handler gets the full body, and body_size
            // keeps the full length. Logging comes before the handler, so the request is recorded
            // even if that throws.
            SeenRequest logged = req;
            if (logged.body.size() > LoopbackServer::kLoggedBody)
                logged.body.truncate(LoopbackServer::kLoggedBody);
            std::lock_guard lock(state_->mutex);
            state_->seen.append(std::move(logged));
            while (state_->seen.size() > state_->logged_requests)
                state_->seen.removeFirst();
        }

        Reply reply;
        if (Handler handler = state_->handler_for(req.path)) {
            try {
                // State's `mutex` is not held here, so a handler may itself call route() or
                // requests() without a deadlock.
                std::lock_guard lock(state_->handler_mutex);
                reply = handler(req);
            } catch (const std::exception &e) {
                reply = Reply::text(QByteArray("handler failed: ") + e.what(), 500);
            }
        } else {
            reply = Reply::text("not found", 404);
        }
        respond(std::move(reply));
    }

    // For a head that cannot be parsed. Where the next request would begin is unknown, so the
    // connection closes after an empty answer; disconnectFromHost() still lets the written bytes
    // go out.
    void fail_hard(int status) {
        const QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason_phrase(status) +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        socket_->write(text);
        phase_ = Phase::Stalled;
        socket_->disconnectFromHost();
    }

    void respond(Reply reply) {
        reply_ = std::move(reply);
        // A stalled client hears nothing until it leaves or the server stops. Stalling is checked
        // first, so it wins over dropping.
        if (reply_.stall_before_headers) {
            phase_ = Phase::Stalled;
            return;
        }
        if (reply_.drop_before_headers) {
            // The phase is set before disconnecting because that can emit `disconnected` at once;
            // set afterwards, it would overwrite the Closed that gone() leaves.
            phase_ = Phase::Stalled;
            socket_->disconnectFromHost();
            return;
        }
        phase_ = Phase::Waiting;
        if (reply_.delay_ms > 0)
            QTimer::singleShot(reply_.delay_ms, this, &Connection::send_head);
        else
            send_head();
    }

    void send_head() {
        // The client may have gone during the delay.
        if (phase_ != Phase::Waiting)
            return;
        // A size of 0 or more selects a generated body, made piece by piece in send_some(); `body`
        // and the gzip options are then not used.
        generated_ = reply_.generated_size >= 0;
        if (generated_) {
            body_size_ = reply_.generated_size;
        } else {
            if (reply_.gzip || reply_.damaged_gzip) {
                body_ = gzip_compress(reply_.body);
                if (reply_.damaged_gzip)
                    body_ = damage(body_);
            } else {
                body_ = reply_.body;
            }
            body_size_ = body_.size();
        }
        // Without a length only the end of the connection tells the client that the body is over.
        if (reply_.omit_content_length)
            close_after_ = true;

        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply_.status) + ' ' +
                          (reply_.reason.isEmpty() ? reason_phrase(reply_.status) : reply_.reason) + "\r\n";
        bool has_length = false;
        for (const auto &[name, value] : reply_.headers) {
            // A length set by the reply replaces the computed one, so a reply can announce a size
            // that differs from its body.
            if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
                has_length = true;
            head += name + ": " + value + "\r\n";
        }
        chunked_ = reply_.chunked && !reply_.omit_content_length;
        if (chunked_)
            head += "Transfer-Encoding: chunked\r\n";
        else if (!has_length && !reply_.omit_content_length)
            head += "Content-Length: " + QByteArray::number(body_size_) + "\r\n";
        if ((reply_.gzip || reply_.damaged_gzip) && !generated_)
            head += "Content-Encoding: gzip\r\n";
        head += close_after_ ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
        head += "\r\n";
        socket_->write(head);

        sent_ = 0;
        // A HEAD answer announces the full size but sends no body.
        limit_ = head_only_ ? 0 : body_size_;
        // The smaller limit decides how the body ends. With 1000 bytes, a stall at 400 and a cut
        // at 300, it stops at 300 and disconnects; with a stall at 300 and a cut at 400, it stops
        // at 300 and stays open.
        if (!head_only_ && reply_.stall_after >= 0)
            limit_ = std::min(limit_, reply_.stall_after);
        if (!head_only_ && reply_.cut_after >= 0)
            limit_ = std::min(limit_, reply_.cut_after);
        phase_ = Phase::Sending;
        // From here the timer alone sends, at least one byte a tick and the first after one
        // interval; pump() stands back while `trickle_` is set.
        if (reply_.trickle_ms > 0 && !head_only_) {
            trickle_ = new QTimer(this);
            connect(trickle_, &QTimer::timeout, this, [this] { send_some(std::max<qint64>(1, reply_.trickle_bytes)); });
            trickle_->start(reply_.trickle_ms);
            return;
        }
        pump();
    }

    // Over TLS, bytes leave the plain buffer for the encrypted one; counting only the first would
    // let pump() pile up data without limit when a client reads slowly.
    qint64 pending() const {
        qint64 n = socket_->bytesToWrite();
        if (auto *ssl = qobject_cast<QSslSocket *>(socket_))
            n += ssl->encryptedBytesToWrite();
        return n;
    }

    // Runs after the head and again whenever the socket has written something, topping up its
    // queue. An empty body goes straight to body_done().
    void pump() {
        if (phase_ != Phase::Sending || trickle_)
            return;
        while (phase_ == Phase::Sending && sent_ < limit_ && pending() < kMaxPending)
            send_some(kChunk);
        if (phase_ == Phase::Sending && sent_ >= limit_)
            body_done();
    }

    void send_some(qint64 most) {
        if (phase_ != Phase::Sending)
            return;
        const qint64 n = std::min(most, limit_ - sent_);
        // Nothing may be written for n = 0: in chunked form a zero-sized chunk would end the body.
        if (n > 0) {
            QByteArray data = generated_ ? pattern_bytes(sent_, n) : body_.mid(qsizetype(sent_), qsizetype(n));
            // Lays generated_start over the pattern where this piece overlaps it. With 4 start
            // bytes, a first piece of 64 KB has bytes 0 to 3 replaced and later pieces none.
            for (qint64 at = sent_; generated_ && at < qint64(reply_.generated_start.size()) && at < sent_ + n; ++at)
                data[qsizetype(at - sent_)] = reply_.generated_start[qsizetype(at)];
            // Chunk sizes are in hex: 65536 bytes are announced as "10000".
            socket_->write(chunked_ ? QByteArray::number(n, 16) + "\r\n" + data + "\r\n" : data);
            sent_ += n;
        }
        if (trickle_ && sent_ >= limit_)
            body_done();
    }

    void body_done() {
        if (trickle_) {
            // This can run inside the timer's own timeout, so it must not be deleted directly.
            // Clearing the pointer lets pump() send the next reply.
            trickle_->deleteLater();
            trickle_ = nullptr;
        }
        const qint64 full = head_only_ ? 0 : body_size_;
        // Short of the full size, a cut or a stall was asked for. The closing chunk is not written
        // either, so a chunked client also sees an incomplete body.
        if (sent_ < full) {
            if (reply_.cut_after >= 0 && sent_ >= reply_.cut_after) {
                phase_ = Phase::Stalled;
                socket_->disconnectFromHost();
            } else {
                phase_ = Phase::Stalled;
            }
            return;
        }
        body_.clear();
        if (chunked_ && !head_only_)
            socket_->write("0\r\n\r\n");
        if (close_after_ || reply_.close_after_body) {
            phase_ = Phase::Stalled;
            socket_->disconnectFromHost();
            return;
        }
        phase_ = Phase::Reading;
        // A request already in the buffer raises no new readyRead, so it has to be started from
        // here. Queuing it keeps a row of such requests from nesting ever deeper on the stack.
        if (!in_.isEmpty())
            QMetaObject::invokeMethod(this, &Connection::parse_next, Qt::QueuedConnection);
    }

    QTcpSocket *socket_;
    LoopbackServer::State *state_;
    int number_;
    Phase phase_ = Phase::Reading;
    QByteArray in_;
    Reply reply_;
    QByteArray body_;
    bool generated_ = false;
    bool close_after_ = false;
    bool head_only_ = false;
    bool chunked_ = false;
    qint64 body_size_ = 0;
    qint64 sent_ = 0;
    qint64 limit_ = 0;
    QTimer *trickle_ = nullptr;
};

// Serves the connections handed to it, on its own thread: a real server answers its clients side by side,
// and one thread for all of them would queue six answers due at the same moment behind one another.
class Worker : public QThread {
public:
    // Waits until run() has set `holder_`, so holder() is valid as soon as the worker exists.
    Worker() {
        auto started = started_.get_future();
        start();
        started.wait();
    }

    ~Worker() override {
        quit();
        wait();
    }

    QObject *holder() const { return holder_; }

protected:
    void run() override {
        QObject holder;
        holder_ = &holder;
        started_.set_value();
        exec();
        // Aborts every open connection, stalled ones included, on this thread.
        const auto children = holder.children();
        // Goes over a copy of the list, since each deletion changes the holder's own. Sockets must
        // be destroyed on the thread they live on.
        for (QObject *child : children)
            delete child;
    }

private:
    std::promise<void> started_;
    QObject *holder_ = nullptr;
};

// Passes on the bare descriptor instead of building a socket here, because a socket belongs to the
// thread that makes it.
class Listener : public QTcpServer {
public:
    std::function<void(qintptr)> on_incoming;

protected:
    void incomingConnection(qintptr descriptor) override { on_incoming(descriptor); }
};

// Runs on the worker's thread: the socket is made where it will live.
void adopt(qintptr descriptor, LoopbackServer::State *state, const std::optional<QSslConfiguration> &tls,
           QObject *holder) {
    if (!tls) {
        auto *socket = new QTcpSocket(holder);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // Numbers start at 1. Over TLS the count rises only after the handshake.
        new Connection(socket, state, ++state->accepted, holder);
        return;
    }
    auto *socket = new QSslSocket(holder);
    socket->setSslConfiguration(*tls);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A client that refuses the certificate ends here, before any request; it is not counted.
    const auto failed = QObject::connect(socket, &QAbstractSocket::errorOccurred, holder, [socket] {
        if (!socket->isEncrypted())
            socket->deleteLater();
    });
    QObject::connect(socket, &QSslSocket::encrypted, holder, [socket, state, holder, failed] {
        // From now on Connection owns the socket and handles its errors.
        QObject::disconnect(failed);
        new Connection(socket, state, ++state->accepted, holder);
    });
    socket->startServerEncryption();
}

class ServerThread : public QThread {
public:
    ServerThread(LoopbackServer::State *state, std::promise<quint16> ready) : state_(state), ready_(std::move(ready)) {}

protected:
    void run() override {
        std::optional<QSslConfiguration> tls;
        // A failure to get the identity travels through the promise and is thrown by the
        // LoopbackServer constructor.
        try {
            if (state_->tls != Tls::None) {
                const TlsIdentity id = state_->tls == Tls::Trusted ? trusted_identity() : self_signed_identity();
                QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
                conf.setLocalCertificate(id.certificate);
                conf.setPrivateKey(id.key);
                conf.setPeerVerifyMode(QSslSocket::VerifyNone);
                tls = conf;
            }
        } catch (...) {
            ready_.set_exception(std::current_exception());
            return;
        }
        std::vector<std::unique_ptr<Worker>> workers;
        for (int i = 0; i < kWorkers; ++i)
            workers.push_back(std::make_unique<Worker>());
        std::size_t next = 0;

        Listener server;
        server.setMaxPendingConnections(1000);
        server.on_incoming = [&](qintptr descriptor) {
            // Connections are dealt out in turn: with six workers the seventh goes to the first
            // again.
            QObject *holder = workers[next++ % workers.size()]->holder();
            QMetaObject::invokeMethod(
                holder, [descriptor, state = state_, tls, holder] { adopt(descriptor, state, tls, holder); },
                Qt::QueuedConnection);
        };
        server.listen(QHostAddress::LocalHost, state_->port);
        if (!server.isListening()) {
            ready_.set_exception(std::make_exception_ptr(
                std::runtime_error("loopback server cannot listen: " + server.errorString().toStdString())));
            return;
        }
        // Only now may the constructor go on; with port 0 this is the port the system chose.
        ready_.set_value(server.serverPort());
        exec();
        // Closing comes first, so that no new descriptor is handed to a worker that is being
        // destroyed.
        server.close();
        workers.clear();
    }

private:
    static constexpr int kWorkers = 6;
    LoopbackServer::State *state_;
    std::promise<quint16> ready_;
};

} // namespace

LoopbackServer::LoopbackServer(Tls tls, quint16 port) : state_(std::make_unique<State>()) {
    state_->tls = tls;
    state_->port = port;
    if (tls == Tls::Trusted)
        trust_test_ca();
    std::promise<quint16> ready;
    auto bound = ready.get_future();
    state_->thread = new ServerThread(state_.get(), std::move(ready));
    state_->thread->setObjectName(QStringLiteral("LoopbackServer"));
    state_->thread->start();
    try {
        state_->port = bound.get();
    } catch (...) {
        // The destructor does not run when a constructor throws, so the thread is joined and
        // deleted here, before State is released.
        state_->thread->wait();
        delete state_->thread;
        throw;
    }
}

LoopbackServer::~LoopbackServer() {
    state_->thread->quit();
    state_->thread->wait();
    delete state_->thread;
}

quint16 LoopbackServer::port() const { return state_->port; }

QString LoopbackServer::origin() const {
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(state_->tls == Tls::None ? QStringLiteral("http") : QStringLiteral("https"))
        .arg(state_->port);
}

QUrl LoopbackServer::url(const QString &path_and_query) const {
    QString tail = path_and_query;
    if (!tail.startsWith(QLatin1Char('/')))
        tail.prepend(QLatin1Char('/'));
    return QUrl(origin() + tail, QUrl::TolerantMode);
}

void LoopbackServer::route(const QString &path, Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->exact[path] = std::move(handler);
}

// A known prefix gets its handler replaced. Appended a second time it would never be chosen, since
// handler_for() keeps the first of equally long matches.
void LoopbackServer::route_prefix(const QString &prefix, Handler handler) {
    std::lock_guard lock(state_->mutex);
    for (auto &entry : state_->prefixes)
        if (entry.first == prefix) {
            entry.second = std::move(handler);
            return;
        }
    state_->prefixes.emplace_back(prefix, std::move(handler));
}

void LoopbackServer::set_fallback(Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->fallback = std::move(handler);
}

QList<SeenRequest> LoopbackServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}

void LoopbackServer::clear_requests() {
    std::lock_guard lock(state_->mutex);
    state_->seen.clear();
}

void LoopbackServer::set_logged_requests(int count) {
    std::lock_guard lock(state_->mutex);
    // At least one request stays logged, even for a count of 0 or less; the oldest are dropped at
    // once if the log is now too long.
    state_->logged_requests = std::max(count, 1);
    while (state_->seen.size() > state_->logged_requests)
        state_->seen.removeFirst();
}

int LoopbackServer::connections_accepted() const { return state_->accepted.load(); }

// Falls when the worker has deleted the Connection, which is slightly after the client
// disconnects.
int LoopbackServer::open_connections() const { return state_->open.load(); }

// The port is free on return but not reserved. RefusingPort keeps its port for as long as it
// lives.
quint16 LoopbackServer::unused_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 1; // nothing serves port 1 on a test machine either
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// The socket is bound but never listens, so connecting to the port is refused while no one else
// can take it.
RefusingPort::RefusingPort() : socket_(std::make_unique<QTcpSocket>()) {
    // Not shared: with the address reuse a server asks for, it could otherwise bind the port beside us.
    if (!socket_->bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress))
        qFatal("RefusingPort: cannot bind a loopback port: %s", qPrintable(socket_->errorString()));
}

RefusingPort::~RefusingPort() = default;

quint16 RefusingPort::port() const { return socket_->localPort(); }

} // namespace thornmere::testing
