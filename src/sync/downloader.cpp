#include "sync/downloader.h"

#include "modules/config.h"
#include "modules/installer.h"
#include "platform/filenames.h"
#include "platform/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QThread>

#include <algorithm>
#include <utility>
#include <atomic>
#include <coroutine>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace thornmere::downloader {

namespace {

constexpr qint64 PIECE_SIZE = 64 * 1024;

std::atomic<qint64> step_timeout_ms{60000};

QString native(const QString &path) { return QDir::toNativeSeparators(path); }

// Resumes a coroutine from the event loop, so that whoever wakes it finishes its own step first.
void resume_later(QObject *context, std::coroutine_handle<> handle) {
    QMetaObject::invokeMethod(context, [handle] { handle.resume(); }, Qt::QueuedConnection);
}

struct Finished {
    std::size_t index = 0;
    detail::Outcome outcome;
    std::exception_ptr error;
    // The mod's last event travels with its outcome, so outcomes come in the order the caller saw mods end.
    std::optional<ModProgress> last_event;
};

// Outcomes in the order the mods finish, for the one consumer on the run's thread.
class Mailbox {
public:
    explicit Mailbox(QObject *context) : context_(context) {}

    void push(Finished item) {
        items_.push_back(std::move(item));
        if (waiter_)
            resume_later(context_, std::exchange(waiter_, {}));
    }

