/*
 * Turns a share link containing "/s/" into its direct form: ".../s/abc/" becomes
 * ".../s/abc/download".
 */
#include "installer.h"

namespace thornmere::installer {

QString nextcloud_direct_url(const std::optional<QString> &url) {
    const QString trimmed = url.value_or(QString()).trimmed();
    QString stripped = trimmed;
    while (stripped.endsWith(QLatin1Char('/')))
        stripped.chop(1);
    // A link already ending in /download comes back trimmed, so repeating the call changes
    // nothing.
    if (trimmed.contains(QLatin1String("/s/")) && !stripped.endsWith(QLatin1String("/download")))
        return stripped + QStringLiteral("/download");
    return trimmed;
}

} // namespace thornmere::installer
