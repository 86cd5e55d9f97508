// Serves one file over HTTP/1.1 from its own process, so a download benchmark measures the client and not the
// server: sendfile(2) over plain http; over https large SSL_write calls from an mmap of the file, or
// SSL_sendfile when the kernel takes the TLS records (kTLS).
//
//   file_server FILE [--tls CERT KEY] [--ktls]
//
// Listens on a free 127.0.0.1 port and prints it as one line on stdout; every path serves FILE (GET and HEAD,
// keep-alive, Range: bytes=A- and bytes=A-B). Tells on stderr how each TLS connection sends. Runs until killed.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Filled in by main before the first accept and only read after that, so the connection threads
// share it by reference without a lock. For an empty file `map` stays null, which works because an
// empty range never gets as far as reading it.
struct Served {
    int fd = -1;
    off_t size = 0;
    const char *map = nullptr; // the whole file, for SSL_write
};

// Half-open, so a length is simply to - from: a request for bytes=0-99 becomes {0, 100}, 100
// bytes.
struct Range {
    off_t from = 0;
    off_t to = 0; // exclusive
};

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

// The result is a view into the caller's text, so that text has to outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// TLS records go out from a thread of their own: encrypting and sending one stream each take most of a core,
// and on one thread the server would be as slow as the client it is measured against.
class Sender {
public:
    explicit Sender(int fd) : fd_(fd), thread_([this] { run(); }) {}
    // The order matters: flush() queues the partly filled block first, then done_ is set. run()
    // leaves only when the queue is empty, so the join waits until every queued block has been
    // written, or dropped after a failed write.
    ~Sender() {
        flush();
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    // Called on the connection's thread, through the BIO. It only collects bytes and reports
    // failure late: a write that fails on the sender thread shows up here as false on some later
    // call.
    bool append(const char *data, size_t n) {
        current_.insert(current_.end(), data, data + n);
        if (current_.size() >= kBlock)
            flush();
        return !broken_;
    }

    // Hands the block over and does not wait until it is written. With kDepth blocks queued it
    // waits for room, which holds the producer to the socket's speed; once broken_ is set it no
    // longer waits, since run() then discards what it takes.
    void flush() {
        if (current_.empty())
            return;
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return queue_.size() < kDepth || broken_; });
        queue_.push_back(std::move(current_));
        current_.clear();
        // append() adds first and checks afterwards, so a block can pass kBlock by the last piece.
        // The extra 32 KiB leaves room for a full TLS record (16 KiB and its overhead) without
        // reallocating.
        current_.reserve(kBlock + 32768);
        cv_.notify_all();
    }

    // A custom BIO in front of the sender, to take the place of the socket as the connection's write side.
    static BIO *make_bio(Sender *sender) {
        // Built once, at the first connection that needs it, and shared by all later ones;
        // initialization of a local static is thread-safe.
        static BIO_METHOD *method = [] {
            BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "sender");
            BIO_meth_set_write(m, [](BIO *bio, const char *data, int n) {
                // -1 without a retry flag is a final error to OpenSSL, so a broken connection
                // makes SSL_write fail and the request loop end.
                return static_cast<Sender *>(BIO_get_data(bio))->append(data, size_t(n)) ? n : -1;
            });
            BIO_meth_set_ctrl(m, [](BIO *bio, int cmd, long, void *) -> long {
                if (cmd != BIO_CTRL_FLUSH)
                    return 0;
                static_cast<Sender *>(BIO_get_data(bio))->flush();
                return 1;
            });
            BIO_meth_set_create(m, [](BIO *bio) {
                // OpenSSL refuses to write to a BIO that is not marked as initialized.
                BIO_set_init(bio, 1);
                return 1;
            });
            return m;
        }();
        BIO *bio = BIO_new(method);
        // The BIO only borrows the sender, with no destroy callback to free it. The sender must
        // therefore stay alive for as long as the connection can still write.
        BIO_set_data(bio, sender);
        return bio;
    }