    auto next() {
        struct Awaiter {
            Mailbox &box;
            bool await_ready() const { return !box.items_.empty(); }
            void await_suspend(std::coroutine_handle<> h) { box.waiter_ = h; }
            Finished await_resume() {
                Finished item = std::move(box.items_.front());
                box.items_.pop_front();
                return item;
            }
        };
        return Awaiter{*this};
    }

private:
    QObject *context_;
    std::deque<Finished> items_;
    std::coroutine_handle<> waiter_;
};

void emit_event(const ProgressCb &progress, const manifest::ModEntry &entry, int index, int total, const char *status,
                const QString &message = {}) {
    if (progress)
        progress(ModProgress{index, total, entry.name, QString::fromLatin1(status), message});
}

bool entry_exists(const QString &mods_dir, const QString &name) {
    return QFileInfo::exists(QDir(mods_dir).filePath(name));
}

// Deletes the file `name` of the Mods folder: true when it was there and is gone. A folder of that name (or a
// link to one) is no mod's file and stays.
bool delete_mod_file(const QString &mods_dir, const QString &name) {
    const QString path = QDir(mods_dir).filePath(name);
    const QFileInfo file(path);
    return file.exists() && !file.isDir() && !files::remove_file(path);
}

std::optional<QString> release_name_as_given(const moddb::Release &release) {
    return filenames::final_path_component(release.filename);
}

std::optional<QString> url_name_as_given(const moddb::Release &release) {
    if (release.mainfile.isEmpty())
        return std::nullopt;
    return filenames::final_path_component(release.mainfile.section(QLatin1Char('?'), 0, 0));
}

// A name that is ours to write and delete: storable everywhere and none of the launcher's own files.
std::optional<QString> usable_name(std::optional<QString> name) {
    if (name && (!filenames::is_plain_name(*name) || detail::is_reserved_name(*name)))
        return std::nullopt;
    return name;
}

std::optional<QString> release_file_name(const moddb::Release &release) {
    return usable_name(release_name_as_given(release));
}

// The URL names the file only when its path ends in a mod's file name.
std::optional<QString> url_file_name(const moddb::Release &release) {
    const auto name = usable_name(url_name_as_given(release));
    if (name && !filenames::is_mod_file_name(*name))
        return std::nullopt;
    return name;
}

// Why the chosen release's file cannot be stored under the name the Mod DB gives it, if so.
std::optional<QString> refused_target(const moddb::Release &release) {
    std::optional<QString> given = release_name_as_given(release);
    if (!given)
        given = url_name_as_given(release);
    if (!given)
        return std::nullopt;
    if (const auto why = filenames::why_unusable(*given))
        return QStringLiteral("The Mod DB names the file %1, which %2").arg(json::quoted(*given), *why);
    return std::nullopt;
}

// The part file goes away on every way out except a completed move.
class PartFile {
public:
    explicit PartFile(QString path) : file_(std::move(path)) {}
    ~PartFile() {
        file_.close();
        if (!kept_)
            (void)files::remove_file(file_.fileName());
    }
    QFile &file() { return file_; }
    void kept() { kept_ = true; }

private:
    QFile file_;
    bool kept_ = false;
};

class WritingClaim {
public:
    WritingClaim(std::shared_ptr<detail::RunGuards> guards, QString name)
        : guards_(std::move(guards)), name_(std::move(name)) {}
    ~WritingClaim() {
        if (guards_) {
            std::lock_guard lock(guards_->mutex);
            guards_->writing.erase(name_);
        }
    }
    WritingClaim(const WritingClaim &) = delete;
    WritingClaim &operator=(const WritingClaim &) = delete;

private:
    std::shared_ptr<detail::RunGuards> guards_;
    QString name_;
};

std::set<QString> keys_of(const std::set<QString> &names) {
    std::set<QString> keys;
    for (const QString &name : names)
        keys.insert(filenames::key(name));
    return keys;
}

std::optional<QString> first_common(const std::set<QString> &a, const std::set<QString> &b) {
    for (const QString &k : a)
        if (b.count(k))
            return k;
    return std::nullopt;
}

// Two entries of one mod (or of mods sharing a file) would delete each other's files: the later one to
// resolve is refused, and the earlier one's files stand.
std::optional<QString> clash_with_claims(const detail::RunGuards &guards, const detail::RunGuards::Claim &mine,
                                         const std::set<QString> &my_names) {
    for (const auto &other : guards.claims) {
        auto shared = first_common(other.kept, mine.family);
        if (!shared)
            shared = first_common(mine.kept, other.family);
        if (!shared)
            continue;
        QString shown = *shared;
        for (const QString &name : my_names)
            if (filenames::key(name) == *shared)
                shown = name;
        if (guards.writing.count(*shared))
            return QStringLiteral("Another mod of this pack is already downloading %1").arg(shown);
        return QStringLiteral("The pack lists one mod twice: %1 shares the file %2 with %3")
            .arg(json::quoted(mine.mod), shown, json::quoted(other.mod));
    }
    return std::nullopt;
}

QString with_count(QString text, const char *word, std::size_t k) {
    if (k > 0)
        text += QStringLiteral(" (%1 %2 old)").arg(QLatin1String(word)).arg(k);
    return text;
}

// Everything the mods touch. Each of the run's lanes is a thread with a network manager of its own, so
// six transfers never queue behind each other's decryption and file writes. The run begins the first mods,
// the lanes the rest, in manifest order; events and outcomes go to the run's thread, which alone calls the
// caller, as queued calls: that thread takes them in the order they were made, whichever thread made them.
struct RunState {
    manifest::Manifest manifest;
    QString mods_dir;
    QString moddb_base;
    ProgressCb progress; // the caller's, on the run's thread
    ProgressCb relay;    // hands an event over to the run's thread; empty when the caller takes none
    http::CancelFlag cancel;
    std::shared_ptr<detail::RunGuards> guards = std::make_shared<detail::RunGuards>();
    http::CancelFlag stop = http::make_cancel_flag();
    std::exception_ptr caller_error; // thrown by `progress`
    std::mutex order;     // mods begin, and are announced, in manifest order
    std::size_t next = 0; // the next one to begin
    QObject context; // on the run's thread
    Mailbox mailbox{&context};
};

// Mods not yet begun end at once; transfers in flight abort.
void wind_down(RunState &state) {
    state.stop->store(true);
    state.guards->abort->store(true);
}

// No mod left: what begin_next gives then, and what a lane sends when it has ended; never a mod's index.
constexpr std::size_t LANE_ENDED = std::numeric_limits<std::size_t>::max();

// On the run's thread.
void deliver(RunState &run, const ModProgress &event) {
    try {
        run.progress(event);
    } catch (...) {
        // As if the mod had raised it: the run winds down and ends with it.
        if (!run.caller_error)
            run.caller_error = std::current_exception();
        wind_down(run);
    }
}

void send(RunState &state, Finished finished) {
    QMetaObject::invokeMethod(
        &state.context,
        [run = &state, f = std::move(finished)]() mutable {
            if (f.last_event)
                deliver(*run, *f.last_event);
            run->mailbox.push(std::move(f));
        },
        Qt::QueuedConnection);
}

// The next mod to begin, announced as it begins; LANE_ENDED when none is left. Mods that may no longer
// begin end here, in manifest order.
std::size_t begin_next(RunState &state) {
    const std::size_t total = state.manifest.mods.size();
    std::lock_guard lock(state.order);
    while (state.next < total) {
        const std::size_t i = state.next++;
        // The player's flag first: a lane woken by the cancel may get here before the cancel reaches `stop`.
        if (state.cancel->load() || state.stop->load()) {
            send(state, {i, {QStringLiteral("failed"), QStringLiteral("cancelled"), std::nullopt}, {}});
            continue;
        }
        emit_event(state.relay, state.manifest.mods[i], int(i) + 1, int(total), "resolving");
        return i;
    }
    return LANE_ENDED;
}

bool may_end_a_mod(const QString &status) {
    return status == QLatin1String("done") || status == QLatin1String("skipped") || status == QLatin1String("failed");
}

// `first`: the mod the run began for this lane, if any.
QCoro::Task<void> run_lane(std::shared_ptr<RunState> state, std::size_t first) {
    const http::Client client{&http::thread_manager(), detail::step_timeout(), true};
    // The Mod DB requests watch the same flag as the file transfers: a cancel or a run-ending error stops
    // an answer that is still on its way.
    moddb::ModDbClient moddb(client, state->moddb_base, state->guards->abort);
    co_await moddb.open();
    const int total = int(state->manifest.mods.size());
    // An event that may be its mod's last waits for the mod's next event or its outcome.
    std::optional<ModProgress> held;
    ProgressCb progress;
    if (state->relay) {
        progress = [&held, relay = state->relay](const ModProgress &event) {
            if (held)
                relay(*std::exchange(held, std::nullopt));
            if (may_end_a_mod(event.status))
                held = event;
            else
                relay(event);
        };
    }
    for (std::size_t i = first; i != LANE_ENDED; i = begin_next(*state)) {
        Finished finished{i, {}, {}, {}};
        try {
            finished.outcome = co_await detail::download_one(client, moddb, state->manifest.mods[i],
                                                             state->manifest.game_version, state->mods_dir,
                                                             int(i) + 1, total, progress, state->cancel,
                                                             state->guards);
        } catch (...) {
            finished.error = std::current_exception();
        }
        finished.last_event = std::exchange(held, std::nullopt);
        send(*state, std::move(finished));
    }
    co_await moddb.close();
}

// The lanes' threads, waited for on every way out of the run; one that is cut short stops them first.
class Lanes {
public:
    explicit Lanes(std::shared_ptr<RunState> state) : state_(std::move(state)) {}
    Lanes(const Lanes &) = delete;
    Lanes &operator=(const Lanes &) = delete;
    ~Lanes() {
        if (std::any_of(threads_.begin(), threads_.end(), [](const auto &t) { return !t->isFinished(); })) {
            wind_down(*state_);
        }
        for (const auto &thread : threads_)
            thread->wait();
    }

