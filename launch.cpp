/*
 * Passes the command line, without the program name, to app::run as QStrings.
 */
#include "app/app.h"

#include <QString>
#include <QStringList>

int main(int argc, char **argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return thornmere::app::run(arguments);
}
