#pragma once

#include "platform/errors.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Code signatures of program files (Authenticode on Windows; elsewhere no file is taken as signed).
namespace thornmere::signature {

// A signature is there but does not verify: the file was changed after signing, or its certificate is
// refused (expired, distrusted).
THORNMERE_ERROR(SignatureError, Error);

struct Signer {
    QString subject;       // the signer certificate's subject, as X.500 text
    QByteArray public_key; // its subject public key info, DER
    bool operator==(const Signer &) const = default;
};

// The signer of the program file at `path`: absent when the file carries no signature; SignatureError when its
// signature does not verify. A certificate that chains to no root this machine trusts (a community's own
// certificate) still names its signer: callers pin the signer, not the chain.
std::optional<Signer> signer_of(const QString &path);

// SignatureError unless `update` may replace `running`: where the running program is signed, the update must be
// signed, verify, and come from the same signer (the same subject and public key, so a renewed certificate of the
// same key is accepted, and a look-alike of the name with another key is not).
void require_same_signer(const QString &running, const QString &update);

} // namespace thornmere::signature