    void start(std::size_t first) {
        threads_.emplace_back(QThread::create([state = state_, first] {
            Finished ended{LANE_ENDED, {}, {}, {}};
            try {
                http::run_blocking(run_lane(state, first));
            } catch (...) {
                ended.error = std::current_exception();
            }
            send(*state, std::move(ended));
        }));
        threads_.back()->setObjectName(QStringLiteral("Mod lane"));
        threads_.back()->start();
    }
    std::size_t size() const { return threads_.size(); }

private:
    std::shared_ptr<RunState> state_;
    std::vector<std::unique_ptr<QThread>> threads_;
};

} // namespace

QString retry_note(int attempt, std::chrono::milliseconds wait) {
    const qint64 seconds = std::max<qint64>(1, (wait.count() + 999) / 1000);
    return QStringLiteral("%1 of %2, in %3 s").arg(attempt).arg(http::PLAYER_RETRIES).arg(seconds);
}

namespace detail {

std::chrono::milliseconds step_timeout() { return std::chrono::milliseconds(step_timeout_ms.load()); }
void set_step_timeout(std::chrono::milliseconds timeout) { step_timeout_ms.store(timeout.count()); }

std::optional<QString> final_path_component(const QString &text) { return filenames::final_path_component(text); }

bool is_plain_file_name(const QString &name) { return filenames::is_plain_name(name); }

bool is_reserved_name(const QString &name) {
    // As Windows opens the name: a trailing dot, a NUL or another letter case still reaches our own file.
    // Names that go on from one with a dot are its temporaries, which the next write of it removes.
    const QString opened = filenames::windows_identity(name);
    for (const char *own : {MANAGED_FILE, installer::PACK_STATE_FILE}) {
        const QString file = filenames::windows_identity(QLatin1String(own));
        if (opened == file || opened.startsWith(file + QLatin1Char('.')))
            return true;
    }
    return false;
}

ManagedMap load_managed(const QString &mods_dir) {
    ManagedMap managed;
    const auto value = json::read_file_or_absent(QDir(mods_dir).filePath(QLatin1String(MANAGED_FILE)));
    if (!value || !value->is_object())
        return managed;
    for (auto it = value->begin(); it != value->end(); ++it)
        managed.emplace_back(json::qstr(it.key()), json::to_text(it.value()));
    return managed;
}

void save_managed(const QString &mods_dir, const ManagedMap &managed) {
    json::Json object = json::Json::object();
    for (const auto &[name, ref] : managed)
        object[json::sstr(name)] = json::sstr(ref);
    json::write_file_quietly(QDir(mods_dir).filePath(QLatin1String(MANAGED_FILE)), json::sorted_object(object));
}

std::set<QString> release_filenames(const moddb::Release &release) {
    std::set<QString> names;
    if (auto name = release_file_name(release))
        names.insert(*name);
    if (auto name = url_file_name(release))
        names.insert(*name);
    return names;
}

bool already_present(const QString &mods_dir, const moddb::Release &release) {
    const auto names = release_filenames(release);
    return std::any_of(names.begin(), names.end(), [&](const QString &n) { return entry_exists(mods_dir, n); });
}

std::vector<QString> remove_stale_versions(const QString &mods_dir, const std::vector<moddb::Release> &releases,
                                           const QString &keep) {
    // One spelling per file: where letter case does not count, a case variant of `keep` is the kept file.
    std::map<QString, QString> names;
    for (const auto &release : releases)
        for (const QString &name : release_filenames(release))
            names.emplace(filenames::key(name), name);
    names.erase(filenames::key(keep));
    std::vector<QString> removed;
    for (const auto &[key, name] : names)
        if (delete_mod_file(mods_dir, name))
            removed.push_back(name);
    return removed;
}

void map_file(ManagedMap &managed, const QString &name, const QString &ref) {
    auto it = std::find_if(managed.begin(), managed.end(),
                           [&](const auto &entry) { return filenames::same_file(entry.first, name); });
    if (it == managed.end()) {
        managed.emplace_back(name, ref);
        return;
    }
    *it = {name, ref};
    managed.erase(std::remove_if(std::next(it), managed.end(),
                                 [&](const auto &entry) { return filenames::same_file(entry.first, name); }),
                  managed.end());
}

std::vector<QString> apply_orphan_removal(const QString &mods_dir, ManagedMap &managed,
                                          const std::set<QString> &current_refs) {
    const ManagedMap snapshot = managed;
    // A key naming the same file as one of a current mod (another spelling, where case does not count) is
    // that mod's file, not an orphan.
    std::set<QString> current_files;
    for (const auto &[name, ref] : snapshot)
        if (current_refs.count(ref))
            current_files.insert(filenames::key(name));
    std::vector<QString> removed;
    for (const auto &[name, ref] : snapshot) {
        if (current_refs.count(ref) || current_files.count(filenames::key(name)) || !is_plain_file_name(name) ||
            is_reserved_name(name))
            continue;
        if (delete_mod_file(mods_dir, name)) {
            removed.push_back(name);
            std::erase_if(managed, [&file = name](const auto &entry) { return filenames::same_file(entry.first, file); });
        }
    }
    return removed;
}

QCoro::Task<Outcome> download_one(http::Client client, moddb::ModDbClient &moddb, manifest::ModEntry entry,
                                  QString game_version, QString mods_dir, int index, int total, ProgressCb progress,
                                  http::CancelFlag cancel, std::shared_ptr<RunGuards> guards) {
    const auto cancelled = [] { return Outcome{QStringLiteral("failed"), QStringLiteral("cancelled"), std::nullopt}; };
    const auto is_cancelled = [&cancel] { return cancel && cancel->load(); };
    if (is_cancelled())
        co_return cancelled();

    const QString ref = entry.ref();
    if (guards) {
        const auto first = guards->first_entry_of_ref.find(ref);
        if (first != guards->first_entry_of_ref.end() && first->second != index) {
            const QString message = QStringLiteral("The pack lists the mod %1 more than once; only its first entry is used")
                                        .arg(json::quoted(ref));
            emit_event(progress, entry, index, total, "failed", message);
            co_return Outcome{QStringLiteral("failed"), message, std::nullopt};
        }
    }
    const auto on_retry = [progress, entry, index, total](int attempt, std::chrono::milliseconds wait, const QString &) {
        emit_event(progress, entry, index, total, "retrying", retry_note(attempt, wait));
    };
    std::vector<moddb::Release> releases;
    moddb::Release chosen;
    std::optional<QString> failure;
    try {
        releases = co_await moddb.fetch_releases(ref, on_retry);
        chosen = moddb::pick_release(releases, game_version, entry.pinned_version);
    } catch (const moddb::ModNotFound &e) {
        failure = e.message();
    } catch (const moddb::NoCompatibleRelease &e) {
        failure = e.message();
    } catch (const http::HttpError &e) {
        failure = e.message();
    } catch (const Cancelled &) {
        co_return cancelled();
    }

    const auto fail = [&](const QString &message) {
        emit_event(progress, entry, index, total, "failed", message);
        return Outcome{QStringLiteral("failed"), message, std::nullopt};
    };
    if (failure)
        co_return fail(*failure);

    const std::optional<QString> release_name = release_file_name(chosen);
    const std::optional<QString> url_name = url_file_name(chosen);
    const std::optional<QString> target = release_name ? release_name : url_name;
    if (const auto refusal = refused_target(chosen))
        co_return fail(*refusal);
    if (!target)
        co_return fail(QStringLiteral("The Mod DB gives no usable file name for version %1 of %2")
                           .arg(chosen.modversion, entry.name));

    if (guards) {
        RunGuards::Claim claim{entry.name, keys_of(release_filenames(chosen)), {}};
        std::set<QString> names;
        for (const auto &release : releases)
            names.merge(release_filenames(release));
        claim.family = keys_of(names);
        std::optional<QString> clash;
        {
            std::lock_guard lock(guards->mutex);
            clash = clash_with_claims(*guards, claim, names);
            if (!clash)
                guards->claims.push_back(std::move(claim));
        }
        if (clash)
            co_return fail(*clash);
    }

    if (already_present(mods_dir, chosen)) {
        const QString present = release_name && entry_exists(mods_dir, *release_name) ? *release_name : *url_name;
        const auto removed = remove_stale_versions(mods_dir, releases, present);
        emit_event(progress, entry, index, total, "skipped",
                   with_count(QStringLiteral("v%1 present").arg(chosen.modversion), "removed", removed.size()));
        co_return Outcome{QStringLiteral("skipped"), chosen.modversion, present};
    }

    emit_event(progress, entry, index, total, "downloading", QStringLiteral("v%1").arg(chosen.modversion));

    std::optional<WritingClaim> claim;
    if (guards) {
        const QString key = filenames::key(*target);
        std::lock_guard lock(guards->mutex);
        guards->writing.insert(key);
        claim.emplace(guards, key);
    }

    const QString target_path = QDir(mods_dir).filePath(*target);
    bool was_cancelled = false;
    try {
        QUrl url(chosen.mainfile);
        // Older answers name the file relative to the Mod DB's own site.
        if (url.isRelative())
            url = QUrl(moddb.base()).resolved(url);
        http::require_secure(url, QStringLiteral("the file of %1").arg(entry.name));

        PartFile part(target_path + QStringLiteral(".part"));
        // Whatever the answer announces or inflates to, the disk keeps the room the system needs.
        files::SpaceCheck space(mods_dir, QStringLiteral("download %1").arg(*target));
        http::Request req = http::request(client, url);
        req.cancel = guards ? guards->abort : cancel;
        req.retries = http::PLAYER_RETRIES;
        req.restartable = true;
        req.on_retry = on_retry;
        bool started = false;
        co_await http::stream_async(
            *client.manager, std::move(req), PIECE_SIZE,
            [&](const http::Head &head) {
                // A try after a failed one starts the file over: it never holds bytes of two tries.
                if (std::exchange(started, true))
                    emit_event(progress, entry, index, total, "downloading", QStringLiteral("v%1").arg(chosen.modversion));
                part.file().close();
                // A fresh file, never one planted under this name (a link would lead the write elsewhere).
                (void)files::remove_file(part.file().fileName());
                // Compressed, the body takes at least about its length as sent.
                space.begin(head.content_length ? head.content_length->toLongLong() : head.encoded_length.value_or(-1));
                if (!part.file().open(QIODevice::WriteOnly | QIODevice::NewOnly))
                    throw FileError(files::write_error_text(part.file()));
            },
            [&part, &space, &is_cancelled](const QByteArray &piece) {
                if (is_cancelled())
                    throw Cancelled(QStringLiteral("cancelled"));
                space.writing(piece.size());
                files::write_all(part.file(), piece);
            });
        files::flush(part.file());
        part.file().close();
        if (const auto reason = files::replace_file(part.file().fileName(), target_path))
            throw FileError(QStringLiteral("Cannot put %1 in place: %2").arg(native(target_path), *reason));
        part.kept();
    } catch (const Cancelled &) {
        was_cancelled = true;
    } catch (const http::HttpError &e) {
        failure = e.message();
    } catch (const FileError &e) {
        failure = e.message();
    }
    if (was_cancelled)
        co_return cancelled();
    if (failure)
        co_return fail(*failure);

    const auto replaced = remove_stale_versions(mods_dir, releases, *target);
    emit_event(progress, entry, index, total, "done",
               with_count(QStringLiteral("v%1").arg(chosen.modversion), "replaced", replaced.size()));
    co_return Outcome{QStringLiteral("installed"), chosen.modversion, *target};
}

} // namespace detail

