#pragma once

#include <QString>

#include <exception>
#include <string>

namespace thornmere {

// Every error the launcher raises carries a type name, because a worker reports "{type}: {message}".
class Error : public std::exception {
public:
    explicit Error(QString message);
    const QString &message() const noexcept { return message_; }
    virtual QString type_name() const { return QStringLiteral("Error"); }
    const char *what() const noexcept override { return what_.c_str(); }

private:
    QString message_;
    std::string what_;
};

#define THORNMERE_ERROR(Name, Base)                                                                                    \
    class Name : public Base {                                                                                         \
    public:                                                                                                            \
        using Base::Base;                                                                                              \
        QString type_name() const override { return QStringLiteral(#Name); }                                           \
    }

THORNMERE_ERROR(ValueError, Error);
THORNMERE_ERROR(RuntimeError, Error);
THORNMERE_ERROR(LookupError, Error);
THORNMERE_ERROR(AssertionError, Error);
THORNMERE_ERROR(JsonError, Error);
THORNMERE_ERROR(FileError, Error);
THORNMERE_ERROR(ArchiveError, Error);
THORNMERE_ERROR(ProcessStartError, Error);
THORNMERE_ERROR(Cancelled, Error);

// "{type}: {message}" for any exception; the one place a worker turns errors into text.
QString error_text(const std::exception &e);
// The message alone, as a warning box or a per-mod failure shows it.
QString error_message(const std::exception &e);

} // namespace thornmere
