#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace thornmere {

// A cancel request that waiters are told of at once instead of polling it. Read and set like an atomic<bool>,
// from any thread.
class CancelState : public std::enable_shared_from_this<CancelState> {
public:
    CancelState() = default;
    ~CancelState();
    CancelState(const CancelState &) = delete;
    CancelState &operator=(const CancelState &) = delete;

    bool load(std::memory_order order = std::memory_order_seq_cst) const noexcept { return value_.load(order); }
    // Setting it true calls every watcher, on the calling thread.
    void store(bool value, std::memory_order order = std::memory_order_seq_cst);

    // `wake` is called each time the flag turns true; it must be quick and must not unwatch. Check load()
    // after watching, since the flag may have turned true before.
    std::uint64_t watch(std::function<void()> wake);
    void unwatch(std::uint64_t ticket);

    // From now on this flag turns true when `upstream` does, at once if it already has (a run's own abort flag
    // following the player's cancel). The link goes with this flag.
    void follow(const std::shared_ptr<CancelState> &upstream);

private:
    std::atomic<bool> value_{false};
    std::mutex mutex_;
    std::uint64_t next_ticket_ = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> watchers_;
    std::vector<std::pair<std::weak_ptr<CancelState>, std::uint64_t>> followed_;
};

using CancelFlag = std::shared_ptr<CancelState>; // null: nothing can cancel

inline CancelFlag make_cancel_flag() { return std::make_shared<CancelState>(); }

} // namespace thornmere
