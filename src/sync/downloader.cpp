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
#include <atomic>
#include <coroutine>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace thornmere::downloader {

namespace {

constexpr qint64 PIECE_SIZE = 64 * 1024;

QString native(const QString &path) { return QDir::toNativeSeparators(path); }

// Resumes a coroutine from the event loop, so that whoever wakes it finishes its own step first.
void resume_later(QObject *context, std::coroutine_handle<> handle) {
    QMetaObject::invokeMethod(
        context, [handle] { handle.resume(); }, Qt::QueuedConnection);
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

void emit_event(const ProgressCb &progress, const manifest::ModEntry &entry, int index, int total, ModStatus status,
                const QString &message = {}) {
    if (progress)
        progress(ModProgress{index, total, entry.name, status, message});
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
    CancelFlag cancel;
    std::shared_ptr<detail::RunGuards> guards = std::make_shared<detail::RunGuards>();
    CancelFlag stop = make_cancel_flag();
    std::exception_ptr caller_error; // thrown by `progress`
    std::mutex order;                // mods begin, and are announced, in manifest order
    std::size_t next = 0;            // the next one to begin
    QObject context;                 // on the run's thread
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
            send(state, {i, {detail::Outcome::Status::Failed, QStringLiteral("cancelled"), std::nullopt}, {}});
            continue;
        }
        emit_event(state.relay, state.manifest.mods[i], int(i) + 1, int(total), ModStatus::Resolving);
        return i;
    }
    return LANE_ENDED;
}

bool may_end_a_mod(ModStatus status) {
    return status == ModStatus::Done || status == ModStatus::Skipped || status == ModStatus::Failed;
}

// `first`: the mod the run began for this lane, if any.
QCoro::Task<void> run_lane(std::shared_ptr<RunState> state, std::size_t first) {
    const http::Client client{&http::thread_manager(), config::timeouts().sync, true};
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
                                                             state->manifest.game_version, state->mods_dir, int(i) + 1,
                                                             total, progress, state->cancel, state->guards);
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

QString to_text(ModStatus status) {
    switch (status) {
    case ModStatus::Resolving:
        return QStringLiteral("resolving");
    case ModStatus::Downloading:
        return QStringLiteral("downloading");
    case ModStatus::Retrying:
        return QStringLiteral("retrying");
    case ModStatus::Skipped:
        return QStringLiteral("skipped");
    case ModStatus::Done:
        return QStringLiteral("done");
    case ModStatus::Failed:
        return QStringLiteral("failed");
    }
    return {};
}

QString retry_note(int attempt, std::chrono::milliseconds wait) {
    const qint64 seconds = std::max<qint64>(1, (wait.count() + 999) / 1000);
    return QStringLiteral("%1 of %2, in %3 s").arg(attempt).arg(http::PLAYER_RETRIES).arg(seconds);
}

namespace detail {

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
            std::erase_if(managed,
                          [&file = name](const auto &entry) { return filenames::same_file(entry.first, file); });
        }
    }
    return removed;
}

} // namespace detail

namespace {

using detail::Outcome;

// One mod of a run, as its steps share it.
struct ModTask {
    manifest::ModEntry entry;
    QString mods_dir;
    int index = 0;
    int total = 0;
    ProgressCb progress;
    CancelFlag cancel;
    std::shared_ptr<detail::RunGuards> guards;

