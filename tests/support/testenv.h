#pragma once

#include <QTemporaryDir>

namespace thornmere::testing {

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
