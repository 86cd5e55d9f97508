/*
 * Carries one cancel request from flag to flag: turning a flag true runs its watchers, and a
 * follower is a watcher that turns its own flag true. The atomic value can be read without the
 * mutex, which guards the watcher and follow lists.
 */
#include "platform/cancel.h"

namespace thornmere {

CancelState::~CancelState() {
    for (const auto &[upstream, ticket] : followed_)
        if (const CancelFlag alive = upstream.lock())
            alive->unwatch(ticket);
}

void CancelState::store(bool value, std::memory_order order) {
    if (!value) {
        value_.store(false, order);
        return;
    }
    // Only the change from false to true wakes anyone, so two flags that follow each other stop
    // here instead of calling back and forth.
    if (value_.exchange(true, order))
        return;
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lock(mutex_);
        for (const auto &watcher : watchers_)
            wake.push_back(watcher.second);
    }
    // Outside the lock: a woken flag may wake others, or be the last owner of a follower that unwatches.
    for (const auto &fn : wake)
        fn();
}

std::uint64_t CancelState::watch(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    watchers_.emplace_back(ticket, std::move(wake));
    return ticket;
}

void CancelState::unwatch(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    std::erase_if(watchers_, [ticket](const auto &watcher) { return watcher.first == ticket; });
}

void CancelState::follow(const std::shared_ptr<CancelState> &upstream) {
    if (!upstream || upstream.get() == this)
        return;
    // The weak pointer keeps upstream's watcher list from owning the follower.
    const std::uint64_t ticket = upstream->watch([follower = weak_from_this()] {
        if (const CancelFlag alive = follower.lock())
            alive->store(true);
    });
    {
        std::lock_guard lock(mutex_);
        followed_.emplace_back(upstream, ticket);
    }
    // Checked after watching, so a cancel between the two steps is not lost.
    if (upstream->load())
        store(true);
}

} // namespace thornmere