    bool cancelled() const { return cancel && cancel->load(); }
    void tell(ModStatus status, const QString &message = {}) const {
        emit_event(progress, entry, index, total, status, message);
    }
    Outcome failed(const QString &message) const {
        tell(ModStatus::Failed, message);
        return {Outcome::Status::Failed, message, std::nullopt};
    }
    // With copies of what the event needs: a request keeps it for its retries.
    http::RetryFn on_retry() const {
        return [progress = progress, entry = entry, index = index,
                total = total](int attempt, std::chrono::milliseconds wait, const QString &) {
            emit_event(progress, entry, index, total, ModStatus::Retrying, retry_note(attempt, wait));
        };
    }
};

Outcome cancelled_outcome() { return {Outcome::Status::Failed, QStringLiteral("cancelled"), std::nullopt}; }

// The errors that fail one mod, which then stands in the result with their message; any other ends the run.
bool fails_the_mod_alone(const Error &error) {
    return dynamic_cast<const moddb::ModNotFound *>(&error) ||
           dynamic_cast<const moddb::NoCompatibleRelease *>(&error) || dynamic_cast<const http::HttpError *>(&error) ||
           dynamic_cast<const FileError *>(&error);
}

std::optional<QString> repeated_entry(const ModTask &task, const QString &ref) {
    if (!task.guards)
        return std::nullopt;
    const auto first = task.guards->first_entry_of_ref.find(ref);
    if (first == task.guards->first_entry_of_ref.end() || first->second == task.index)
        return std::nullopt;
    return QStringLiteral("The pack lists the mod %1 more than once; only its first entry is used")
        .arg(json::quoted(ref));
}

// What the Mod DB lists for the mod, the release chosen of it, and the name its file has in the Mods folder.
struct Choice {
    std::vector<moddb::Release> releases;
    moddb::Release chosen;
    std::optional<QString> release_name;
    std::optional<QString> url_name;
    QString target;
    QString version() const { return QStringLiteral("v%1").arg(chosen.modversion); }
};

// Asks the Mod DB for the mod's releases, chooses one, and names its file (an empty target when it has no
// usable name).
QCoro::Task<Choice> choose_release(const ModTask &task, moddb::ModDbClient &moddb, const QString &ref,
                                   const QString &game_version) {
    Choice choice;
    choice.releases = co_await moddb.fetch_releases(ref, task.on_retry());
    choice.chosen = moddb::pick_release(choice.releases, game_version, task.entry.pinned_version);
    choice.release_name = release_file_name(choice.chosen);
    choice.url_name = url_file_name(choice.chosen);
    choice.target = choice.release_name ? *choice.release_name : choice.url_name.value_or(QString());
    co_return choice;
}

std::optional<QString> refused_file_name(const ModTask &task, const Choice &choice) {
    if (const auto refusal = refused_target(choice.chosen))
        return refusal;
    if (choice.target.isEmpty())
        return QStringLiteral("The Mod DB gives no usable file name for version %1 of %2")
            .arg(choice.chosen.modversion, task.entry.name);
    return std::nullopt;
}

// The files the mod keeps and may delete, claimed for the run; why not, when another mod has them.
std::optional<QString> claim_files(const ModTask &task, const Choice &choice) {
    if (!task.guards)
        return std::nullopt;
    detail::RunGuards::Claim claim{task.entry.name, keys_of(detail::release_filenames(choice.chosen)), {}};
    std::set<QString> names;
    for (const auto &release : choice.releases)
        names.merge(detail::release_filenames(release));
    claim.family = keys_of(names);
    std::lock_guard lock(task.guards->mutex);
    const auto clash = clash_with_claims(*task.guards, claim, names);
    if (!clash)
        task.guards->claims.push_back(std::move(claim));
    return clash;
}

Outcome keep_present(const ModTask &task, const Choice &choice) {
    const QString present = choice.release_name && entry_exists(task.mods_dir, *choice.release_name)
                                ? *choice.release_name
                                : *choice.url_name;
    const auto removed = detail::remove_stale_versions(task.mods_dir, choice.releases, present);
    task.tell(ModStatus::Skipped,
              with_count(QStringLiteral("v%1 present").arg(choice.chosen.modversion), "removed", removed.size()));
    return {Outcome::Status::Skipped, choice.chosen.modversion, present};
}

// The target's name is held while its file is written: another mod of the run that wants it is told so.
WritingClaim claim_writing(const ModTask &task, const QString &target) {
    if (!task.guards)
        return WritingClaim({}, {});
    const QString key = filenames::key(target);
    std::lock_guard lock(task.guards->mutex);
    task.guards->writing.insert(key);
    return WritingClaim(task.guards, key);
}

// Where a mod's file is written: its body streams into the part file, which replaces the target once whole.
// A failed try is tried again inside http::stream_async (http::PLAYER_RETRIES), and each try starts the
// part file over.
QCoro::Task<void> write_mod_file(const http::Client &client, const QString &moddb_base, const ModTask &task,
                                 const Choice &choice) {
    QUrl url(choice.chosen.mainfile);
    // Older answers name the file relative to the Mod DB's own site.
    if (url.isRelative())
        url = QUrl(moddb_base).resolved(url);
    http::require_secure(url, QStringLiteral("the file of %1").arg(task.entry.name));

    const QString target_path = QDir(task.mods_dir).filePath(choice.target);
    PartFile part(target_path + QStringLiteral(".part"));
    // Whatever the answer announces or inflates to, the disk keeps the room the system needs.
    files::SpaceCheck space(task.mods_dir, QStringLiteral("download %1").arg(choice.target));
    http::Request req = http::request(client, url);
    req.cancel = task.guards ? task.guards->abort : task.cancel;
    req.retries = http::PLAYER_RETRIES;
    req.restartable = true;
    req.on_retry = task.on_retry();
    bool started = false;
    co_await http::stream_async(
        *client.manager, std::move(req), PIECE_SIZE,
        [&](const http::Head &head) {
            // A try after a failed one starts the file over: it never holds bytes of two tries.
            if (std::exchange(started, true))
                task.tell(ModStatus::Downloading, choice.version());
            part.file().close();
            // A fresh file, never one planted under this name (a link would lead the write elsewhere).
            (void)files::remove_file(part.file().fileName());
            // Compressed, the body takes at least about its length as sent.
            space.begin(http::content_length(head).value_or(head.encoded_length.value_or(-1)));
            if (!part.file().open(QIODevice::WriteOnly | QIODevice::NewOnly))
                throw FileError(files::write_error_text(part.file()));
        },
        [&part, &space, &task](const QByteArray &piece) {
            if (task.cancelled())
                throw Cancelled(QStringLiteral("cancelled"));
            space.writing(piece.size());
            files::write_all(part.file(), piece);
        });
    files::flush(part.file());
    part.file().close();
    if (const auto reason = files::replace_file(part.file().fileName(), target_path))
        throw FileError(QStringLiteral("Cannot put %1 in place: %2").arg(native(target_path), *reason));
    part.kept();
}

Outcome installed(const ModTask &task, const Choice &choice) {
    const auto replaced = detail::remove_stale_versions(task.mods_dir, choice.releases, choice.target);
    task.tell(ModStatus::Done, with_count(choice.version(), "replaced", replaced.size()));
    return {Outcome::Status::Installed, choice.chosen.modversion, choice.target};
}

} // namespace

