/*
 * Asks the Mod DB for the releases of one mod and picks the one to install. ModDbClient::resolve
 * runs the whole path: fetch_releases sends the request, bounds the answer and parses it,
 * releases_from_payload checks its shape, and pick_release chooses by version key. A client built
 * without a shared http::Client needs open() before the first fetch, and close() drops only what
 * open() created. The parsing and choosing functions keep no state and work without a client.
 */
#include "modules/moddb.h"

#include <QNetworkAccessManager>
#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace thornmere::moddb {

namespace {

// Counts a JSON text's values without building them, and stops past `limit`: the one pass over an answer that
// costs no memory. A text that is not JSON counts as within the limit, for the parse to say what is wrong.
class ValueCount {
public:
    explicit ValueCount(qint64 limit) : limit_(limit) {}
    bool over() const { return count_ > limit_; }

    bool null() { return more(); }
    bool boolean(bool) { return more(); }
    bool number_integer(json::Json::number_integer_t) { return more(); }
    bool number_unsigned(json::Json::number_unsigned_t) { return more(); }
    bool number_float(json::Json::number_float_t, const json::Json::string_t &) { return more(); }
    bool string(json::Json::string_t &) { return more(); }
    bool binary(json::Json::binary_t &) { return more(); }
    bool start_object(std::size_t) { return more(); }
    // Keys are not counted, only values and containers: {"a":[1,2]} makes four, the object, the
    // array and two numbers.
    bool key(json::Json::string_t &) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return more(); }
    bool end_array() { return true; }
    // Stops the pass without touching the count, so over() remains false for a broken text that
    // had not yet passed the limit.
    bool parse_error(std::size_t, const std::string &, const json::Json::exception &) { return false; }

private:
    // Returning false ends the parse. With a limit of 3 the fourth value brings the count to 4,
    // the pass stops there, and over() is true.
    bool more() { return ++count_ <= limit_; }
    qint64 limit_;
    qint64 count_ = 0;
};

bool too_many_values(const QByteArray &text) {
    ValueCount count(detail::MAX_VALUES);
    // The result is ignored because false can mean a syntax error as well as too many values;
    // over() tells them apart. The last argument lets the pass end after the first complete value,
    // leaving trailing text to the real parse.
    json::Json::sax_parse(text.constBegin(), text.constEnd(), &count, json::Json::input_format_t::json, false);
    return count.over();
}

// Not anchored at the end, so further text is ignored: "1.20.4-rc.3" gives 1, 20, 4, rc, 3, while
// "1.20.0-dev.1" gives just 1, 20, 0 and has no channel. Here \d matches ASCII digits only, which
// digits_value relies on.
const QRegularExpression VERSION_RE = [] {
    QRegularExpression re(QStringLiteral("^v?(\\d+)\\.(\\d+)(?:\\.(\\d+))?(?:[-.]?(pre|rc)\\.?(\\d+))?"),
                          QRegularExpression::CaseInsensitiveOption);
    re.optimize();
    return re;
}();

// A run of ASCII digits by value; runs beyond qint64 saturate, which keeps their order against every
// smaller number.
qint64 digits_value(QStringView digits) {
    qint64 value = 0;
    for (QChar c : digits) {
        const int d = c.unicode() - '0';
        // Tested before multiplying, since signed overflow is undefined. At 922337203685477580 a
        // next digit 7 still fits and gives exactly the maximum, while 8 saturates.
        if (value > (std::numeric_limits<qint64>::max() - d) / 10)
            return std::numeric_limits<qint64>::max();
        value = value * 10 + d;
    }
    return value;
}

// `mainfile` and `filename`: an empty JSON value reads as no text at all.
QString text_or_empty(const json::Json &object, const char *key) {
    auto it = object.find(key);
    if (it == object.end() || json::is_empty_value(*it))
        return {};
    return json::to_text(*it);
}

// Only a wrong shape throws; a missing field becomes empty text. A release without a mainfile
// therefore stays in the list, and pick_release passes over it.
Release release_from_json(const json::Json &item, const QString &ref, std::size_t index) {
    if (!item.is_object())
        throw ModDbFormatError(QStringLiteral("The Mod DB answer for %1 is damaged: release %2 is not an object")
                                   .arg(json::quoted(ref))
                                   .arg(index));
    Release release;
    // A null version becomes "None", which never parses as a version.
    if (auto it = item.find("modversion"); it != item.end())
        release.modversion = json::to_text(*it);
    release.mainfile = text_or_empty(item, "mainfile");
    release.filename = text_or_empty(item, "filename");
    if (auto it = item.find("tags"); it != item.end() && !json::is_empty_value(*it)) {
        if (!it->is_array())
            throw ModDbFormatError(
                QStringLiteral("The Mod DB answer for %1 is damaged: the tags of release %2 are not a list")
                    .arg(json::quoted(ref))
                    .arg(index));
        // A null tag becomes empty text rather than an error, and so matches only an empty game
        // version.
        for (const auto &tag : *it)
            release.tags.push_back(tag.is_null() ? QString() : json::to_text(tag));
    }
    return release;
}

} // namespace

