/*
 * Finds out who signed a Windows program file and requires an update to have the same signer as
 * the running program. signer_of first lets WinVerifyTrust judge the file, then has read_signer
 * take the subject and public key from the embedded signature; require_same_signer compares two
 * such results. nullopt means the file counts as unsigned, while a signature that fails or names
 * no usable signer raises SignatureError. Outside Windows signer_of returns nullopt for every
 * path, so the comparison is never reached.
 */
#include "platform/signature.h"

#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include "platform/win32.h"

#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <string>
#include <vector>
#endif

namespace thornmere::signature {

#ifdef Q_OS_WIN
namespace {

// wintrust's codes have no text in Wine's system table, and read poorly in Windows'; the ones a player meets.
QString system_text(LONG code) {
    switch (code) {
    case TRUST_E_BAD_DIGEST:
        return QStringLiteral("the file was changed after it was signed");
    case CERT_E_EXPIRED:
        return QStringLiteral("its certificate has expired");
    case TRUST_E_EXPLICIT_DISTRUST:
    case CERT_E_REVOKED:
        return QStringLiteral("its certificate is distrusted");
    default:
        break;
    }
    const QString message = win32::system_message(DWORD(code));
    // The cast to unsigned keeps a negative code in its usual form: -2147467259 prints as
    // 0x80004005.
    return message.isEmpty() ? QStringLiteral("error 0x%1").arg(quint32(code), 8, 16, QLatin1Char('0')) : message;
}

LONG verify_trust(const std::wstring &path) {
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    // No time-stamp or revocation server is asked: a player may be offline.
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // The verify call leaves state behind in `data`, which a second call with the same structure
    // must release. Its result is ignored; the first call's status is the answer.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return status;
}

// Only reads the signature and does not judge it, so signer_of calls verify_trust first.
std::optional<Signer> read_signer(const std::wstring &path) {
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    DWORD encoding = 0, content = 0, format = 0;
    if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &store, &message, nullptr))
        return std::nullopt;
    std::optional<Signer> signer;
    DWORD size = 0;
    // The first call asks for the size, the second fills the buffer. `info` points into that
    // buffer, which must therefore outlive the certificate search.
    if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size > 0) {
        std::vector<BYTE> buffer(size);
        if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) {
            const auto *info = reinterpret_cast<const CMSG_SIGNER_INFO *>(buffer.data());
            // A signature identifies its certificate by issuer and serial number, and the search
            // compares just these two fields.
            CERT_INFO wanted{};
            wanted.Issuer = info->Issuer;
            wanted.SerialNumber = info->SerialNumber;
            if (PCCERT_CONTEXT cert = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                                 CERT_FIND_SUBJECT_CERT, &wanted, nullptr)) {
                CERT_NAME_BLOB *name = &cert->pCertInfo->Subject;
                const DWORD chars = CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, nullptr, 0);
                std::wstring subject(chars, L'\0');
                CertNameToStrW(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, subject.data(), chars);
                // The count from CertNameToStrW includes the closing NUL: "CN=A" gives 5
                // characters, of which 4 are kept. A NUL left in would show up in messages and
                // comparisons.
                if (!subject.empty() && subject.back() == L'\0')
                    subject.pop_back();
                DWORD key_size = 0;
                QByteArray key;
                // Encodes the algorithm together with the key, so that two keys can be compared
                // byte by byte. If encoding fails the key stays empty, which signer_of rejects.
                if (CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &cert->pCertInfo->SubjectPublicKeyInfo,
                                      nullptr, &key_size)) {
                    key.resize(qsizetype(key_size));
                    if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO,
                                           &cert->pCertInfo->SubjectPublicKeyInfo, reinterpret_cast<BYTE *>(key.data()),
                                           &key_size))
                        key.clear();
                }
                signer = Signer{QString::fromStdWString(subject), key};
                CertFreeCertificateContext(cert);
            }
        }
    }
    // Reached on success and failure alike once the file was opened. The signer holds its own
    // copies, so nothing refers to the message or store any more.
    CryptMsgClose(message);
    CertCloseStore(store, 0);
    return signer;
}

} // namespace

std::optional<Signer> signer_of(const QString &path) {
    const std::wstring native = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toStdWString();
    const LONG status = verify_trust(native);
    switch (status) {
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
        return std::nullopt;
    case ERROR_SUCCESS:
    // A chain that cannot be built or ends in an untrusted root does not stop here: the signer is
    // still read, for require_same_signer to compare by subject and key.
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDTESTROOT:
    case CERT_E_CHAINING:
        break;
    default:
        throw SignatureError(QStringLiteral("The signature of %1 does not verify: %2")
                                 .arg(QFileInfo(path).fileName(), system_text(status)));
    }
    auto signer = read_signer(native);
    // An empty key counts as no signer, since two empty keys would compare as equal.
    if (!signer || signer->public_key.isEmpty())
        throw SignatureError(
            QStringLiteral("The signature of %1 names no signer certificate").arg(QFileInfo(path).fileName()));
    return signer;
}
#else
std::optional<Signer> signer_of(const QString &) { return std::nullopt; }
#endif

void require_same_signer(const QString &running, const QString &update) {
    // The running program sets the requirement: if it is unsigned, the update is not examined. A
    // SignatureError from either file passes through to the caller.
    const std::optional<Signer> ours = signer_of(running);
    if (!ours)
        return;
    const QString name = QFileInfo(update).fileName();
    const std::optional<Signer> theirs = signer_of(update);
    if (!theirs)
        throw SignatureError(QStringLiteral("The update %1 is not signed, while this launcher is signed by %2")
                                 .arg(name, ours->subject));
    // Both must match. A renewed certificate with the same subject and key passes, while the same
    // subject with another key does not.
    if (theirs->subject != ours->subject || theirs->public_key != ours->public_key)
        throw SignatureError(QStringLiteral("The update %1 is signed by %2, not by %3 who signed this launcher")
                                 .arg(name, theirs->subject, ours->subject));
}

} // namespace thornmere::signature
