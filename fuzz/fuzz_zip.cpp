// ZIP extraction into a fresh folder: whatever the archive holds, nothing appears outside that folder, no
// link is created and the archive itself is left as it was.
#include "fuzzing.h"

#include "platform/archive.h"
#include "platform/errors.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <csignal>
#include <sys/resource.h>

using namespace thornmere;

namespace {

// A small archive can unpack to gigabytes: each file stops at this size (the write fails instead).
void limit_file_size() {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 16 << 20;
    setrlimit(RLIMIT_FSIZE, &limit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const QString root = [] {
        limit_file_size();
        return fuzzing::scratch_dir(QStringLiteral("zip"));
    }();
    const QString zip = QDir(root).filePath(QStringLiteral("input.zip"));
    const QString dest = QDir(root).filePath(QStringLiteral("dest"));
    const QByteArray input = fuzzing::bytes(data, size);
    QDir(dest).removeRecursively();
    QDir().mkpath(dest);
    fuzzing::put_file(zip, input);

    try {
        archive::extract_zip(zip, dest);
    } catch (const ArchiveError &) {
    } catch (const FileError &) {
    }

    const QStringList top = QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    FUZZ_CHECK(top == QStringList({QStringLiteral("dest"), QStringLiteral("input.zip")}),
               top.join(QStringLiteral(", ")));
    FUZZ_CHECK(QFileInfo(dest).isDir() && !QFileInfo(dest).isSymLink(), dest);
    FUZZ_CHECK(fuzzing::file_content(zip) == input, zip);
    QDirIterator it(dest, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        FUZZ_CHECK(!entry.isSymLink(), entry.filePath());
        FUZZ_CHECK(entry.isDir() || entry.isFile(), entry.filePath());
    }
    return 0;
}
