#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace thornmere::testing {

// Whole-file fixture helpers. read_all gives an empty array for a missing file; write_all creates the
// parent folders and records a test failure when the file cannot be written.
QByteArray read_all(const QString &path);
void write_all(const QString &path, const QByteArray &bytes);

// Points APPDATA, LOCALAPPDATA, ProgramFiles and HOME at fresh folders inside one temporary folder.
class TestEnv {
public:
    TestEnv();
    ~TestEnv();
    QString root() const { return dir_.path(); }
    QString appdata() const;
    QString localappdata() const;
    QString programfiles() const;

private:
    QTemporaryDir dir_;
};

} // namespace thornmere::testing
