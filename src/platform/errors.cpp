/*
 * Turns exceptions into the text users and workers see, taking the QString of the launcher's own
 * errors and decoding other exceptions' what() as UTF-8.
 */
#include "platform/errors.h"

namespace thornmere {

// Reads message_, already initialised, because the parameter has been moved from.
Error::Error(QString message) : message_(std::move(message)), what_(message_.toStdString()) {}

QString error_message(const std::exception &e) {
    if (auto *own = dynamic_cast<const Error *>(&e))
        return own->message();
    return QString::fromUtf8(e.what());
}

QString error_text(const std::exception &e) {
    if (auto *own = dynamic_cast<const Error *>(&e))
        return own->type_name() + QStringLiteral(": ") + own->message();
    if (dynamic_cast<const std::bad_alloc *>(&e))
        return QStringLiteral("MemoryError: out of memory");
    return QStringLiteral("Error: ") + QString::fromUtf8(e.what());
}

} // namespace thornmere