private:
    static constexpr size_t kBlock = 256 * 1024;
    static constexpr size_t kDepth = 4;

    // The lock covers only taking a block, not writing it, so the connection's thread can go on
    // encrypting and queueing while the socket blocks.
    void run() {
        for (;;) {
            std::vector<char> block;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return !queue_.empty() || done_; });
                // Woken with nothing queued means done_ is set. Testing the queue and not done_ is
                // what gets the remaining blocks sent before the thread ends.
                if (queue_.empty())
                    return;
                block = std::move(queue_.front());
                queue_.pop_front();
            }
            // One condition variable serves both waits, for room and for work, hence notify_all
            // throughout.
            cv_.notify_all();
            // write() may take only part of a block, so `at` moves on by what was accepted.
            for (size_t at = 0; at < block.size() && !broken_;) {
                const ssize_t put = ::write(fd_, block.data() + at, block.size() - at);
                if (put <= 0) {
                    std::lock_guard lock(mutex_);
                    broken_ = true;
                    cv_.notify_all();
                } else {
                    at += size_t(put);
                }
            }
        }
    }

    int fd_;
    // Touched only by the connection's thread, so it needs no lock; the mutex guards the queue and
    // done_.
    std::vector<char> current_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::vector<char>> queue_;
    // Atomic because append() and the write loop read it without the mutex. It is still set under
    // the mutex, so that a flush() about to wait cannot miss the change.
    std::atomic<bool> broken_{false};
    bool done_ = false;
    // Declared last on purpose: members are initialized in order of declaration, and run() uses
    // all the others as soon as the thread starts.
    std::thread thread_;
};

// Plain socket or TLS, behind the same three calls.
class Stream {
public:
    Stream(int fd, SSL *ssl) : fd_(fd), ssl_(ssl) {}
    // SSL_shutdown still writes a close_notify through the sender, so it comes first. Resetting
    // the sender joins its thread before the descriptor is closed; otherwise the thread could
    // write to a number already reused by another connection. SSL_set_fd leaves closing the
    // descriptor to this class.
    ~Stream() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            if (sender_)
                sender_->flush();
        }
        sender_.reset();
        if (ssl_)
            SSL_free(ssl_);
        close(fd_);
    }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // Records written before a read must be out, or the peer never asks again.
    long read_some(char *buf, size_t n) {
        if (sender_)
            sender_->flush();
        if (!ssl_)
            return long(::read(fd_, buf, n));
        const int got = SSL_read(ssl_, buf, int(std::min<size_t>(n, 1 << 30)));
        return got > 0 ? got : -1;
    }

    bool write_all(const char *data, size_t n) {
        while (n > 0) {
            long put;
            if (ssl_) {
                size_t written = 0;
                put = SSL_write_ex(ssl_, data, n, &written) == 1 ? long(written) : -1;
            } else {
                put = long(::write(fd_, data, n));
            }
            if (put <= 0)
                return false;
            data += put;
            n -= size_t(put);
        }
        return true;
    }

    // Sends [from, to); an empty range sends nothing and succeeds. Each pass asks for at most 1
    // GiB and goes on from what was really sent, so 2.5 GiB takes at least three passes.
    bool send_file(const Served &file, off_t from, off_t to) {
        constexpr size_t kStep = size_t(1) << 30;
        while (from < to) {
            const size_t n = size_t(std::min<off_t>(to - from, off_t(kStep)));
            if (!ssl_) {
                // With an offset of its own, sendfile leaves the descriptor's file position alone,
                // so connections can share file.fd.
                off_t at = from;
                const ssize_t put = ::sendfile(fd_, file.fd, &at, n);
                if (put <= 0)
                    return false;
                from += put;
            } else if (ktls_) {
                const ossl_ssize_t put = SSL_sendfile(ssl_, file.fd, from, n, 0);
                if (put <= 0)
                    return false;
                from += put;
            } else {
                if (!write_all(file.map + from, n))
                    return false;
                from += off_t(n);
            }
        }
        return true;
    }

    void set_ktls(bool on) { ktls_ = on; }
    void send_from_thread() {
        sender_ = std::make_unique<Sender>(fd_);
        // The SSL object takes ownership of the BIO and drops the socket from its write side only;
        // reads still come straight from the socket.
        SSL_set0_wbio(ssl_, Sender::make_bio(sender_.get()));
    }