QCoro::Task<DownloadResult> download_modpack(manifest::Manifest manifest, QString mods_dir, ProgressCb progress,
                                             int concurrency, http::CancelFlag cancel, bool remove_orphans) {
    if (!QDir().mkpath(mods_dir) || !QFileInfo(mods_dir).isDir())
        throw FileError(QStringLiteral("Cannot create the Mods folder %1").arg(native(mods_dir)));
    if (!cancel)
        cancel = http::make_cancel_flag();
    const std::size_t total = manifest.mods.size();

    auto state = std::make_shared<RunState>();
    state->manifest = std::move(manifest);
    state->mods_dir = mods_dir;
    state->progress = std::move(progress);
    state->cancel = cancel;
    for (std::size_t i = 0; i < total; ++i) {
        try {
            state->guards->first_entry_of_ref.emplace(state->manifest.mods[i].ref(), int(i) + 1);
        } catch (const ValueError &) {
            // The mod's own task raises it, where the run expects its errors.
        }
    }

    const detail::ManagedMap previous = detail::load_managed(mods_dir);
    state->moddb_base = config::settings().moddb_api_base.value_or(moddb::API_BASE);
    if (state->progress) {
        state->relay = [run = state.get()](const ModProgress &event) {
            QMetaObject::invokeMethod(&run->context, [run, event] { deliver(*run, event); }, Qt::QueuedConnection);
        };
    }

    // A stalled transfer must notice the player's cancel without waiting for its next byte.
    state->guards->abort->follow(cancel);
    state->stop->follow(cancel); // Mod DB requests in flight too

    DownloadResult result;
    detail::ManagedMap mapped;
    std::exception_ptr error;
    {
        // The first mods all begin before any lane runs, so no other event can come before their "resolving".
        std::vector<std::size_t> firsts;
        for (std::size_t n = 0; n < std::min<std::size_t>(std::max(1, concurrency), total); ++n)
            firsts.push_back(begin_next(*state));
        Lanes lanes(state);
        for (const std::size_t first : firsts)
            lanes.start(first);
        // A lane sends every outcome before it says it has ended.
        for (std::size_t ended = 0; ended < lanes.size();) {
            Finished finished = co_await state->mailbox.next();
            if (finished.index == LANE_ENDED)
                ++ended;
            if (error)
                continue;
            if (finished.error) {
                // The rest are only waited for.
                error = finished.error;
                wind_down(*state);
                continue;
            }
            if (finished.index == LANE_ENDED)
                continue;
            const manifest::ModEntry &entry = state->manifest.mods[finished.index];
            const detail::Outcome &outcome = finished.outcome;
            if (outcome.status == QLatin1String("installed"))
                result.installed.push_back(entry.name);
            else if (outcome.status == QLatin1String("skipped"))
                result.skipped.push_back(entry.name);
            else
                result.failed.emplace_back(entry.name, outcome.detail);
            if (outcome.status != QLatin1String("failed") && outcome.target && !outcome.target->isEmpty())
                detail::map_file(mapped, *outcome.target, entry.ref());
        }
    }
    if (!error)
        error = state->caller_error;
    if (error)
        std::rethrow_exception(error);

    detail::ManagedMap managed = previous;
    for (const auto &[name, ref] : mapped)
        detail::map_file(managed, name, ref);
    std::erase_if(managed, [&](const auto &m) { return !entry_exists(mods_dir, m.first); });

    // A cancelled run keeps every file it did not finish with, those the pack has dropped included.
    if (remove_orphans && !cancel->load()) {
        std::set<QString> current_refs;
        for (const auto &entry : state->manifest.mods)
            current_refs.insert(entry.ref());
        result.removed_orphans = detail::apply_orphan_removal(mods_dir, managed, current_refs);
    }
    detail::save_managed(mods_dir, managed);
    co_return result;
}

} // namespace thornmere::downloader
