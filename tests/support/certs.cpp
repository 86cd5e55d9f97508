#include "certs.h"

#include "certdata.h"
#include "platform/errors.h"
#include "testenv.h"

#include <QDir>
#include <QSaveFile>
#include <QSslConfiguration>

#include <mutex>

namespace thornmere::testing {

namespace {

// The demo launcher and other processes take the CA by path: write it once into the cache folder. A file
// already holding the same text is left alone (on Windows it cannot be replaced while another process reads it).
void ensure_ca_file() {
    static std::once_flag once;
    std::call_once(once, [] {
        const QString dir = test_cert_dir();
        const QString path = dir + QStringLiteral("/ca.pem");
        const QByteArray text(detail::ca_certificate_pem);
        if (read_all(path) == text)
            return;
        if (!QDir().mkpath(dir))
            throw RuntimeError(QStringLiteral("Cannot make the folder %1 for the test CA").arg(dir));
        QSaveFile f(path);
        if (f.open(QIODevice::WriteOnly) && f.write(text) == text.size() && f.commit())
            return;
        if (read_all(path) != text) // another process may have put the same file there first
            throw RuntimeError(QStringLiteral("Cannot write the test CA to %1: %2").arg(path, f.errorString()));
    });
}

TlsIdentity load_identity(const char *certificate, const char *key, const char *what) {
    TlsIdentity id;
    id.certificate = QSslCertificate(QByteArray(certificate), QSsl::Pem);
    id.key = QSslKey(QByteArray(key), QSsl::Rsa, QSsl::Pem);
    if (id.certificate.isNull() || id.key.isNull())
        throw RuntimeError(QStringLiteral("Unusable %1 test certificate").arg(QLatin1String(what)));
    return id;
}

} // namespace

QString test_cert_dir() {
    const QByteArray env = qgetenv("THORNMERE_TEST_CERT_DIR");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    return QStringLiteral(THORNMERE_TEST_CERT_DIR);
}

QString test_ca_certificate_path() {
    ensure_ca_file();
    return test_cert_dir() + QStringLiteral("/ca.pem");
}

QSslCertificate test_ca_certificate() {
    static const QSslCertificate ca = [] {
        QSslCertificate c(QByteArray(detail::ca_certificate_pem), QSsl::Pem);
        if (c.isNull())
            throw RuntimeError(QStringLiteral("Unusable test CA"));
        return c;
    }();
    return ca;
}

TlsIdentity trusted_identity() {
    static const TlsIdentity id = load_identity(detail::server_certificate_pem, detail::server_key_pem, "server");
    return id;
}

TlsIdentity self_signed_identity() {
    static const TlsIdentity id = load_identity(detail::self_certificate_pem, detail::self_key_pem, "self-signed");
    return id;
}

void trust_test_ca() {
    static std::mutex mutex;
    static bool done = false;
    std::lock_guard lock(mutex);
    if (done)
        return;
    // The test CA alone: tests reach loopback servers only, and a TLS context made with one CA instead of the
    // whole system store sets up several times faster, which every handshake of a benchmark pays.
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setCaCertificates({test_ca_certificate()});
    QSslConfiguration::setDefaultConfiguration(conf);
    done = true;
}

} // namespace thornmere::testing