namespace detail {

// The ranks order the stages of one version: 1.20.0-pre.9 comes before 1.20.0-rc.1, and that
// before 1.20.0. Any other word ranks as stable.
qint64 channel_rank(const QString &word) {
    const QString w = word.toLower();
    if (w == QLatin1String("pre"))
        return 0;
    if (w == QLatin1String("rc"))
        return 1;
    return STABLE_RANK;
}

QString norm_gv(const std::optional<QString> &v) {
    const QString trimmed = v.value_or(QString()).trimmed();
    qsizetype i = 0;
    while (i < trimmed.size() && (trimmed[i] == QLatin1Char('v') || trimmed[i] == QLatin1Char('V')))
        ++i;
    return trimmed.mid(i);
}

QByteArray encode_segment(const QString &text) {
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    out.reserve(utf8.size() * 3);
    for (char ch : utf8) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would give negative
        // indexes into hex. "é" is the bytes C3 A9 and becomes "%C3%A9", and "/" becomes "%2F".
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

} // namespace detail

// A missing patch counts as 0, so "v1.20" and "1.20.0" give the same key. Text that does not match
// gets -1 in all five places and sorts below every version that does.
VersionKey parse_version(const std::optional<QString> &v) {
    const QString text = v.value_or(QString()).trimmed();
    const QRegularExpressionMatch m = VERSION_RE.match(text);
    if (!m.hasMatch())
        return VersionKey::unparseable();
    const bool has_patch = m.capturedLength(3) > 0;
    const bool has_channel = m.capturedLength(4) > 0;
    return VersionKey(digits_value(m.capturedView(1)), digits_value(m.capturedView(2)),
                      has_patch ? digits_value(m.capturedView(3)) : 0,
                      has_channel ? detail::channel_rank(m.captured(4)) : detail::STABLE_RANK,
                      has_channel ? digits_value(m.capturedView(5)) : 0);
}

// Zero means equal keys, not equal texts: "1.2" equals "1.2.0", and two unparseable texts are
// equal as well.
int compare_versions(const std::optional<QString> &a, const std::optional<QString> &b) {
    const auto ka = parse_version(a).as_tuple();
    const auto kb = parse_version(b).as_tuple();
    if (ka < kb)
        return -1;
    return kb < ka ? 1 : 0;
}

// Tags are compared as text once spaces and leading v's are gone, not as version keys: "v1.20.4"
// matches "1.20.4", but "1.20" does not match "1.20.0".
bool Release::supports(const std::optional<QString> &game_version) const {
    const QString wanted = detail::norm_gv(game_version);
    return std::any_of(tags.begin(), tags.end(), [&](const QString &tag) { return detail::norm_gv(tag) == wanted; });
}

std::vector<Release> releases_from_payload(const json::Json &payload, const QString &ref) {
    if (!payload.is_object())
        throw ModDbFormatError(
            QStringLiteral("The Mod DB answer for %1 is damaged: it is not a JSON object").arg(json::quoted(ref)));
    auto status_it = payload.find("statuscode");
    // Compared as text, so 200 passes as a number or as a string. The status is judged before
    // 'mod', so an error answer gives ModNotFound whatever else it holds.
    const QString status = status_it == payload.end() ? QStringLiteral("None") : json::to_text(*status_it);
    if (status != QLatin1String("200"))
        throw ModNotFound(QStringLiteral("Mod DB returned status %1 for %2").arg(status, json::quoted(ref)));

    std::vector<Release> releases;
    auto mod_it = payload.find("mod");
    // No mod or no releases is an empty list, not an error; pick_release then reports that nothing
    // fits.
    if (mod_it == payload.end() || json::is_empty_value(*mod_it))
        return releases;
    if (!mod_it->is_object())
        throw ModDbFormatError(
            QStringLiteral("The Mod DB answer for %1 is damaged: 'mod' is not an object").arg(json::quoted(ref)));
    auto rel_it = mod_it->find("releases");
    if (rel_it == mod_it->end() || json::is_empty_value(*rel_it))
        return releases;
    if (!rel_it->is_array())
        throw ModDbFormatError(
            QStringLiteral("The Mod DB answer for %1 is damaged: 'releases' is not a list").arg(json::quoted(ref)));
    releases.reserve(rel_it->size());
    std::size_t index = 0;
    for (const auto &item : *rel_it)
        releases.push_back(release_from_json(item, ref, index++));
    return releases;
}

Release pick_release(const std::vector<Release> &releases, const QString &game_version,
                     const std::optional<QString> &pinned_version) {
    // Points into the caller's vector, which outlives this call; the chosen release is returned as
    // a copy.
    std::vector<const Release *> usable;
    for (const Release &r : releases)
        if (!r.mainfile.isEmpty())
            usable.push_back(&r);

    // A pin overrides the game version: tags are not looked at, and the first release with an
    // equal key wins. There is no falling back to another version when the pin is not found.
    if (pinned_version && !pinned_version->isEmpty()) {
        for (const Release *r : usable)
            if (compare_versions(r->modversion, *pinned_version) == 0)
                return *r;
        throw NoCompatibleRelease(QStringLiteral("Pinned version %1 not found among %2 releases")
                                      .arg(json::quoted(*pinned_version))
                                      .arg(usable.size()));
    }

    // Keys parsed once each; the first of the largest keys in API order wins.
    const Release *best = nullptr;
    std::array<qint64, 5> best_key{};
    for (const Release *r : usable) {
        if (!r->supports(game_version))
            continue;
        const auto key = parse_version(r->modversion).as_tuple();
        // The test for no best yet is needed because the zeroed best_key is larger than an
        // unparseable key of -1s; a lone supported release with an odd version is still chosen.
        // Strict "less than" keeps the earlier of two equal keys.
        if (!best || best_key < key) {
            best = r;
            best_key = key;
        }
    }
    if (!best)
        throw NoCompatibleRelease(QStringLiteral("No release supports game version %1").arg(game_version));
    return *best;
}

// Ownership is settled here once, because after open() client_ is filled in either case and no
// longer tells.
ModDbClient::ModDbClient(std::optional<http::Client> client, QString base, CancelFlag stop)
    : client_(client), owns_(!client.has_value()), base_(std::move(base)), stop_(std::move(stop)) {}

ModDbClient::~ModDbClient() = default;

QCoro::Task<void> ModDbClient::open() {
    // Does nothing when a client is already there, so a shared one is kept and a second call is
    // harmless.
    if (!client_) {
        own_manager_ = std::make_unique<QNetworkAccessManager>();
        client_ = http::Client{own_manager_.get(), std::chrono::seconds(30), false};
    }
    co_return;
}

QCoro::Task<void> ModDbClient::close() {
    if (owns_ && client_) {
        // client_ holds a raw pointer to the manager, so it goes first. With both empty, open()
        // can make a new pair.
        client_.reset();
        own_manager_.reset();
    }
    co_return;
}

QUrl ModDbClient::request_url(const QString &ref) const {
    // Dots are unreserved, so encode_segment would leave these two names as they are.
    if (ref == QLatin1String(".") || ref == QLatin1String(".."))
        throw ValueError(QStringLiteral("Mod reference %1 cannot be asked of the Mod DB").arg(json::quoted(ref)));
    QByteArray base = QUrl(base_).toEncoded();
    // Cutting the trailing slashes leaves exactly one before "mod", however the base was written.
    while (base.endsWith('/'))
        base.chop(1);
    // The path is already percent-encoded, so it is read as encoded; taken as plain text, its
    // escapes could be interpreted differently.
    return QUrl::fromEncoded(base + "/mod/" + detail::encode_segment(ref), QUrl::StrictMode);
}

QCoro::Task<std::vector<Release>> ModDbClient::fetch_releases(QString ref, http::RetryFn on_retry) {
    if (!client_)
        throw AssertionError(QStringLiteral("use ModDbClient as an async context manager"));
    http::Request req = http::request(*client_, request_url(ref));
    req.cancel = stop_;
    req.retries = http::PLAYER_RETRIES;
    req.on_retry = std::move(on_retry);
    // Copied because req is moved into the call below, while the messages still need the host.
    const QUrl url = req.url;
    const http::Response response = co_await http::get_async(*client_->manager, std::move(req), detail::MAX_ANSWER);
    // Must come before parse_strict: a body within MAX_ANSWER can still hold enough tiny values to
    // grow many times over once parsed.
    if (too_many_values(response.body))
        throw http::HttpBodyError(QStringLiteral("The answer from %1 is too large (more than %2 values)")
                                      .arg(http::host_of(url))
                                      .arg(detail::MAX_VALUES));
    co_return releases_from_payload(
        json::parse_strict(response.body, QStringLiteral("The Mod DB answer from %1").arg(http::host_of(url))), ref);
}

// Errors of both steps pass through. A mod without releases ends in NoCompatibleRelease, not
// ModNotFound.
QCoro::Task<Release> ModDbClient::resolve(QString ref, QString game_version, std::optional<QString> pinned_version) {
    const std::vector<Release> releases = co_await fetch_releases(ref);
    co_return pick_release(releases, game_version, pinned_version);
}

} // namespace thornmere::moddb
