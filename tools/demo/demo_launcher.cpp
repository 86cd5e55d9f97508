// The launcher pointed at the demo community: settings and the demo CA come from the file that
// thornmere_demo_server writes (THORNMERE_DEMO_SETTINGS), or from single environment variables.

#include "app/app.h"
#include "modules/config.h"
#include "platform/errors.h"
#include "platform/jsonfile.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <cstdio>

namespace {

// Global because a Qt pre-routine takes no arguments: main fills it before registering
// trust_demo_ca, which reads it.
QString demo_ca_path;

// Runs from the constructor of the application object. It adds to the default configuration
// instead of building a new one, so the CAs already configured there stay in force.
void trust_demo_ca() {
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(demo_ca_path);
    // Only reported, since a pre-routine has no way to return a failure. The start goes on with an
    // empty list, which adds no CA.
    if (ca.isEmpty())
        std::fprintf(stderr, "The demo CA %s holds no certificate\n", qPrintable(demo_ca_path));
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(conf);
}

// An unset variable and an empty one both give an empty string, so callers test with isEmpty
// alone.
QString env(const char *name) { return QString::fromLocal8Bit(qgetenv(name)); }

// A missing key and a value that is not a string both give an empty string, so neither throws;
// main then decides which settings it can do without.
QString text(const thornmere::json::Json &settings, const char *key) {
    const auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

} // namespace

int main(int argc, char **argv) {
    thornmere::config::Settings s;
    QString ca_path;
    try {
        // The file takes the place of the single variables as a whole: once it is named, none of
        // them is read, not even for a key the file lacks.
        const QString file = env("THORNMERE_DEMO_SETTINGS");
        if (!file.isEmpty()) {
            const thornmere::json::Json settings = thornmere::json::read_file(file, 1 << 20);
            s.supabase_url = text(settings, "supabase_url");
            s.supabase_anon_key = text(settings, "supabase_anon_key");
            s.site_host = text(settings, "site_host");
            // The server writes an empty string when it has no such base, and assigning that would
            // replace the default in Settings with an unusable address.
            if (const QString base = text(settings, "moddb_api_base"); !base.isEmpty())
                s.moddb_api_base = base;
            ca_path = text(settings, "ca_certificate");
            s.update_url = text(settings, "update_url");
        } else {
            s.supabase_url = env("THORNMERE_SUPABASE_URL");
            s.supabase_anon_key = env("THORNMERE_SUPABASE_ANON_KEY");
            s.site_host = env("THORNMERE_SITE_HOST");
            if (const QString base = env("THORNMERE_MODDB_API_BASE"); !base.isEmpty())
                s.moddb_api_base = base;
            ca_path = env("THORNMERE_DEMO_CA");
            s.update_url = env("THORNMERE_UPDATE_URL");
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Cannot read the demo settings: %s\n", qPrintable(thornmere::error_text(e)));
        return 2;
    }
    // These two are the minimum for either source; the other settings may stay empty.
    if (s.supabase_url.isEmpty() || s.site_host.isEmpty()) {
        std::fprintf(stderr, "No demo settings: set THORNMERE_DEMO_SETTINGS to the file thornmere_demo_server "
                             "writes, or THORNMERE_SUPABASE_URL, THORNMERE_SUPABASE_ANON_KEY, THORNMERE_SITE_HOST, "
                             "THORNMERE_MODDB_API_BASE and THORNMERE_DEMO_CA\n");
        return 2;
    }
    if (!ca_path.isEmpty()) {
        // Checked here because main can still end with an exit code, while trust_demo_ca can only
        // print.
        if (!QFileInfo(ca_path).isReadable()) {
            std::fprintf(stderr, "Cannot read the demo CA %s\n", qPrintable(ca_path));
            return 2;
        }
        // Trusted once the application object exists (Qt's TLS backend wants it) and before the first
        // request, since a manager keeps the TLS configuration of its first connection.
        demo_ca_path = ca_path;
        qAddPreRoutine(trust_demo_ca);
    }
    thornmere::config::set_settings(s);
    // The program name in argv[0] is left out.
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return thornmere::app::run(arguments);
}