private:
    int fd_;
    SSL *ssl_;
    bool ktls_ = false;
    std::unique_ptr<Sender> sender_;
};

// No value means the whole file, unless `unsatisfiable` is set, which means a 416. For a size of
// 1000, bytes=900- gives {900, 1000}, bytes=990-5000 is cut to {990, 1000}, bytes=1000- is
// unsatisfiable, and bytes=5-3 or a list of ranges is ignored.
std::optional<Range> parse_range(std::string_view value, off_t size, bool &unsatisfiable) {
    unsatisfiable = false;
    value = trim(value);
    if (value.substr(0, 6) != "bytes=" || value.find(',') != std::string_view::npos)
        return std::nullopt;
    value.remove_prefix(6);
    const size_t dash = value.find('-');
    if (dash == 0 || dash == std::string_view::npos)
        return std::nullopt; // suffix ranges are not needed here; the whole file is served
    char *end = nullptr;
    // Copies, because strtoll needs a terminating NUL and a view has none.
    const std::string first(value.substr(0, dash)), last(value.substr(dash + 1));
    const long long a = std::strtoll(first.c_str(), &end, 10);
    if (*end != '\0' || a < 0)
        return std::nullopt;
    long long b = size - 1;
    if (!last.empty()) {
        b = std::strtoll(last.c_str(), &end, 10);
        if (*end != '\0' || b < a)
            return std::nullopt;
        b = std::min<long long>(b, size - 1);
    }
    if (a >= size) {
        unsatisfiable = true;
        return std::nullopt;
    }
    return Range{off_t(a), off_t(b + 1)};
}

void serve(Stream &stream, const Served &file) {
    // Keeps what arrived beyond the current request, so a pipelined one is answered from here
    // before the socket is read again.
    std::string in;
    char buf[16384];
    for (;;) {
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            if (in.size() > 65536)
                return;
            const long got = stream.read_some(buf, sizeof buf);
            if (got <= 0)
                return;
            in.append(buf, size_t(got));
        }
        const std::string head = in.substr(0, end);
        in.erase(0, end + 4);

        const size_t line_end = head.find("\r\n");
        const std::string_view request_line = std::string_view(head).substr(0, line_end);
        const bool is_head = request_line.substr(0, 5) == "HEAD ";
        const bool http10 = request_line.size() >= 8 && request_line.substr(request_line.size() - 8) == "HTTP/1.0";
        bool close_after = http10;
        std::optional<Range> range;
        bool unsatisfiable = false;
        // `at` stands on the CRLF before a header line, hence the + 2: after "GET / HTTP/1.1" it
        // is 14 and the header starts at 16. The last line has no CRLF in `head`, so `next`
        // becomes npos and ends the loop.
        for (size_t at = line_end; at != std::string::npos && at < head.size();) {
            const size_t next = head.find("\r\n", at + 2);
            const std::string_view line =
                std::string_view(head).substr(at + 2, next == std::string::npos ? next : next - at - 2);
            at = next;
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos)
                continue;
            const std::string name = lower(trim(line.substr(0, colon)));
            const std::string_view value = trim(line.substr(colon + 1));
            if (name == "range")
                range = parse_range(value, file.size, unsatisfiable);
            else if (name == "connection")
                close_after = close_after || lower(value) == "close";
        }

        std::string answer;
        off_t from = 0, to = file.size;
        if (unsatisfiable) {
            answer = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(file.size) +
                     "\r\nContent-Length: 0\r\n";
            to = 0;
        } else if (range) {
            from = range->from;
            to = range->to;
            // Content-Range counts its end inclusively: {900, 1000} of 1000 is written as
            // 900-999/1000 with a length of 100.
            answer = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + '-' +
                     std::to_string(to - 1) + '/' + std::to_string(file.size) +
                     "\r\nContent-Length: " + std::to_string(to - from) + "\r\n";
        } else {
            answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file.size) + "\r\n";
        }
        answer += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nETag: \"bench\"\r\n";
        answer += close_after ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
        if (!stream.write_all(answer.data(), answer.size()))
            return;
        // HEAD gets the same headers, Content-Length included, but no body.
        if (!is_head && !stream.send_file(file, from, to))
            return;
        if (close_after)
            return;
    }
}

