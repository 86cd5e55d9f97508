#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace thornmere::testing {

// One member of a ZIP archive made with libzip. The name goes in byte for byte, hostile or not, so it reaches
// an extraction as written; a name ending in "/" makes a folder.
struct ZipMember {
    QByteArray name;
    QByteArray data;
    quint32 unix_mode = 0; // the Unix mode in the external attributes: 0100755 a program, 0120777 a link; 0: none
    bool encrypt = false;  // AES-256, with a password no one is given
    bool store = false;    // stored as it is; otherwise deflated
};

// The archive's bytes. Every member carries the same fixed time, so the same members always give the same bytes.
// Throws RuntimeError when libzip refuses a member.
QByteArray zip_bytes(const std::vector<ZipMember> &members);
// The same archive written to `path`, as testing::write_all writes a file.
void make_zip(const QString &path, const std::vector<ZipMember> &members);

} // namespace thornmere::testing
