#pragma once

#include "platform/errors.h"
#include "platform/http.h"
#include "platform/jsonfile.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <array>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace thornmere::moddb {

THORNMERE_ERROR(ModNotFound, Error);
THORNMERE_ERROR(NoCompatibleRelease, Error);
// A Mod DB answer whose shape is not what the API documents.
THORNMERE_ERROR(ModDbFormatError, Error);

inline const QString API_BASE = QStringLiteral("https://mods.vintagestory.at/api");

class VersionKey {
public:
    constexpr VersionKey(qint64 major, qint64 minor, qint64 patch, qint64 channel_rank, qint64 channel_num)
        : v_{major, minor, patch, channel_rank, channel_num} {}
    static constexpr VersionKey unparseable() { return VersionKey(-1, -1, -1, -1, -1); }

    constexpr qint64 major() const { return v_[0]; }
    constexpr qint64 minor() const { return v_[1]; }
    constexpr qint64 patch() const { return v_[2]; }
    constexpr qint64 channel_rank() const { return v_[3]; }
    constexpr qint64 channel_num() const { return v_[4]; }
    constexpr std::array<qint64, 5> as_tuple() const { return v_; }
    constexpr bool operator==(const VersionKey &) const = default;

private:
    std::array<qint64, 5> v_;
};

VersionKey parse_version(const std::optional<QString> &v);
int compare_versions(const std::optional<QString> &a, const std::optional<QString> &b);

struct Release {
    QString modversion;
    QString mainfile;
    std::vector<QString> tags;
    QString filename;
    bool supports(const std::optional<QString> &game_version) const;
    bool operator==(const Release &) const = default;
};

std::vector<Release> releases_from_payload(const json::Json &payload, const QString &ref);
Release pick_release(const std::vector<Release> &releases, const QString &game_version,
                     const std::optional<QString> &pinned_version);

class ModDbClient {
public:
    // With a shared client its settings apply and it is never closed here; without one, open() creates a
    // client of its own (30 s per step, no redirects) on the calling thread.
    // `stop`, when given and set, aborts requests in flight (a sync that is winding down after an error).
    explicit ModDbClient(std::optional<http::Client> client = std::nullopt, QString base = API_BASE,
                         CancelFlag stop = {});
    ~ModDbClient();
    ModDbClient(const ModDbClient &) = delete;
    ModDbClient &operator=(const ModDbClient &) = delete;

    QCoro::Task<void> open();
    QCoro::Task<void> close();

    // Tried again as a player's request is (http::PLAYER_RETRIES); on_retry is told before each wait.
    QCoro::Task<std::vector<Release>> fetch_releases(QString ref, http::RetryFn on_retry = {});
    QCoro::Task<Release> resolve(QString ref, QString game_version, std::optional<QString> pinned_version);

    // The reference always travels as exactly one path segment. ValueError for "." and "..", which no
    // HTTP client can send as a segment of their own.
    QUrl request_url(const QString &ref) const;
    bool owns_client() const { return owns_; }
    const QString &base() const { return base_; }

private:
    std::optional<http::Client> client_;
    std::unique_ptr<QNetworkAccessManager> own_manager_;
    bool owns_;
    QString base_;
    CancelFlag stop_;
};

namespace detail {
// What one answer may hold, decoded, and how many JSON values. Real answers are a few KB and a few hundred
// values; those of mods with hundreds of releases and long changelogs some hundred KB and some thousand. Six are
// read at a time, and a parsed value takes tens of bytes whatever its text, so both are bounded.
inline constexpr qint64 MAX_ANSWER = 2 * 1024 * 1024;
inline constexpr qint64 MAX_VALUES = 100000;
QString norm_gv(const std::optional<QString> &v);
// Channel word in lower case -> rank; a version without a channel ranks STABLE_RANK.
inline constexpr qint64 STABLE_RANK = 2;
qint64 channel_rank(const QString &word);
// RFC 3986: unreserved ASCII kept, every other byte of the UTF-8 form as upper-case %XX.
QByteArray encode_segment(const QString &text);
} // namespace detail

} // namespace thornmere::moddb
