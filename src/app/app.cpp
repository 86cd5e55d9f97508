#include "app/app.h"

#include "app/theme.h"
#include "app/window.h"
#include "modules/config.h"

#include <QApplication>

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

int run() {
    // The process's own arguments are not passed on; QApplication still wants a program name.
    static char program[] = "ThornmereLauncher";
    static char *argv[] = {program, nullptr};
    int argc = 1;
    QApplication application(argc, argv);
    QApplication::setApplicationName(config::APP_NAME);
    detail::apply_theme(application);
    MainWindow window;
    window.show();
    return QApplication::exec();
}

} // namespace thornmere::app