void connection(int fd, SSL_CTX *ctx, bool want_ktls, const Served &file) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL *ssl = nullptr;
    if (ctx) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // No Stream owns the descriptor yet, so a failed handshake has to clean up by hand.
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            close(fd);
            return;
        }
    }
    Stream stream(fd, ssl);
    if (ssl) {
        // Can be asked only after the handshake, when the keys exist and the kernel has accepted
        // them or not. The sender thread is for the other case alone, as SSL_sendfile needs the
        // socket itself as write side.
        const bool ktls = want_ktls && BIO_get_ktls_send(SSL_get_wbio(ssl)) == 1;
        stream.set_ktls(ktls);
        if (!ktls)
            stream.send_from_thread();
        std::fprintf(stderr, "file_server: %s %s, sending with %s\n", SSL_get_version(ssl), SSL_get_cipher_name(ssl),
                     ktls ? "kTLS (SSL_sendfile)" : "SSL_write from an mmap, records sent by a second thread");
    }
    serve(stream, file);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: file_server FILE [--tls CERT KEY] [--ktls]\n");
        return 2;
    }
    // Without this, a client that hangs up in the middle of a transfer would kill the whole
    // process; now the write fails and only that connection ends.
    std::signal(SIGPIPE, SIG_IGN);
    const char *cert = nullptr, *key = nullptr;
    bool want_ktls = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
            cert = argv[++i];
            key = argv[++i];
        } else if (std::strcmp(argv[i], "--ktls") == 0) {
            want_ktls = true;
        } else {
            std::fprintf(stderr, "file_server: unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    Served file;
    file.fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file.fd < 0 || fstat(file.fd, &st) != 0) {
        std::fprintf(stderr, "file_server: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    file.size = st.st_size;
    // mmap rejects a length of zero.
    if (file.size > 0) {
        void *map = mmap(nullptr, size_t(file.size), PROT_READ, MAP_SHARED, file.fd, 0);
        if (map == MAP_FAILED) {
            std::fprintf(stderr, "file_server: cannot map %s: %s\n", argv[1], std::strerror(errno));
            return 1;
        }
        madvise(map, size_t(file.size), MADV_SEQUENTIAL);
        file.map = static_cast<const char *>(map);
    }

    SSL_CTX *ctx = nullptr;
    if (cert) {
        ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
            ERR_print_errors_fp(stderr);
            return 1;
        }
        if (want_ktls)
            SSL_CTX_set_options(ctx, SSL_OP_ENABLE_KTLS);
    }

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    // sin_port stays 0, so the kernel picks a free port; getsockname then reads it back into addr.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        std::fprintf(stderr, "file_server: cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("%u\n", unsigned(ntohs(addr.sin_port)));
    // Into a pipe stdout is fully buffered, and the accept loop would keep the line from whoever
    // waits for it. The socket already listens by now, so a client may connect at once.
    std::fflush(stdout);

    for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            std::fprintf(stderr, "file_server: accept failed: %s\n", std::strerror(errno));
            return 1;
        }
        // The thread takes over the descriptor; std::cref is needed because std::thread copies its
        // arguments.
        std::thread(connection, fd, ctx, want_ktls, std::cref(file)).detach();
    }
}
