#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace thornmere::testing {

// A certificate and its private key, as a TLS server presents them.
struct TlsIdentity {
    QSslCertificate certificate;
    QSslKey key;
};

// The test CA and two server identities for 127.0.0.1 and localhost, RSA, built into the program. The CA is
// also written as ca.pem into test_cert_dir() for processes that take it by path.
QString test_cert_dir();
QString test_ca_certificate_path();
QSslCertificate test_ca_certificate();
TlsIdentity trusted_identity();     // signed by the test CA
TlsIdentity self_signed_identity(); // signed by nobody but itself

// Makes the test CA the one CA the process's default QSslConfiguration trusts; idempotent. Call it before the
// first request: a QNetworkAccessManager keeps the TLS configuration of its first connection to a host.
void trust_test_ca();

} // namespace thornmere::testing
