#include "certs.h"

#include "errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <mutex>

namespace thornmere::testing {

namespace {

const QStringList kFiles = {QStringLiteral("ca.pem"),     QStringLiteral("ca.key"),
                            QStringLiteral("server.pem"), QStringLiteral("server.key"),
                            QStringLiteral("self.pem"),   QStringLiteral("self.key")};

void openssl(const QString &workdir, const QStringList &args) {
    QProcess p;
    p.setWorkingDirectory(workdir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForStarted(10000))
        throw RuntimeError(QStringLiteral("Cannot run openssl to make the test certificates"));
    p.waitForFinished(60000);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        throw RuntimeError(QStringLiteral("openssl %1 failed: %2")
                               .arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(p.readAll())));
}

void write_text(const QString &path, const QByteArray &text) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size())
        throw RuntimeError(QStringLiteral("Cannot write %1").arg(path));
}

QStringList ec_key() {
    return {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
}

void generate(const QString &dir) {
    const QString days = QStringLiteral("3650");
    openssl(dir, QStringList{QStringLiteral("req"), QStringLiteral("-x509")}
                     + ec_key()
                     + QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                                   QStringLiteral("ca.pem"), QStringLiteral("-days"), days, QStringLiteral("-subj"),
                                   QStringLiteral("/CN=Thornmere Test CA"), QStringLiteral("-addext"),
                                   QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                                   QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});

    openssl(dir, QStringList{QStringLiteral("req")}
                     + ec_key()
                     + QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                                   QStringLiteral("server.csr"), QStringLiteral("-subj"),
                                   QStringLiteral("/CN=127.0.0.1")});
    write_text(dir + QStringLiteral("/server.ext"),
               "basicConstraints=CA:FALSE\n"
               "keyUsage=critical,digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    openssl(dir, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                  QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                  QStringLiteral("-set_serial"), QString::number(QDateTime::currentMSecsSinceEpoch()),
                  QStringLiteral("-days"), days, QStringLiteral("-extfile"), QStringLiteral("server.ext"),
                  QStringLiteral("-out"), QStringLiteral("server.pem")});

    openssl(dir, QStringList{QStringLiteral("req"), QStringLiteral("-x509")}
                     + ec_key()
                     + QStringList{QStringLiteral("-keyout"), QStringLiteral("self.key"), QStringLiteral("-out"),
                                   QStringLiteral("self.pem"), QStringLiteral("-days"), days, QStringLiteral("-subj"),
                                   QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                                   QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost")});
}

bool complete(const QString &dir) {
    for (const QString &name : kFiles)
        if (!QFileInfo(dir + QLatin1Char('/') + name).isFile())
            return false;
    return true;
}

// Generates the set once per build tree. The set is made in a private temporary folder and renamed into
// place in one step, so a concurrent process sees either nothing or a complete set.
void ensure_certificates() {
    static std::once_flag once;
    std::call_once(once, [] {
        const QString dir = test_cert_dir();
        if (complete(dir))
            return;
        const QString parent = QFileInfo(dir).absolutePath();
        QDir().mkpath(parent);
        QTemporaryDir work(parent + QStringLiteral("/.test-certs-XXXXXX"));
        if (!work.isValid())
            throw RuntimeError(QStringLiteral("Cannot make a temporary folder in %1").arg(parent));
        generate(work.path());
        if (QDir().rename(work.path(), dir)) {
            work.setAutoRemove(false);
            return;
        }
        if (!complete(dir)) {
            // An incomplete folder, left by hand or by a copy that was cut short: replace it.
            QDir(dir).removeRecursively();
            if (!QDir().rename(work.path(), dir) && !complete(dir))
                throw RuntimeError(QStringLiteral("Cannot put the test certificates into %1").arg(dir));
            work.setAutoRemove(false);
        }
    });
}

QByteArray read_all(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw RuntimeError(QStringLiteral("Cannot read %1").arg(path));
    return f.readAll();
}

TlsIdentity load_identity(const QString &stem) {
    ensure_certificates();
    const QString base = test_cert_dir() + QLatin1Char('/') + stem;
    TlsIdentity id;
    id.certificate = QSslCertificate(read_all(base + QStringLiteral(".pem")), QSsl::Pem);
    id.key = QSslKey(read_all(base + QStringLiteral(".key")), QSsl::Ec, QSsl::Pem);
    if (id.certificate.isNull() || id.key.isNull())
        throw RuntimeError(QStringLiteral("Unusable test certificate %1").arg(base));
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
    ensure_certificates();
    return test_cert_dir() + QStringLiteral("/ca.pem");
}

QSslCertificate test_ca_certificate() {
    static const QSslCertificate ca = [] {
        QSslCertificate c(read_all(test_ca_certificate_path()), QSsl::Pem);
        if (c.isNull())
            throw RuntimeError(QStringLiteral("Unusable test CA %1").arg(test_ca_certificate_path()));
        return c;
    }();
    return ca;
}

TlsIdentity trusted_identity() {
    static const TlsIdentity id = load_identity(QStringLiteral("server"));
    return id;
}

TlsIdentity self_signed_identity() {
    static const TlsIdentity id = load_identity(QStringLiteral("self"));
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
