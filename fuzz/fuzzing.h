#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// What every fuzz target shares. LLVMFuzzerInitialize (fuzzing.cpp) creates the QCoreApplication once and
// points LOCALAPPDATA and APPDATA into a scratch folder of the process's own, so the state-file readers
// never touch a real profile.
namespace thornmere::fuzzing {

// The input as bytes, NULs and all.
inline QByteArray bytes(const std::uint8_t *data, std::size_t size) {
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// The process's own folder, removed at exit.
QString scratch();
// A folder inside scratch(), created on first use.
QString scratch_dir(const QString &name);

// Replaces the file with `content` and gives it a modification time that no earlier call gave, so a reader
// that keeps a parsed copy while the file looks unchanged sees each input as the new file it is.
void put_file(const QString &path, const QByteArray &content);
QByteArray file_content(const QString &path);

// Cuts the first line off `rest` and returns it: the parameters in front of a payload.
QByteArray take_line(QByteArray &rest);

// Prints what broke and aborts, so libFuzzer keeps the input.
[[noreturn]] void fail(const char *check, const QString &detail);

} // namespace thornmere::fuzzing

#define FUZZ_CHECK(condition, detail)                                                                                  \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::thornmere::fuzzing::fail(#condition, (detail));                                                          \
    } while (false)