namespace detail {

QCoro::Task<Outcome> download_one(http::Client client, moddb::ModDbClient &moddb, manifest::ModEntry entry,
                                  QString game_version, QString mods_dir, int index, int total, ProgressCb progress,
                                  CancelFlag cancel, std::shared_ptr<RunGuards> guards) {
    const ModTask task{std::move(entry),  std::move(mods_dir), index, total, std::move(progress),
                       std::move(cancel), std::move(guards)};
    if (task.cancelled())
        co_return cancelled_outcome();
    const QString ref = task.entry.ref();
    if (const auto repeated = repeated_entry(task, ref))
        co_return task.failed(*repeated);

    try {
        const Choice choice = co_await choose_release(task, moddb, ref, game_version);
        if (const auto refusal = refused_file_name(task, choice))
            co_return task.failed(*refusal);
        if (const auto clash = claim_files(task, choice))
            co_return task.failed(*clash);
        if (already_present(task.mods_dir, choice.chosen))
            co_return keep_present(task, choice);
        task.tell(ModStatus::Downloading, choice.version());
        const WritingClaim writing = claim_writing(task, choice.target);
        co_await write_mod_file(client, moddb.base(), task, choice);
        co_return installed(task, choice);
    } catch (const Cancelled &) {
        co_return cancelled_outcome(); // without an event
    } catch (const Error &e) {
        if (!fails_the_mod_alone(e))
            throw;
        co_return task.failed(e.message());
    }
}

} // namespace detail

QCoro::Task<DownloadResult> download_modpack(manifest::Manifest manifest, QString mods_dir, ProgressCb progress,
                                             int concurrency, CancelFlag cancel, bool remove_orphans) {
    if (!QDir().mkpath(mods_dir) || !QFileInfo(mods_dir).isDir())
        throw FileError(QStringLiteral("Cannot create the Mods folder %1").arg(native(mods_dir)));
    if (!cancel)
        cancel = make_cancel_flag();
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
            QMetaObject::invokeMethod(
                &run->context, [run, event] { deliver(*run, event); }, Qt::QueuedConnection);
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
            if (outcome.status == detail::Outcome::Status::Installed)
                result.installed.push_back(entry.name);
            else if (outcome.status == detail::Outcome::Status::Skipped)
                result.skipped.push_back(entry.name);
            else
                result.failed.emplace_back(entry.name, outcome.detail);
            if (outcome.status != detail::Outcome::Status::Failed && outcome.target && !outcome.target->isEmpty())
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
