#pragma once

#include "platform/cancel.h"

#include <QString>

#include <functional>

namespace thornmere::services {

// (done, total, text): done -1 with total 0 means an indeterminate amount.
using ProgressFn = std::function<void(qint64 done, qint64 total, const QString &text)>;

// Downloads url_text (https only) into the part file and returns once the part file holds the whole file. A
// download cut earlier from the same address goes on where it stopped unless the file has changed; a failed try
// is tried again from what reached the disk. The free-space checks count against folder's volume, an archive
// (is_zip, or a body that starts as one) with the room to unpack it too. A cancel or a full disk removes the part
// file; title names the download in progress texts and errors.
void download_to_part(const QString &url_text, const QString &title, const QString &folder, const QString &part,
                      bool is_zip, const ProgressFn &progress, CancelFlag cancel = {});

} // namespace thornmere::services
