#include "testenv.h"

#include <QDir>

namespace thornmere::testing {

TestEnv::TestEnv() {
    QDir root(dir_.path());
    for (const char *sub : {"Roaming", "Local", "ProgramFiles", "home"})
        root.mkpath(QLatin1String(sub));
    qputenv("APPDATA", appdata().toLocal8Bit());
    qputenv("LOCALAPPDATA", localappdata().toLocal8Bit());
    qputenv("ProgramFiles", programfiles().toLocal8Bit());
    qputenv("HOME", (dir_.path() + QStringLiteral("/home")).toLocal8Bit());
}

TestEnv::~TestEnv() = default;

QString TestEnv::appdata() const { return dir_.path() + QStringLiteral("/Roaming"); }
QString TestEnv::localappdata() const { return dir_.path() + QStringLiteral("/Local"); }
QString TestEnv::programfiles() const { return dir_.path() + QStringLiteral("/ProgramFiles"); }

} // namespace thornmere::testing
