#include "app/app.h"

#include "app/theme.h"
#include "app/window.h"
#include "modules/config.h"
#include "modules/selfupdate.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "services/launcherupdate.h"

#include <QApplication>
#include <QTimer>

#include <exception>

namespace thornmere::app {

namespace detail {

void apply_theme(QApplication &application) {
    theme::load_fonts();
    // The platform's own style (windowsvista on Windows) draws the sheet differently from the one we look at.
    QApplication::setStyle(QStringLiteral("Fusion"));
    application.setStyleSheet(theme::stylesheet());
    try {
        if (const auto icon = theme::window_icon())
            QApplication::setWindowIcon(*icon);
    } catch (const std::exception &) {
        // A window without our icon is still a working launcher.
    }
}

} // namespace detail

int run(const QStringList &arguments) {
    // The process's own arguments are not passed on; QApplication still wants a program name.
    static char program[] = "ThornmereLauncher";
    static char *argv[] = {program, nullptr};
    int argc = 1;
    QApplication application(argc, argv);
    QApplication::setApplicationName(config::APP_NAME);
    detail::apply_theme(application);
    const bool just_updated = arguments.contains(QLatin1String(selfupdate::JUST_UPDATED));
    const QString program_dir = QCoreApplication::applicationDirPath();
    if (const QString settled = selfupdate::settle_on_start(program_dir, just_updated); !settled.isEmpty())
        qInfo("%s", qPrintable(settled));
    if (!just_updated) {
        // A package is downloaded again for each update; one left from an earlier run only takes room. (A setup
        // that still runs keeps its file; it goes next time.)
        try {
            (void)files::remove_tree(services::launcher_download_dir());
        } catch (const std::exception &) {
        }
    }
    MainWindow window;
    QObject::connect(&window, &MainWindow::handed_over, &application, &QApplication::quit, Qt::QueuedConnection);
    window.show();
    if (just_updated)
        QTimer::singleShot(0, &window, [program_dir] {
            try {
                selfupdate::confirm_started(program_dir);
            } catch (const std::exception &e) {
                qWarning("%s", qPrintable(error_text(e)));
            }
        });
    return QApplication::exec();
}

} // namespace thornmere::app
