#pragma once
// Typed events. An object exposes an Event<Args...> for what it announces;
// observers subscribe a callback and keep the Subscription, which ends the
// subscription when it is destroyed. notify() calls every subscribed
// callback at once on the notifying thread, in subscription order. Ending a
// subscription, even from inside a callback, stops further calls to it; a
// Subscription may outlive its Event.
//
// Qt code does not subscribe directly: display/DocumentSignals.h turns a
// document's events into Qt signals.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orvanta {

namespace detail {

struct EventSlot {
    virtual ~EventSlot() = default;
    bool active = true; // guarded by EventSubscribers::lock
};

struct EventSubscribers {
    std::mutex lock;
    std::vector<std::shared_ptr<EventSlot>> entries;
    bool isActive(const EventSlot &slot) {
        std::lock_guard guard(lock);
        return slot.active;
    }
};

} // namespace detail

class [[nodiscard]] Subscription {
public:
    Subscription() = default;
    Subscription(std::weak_ptr<detail::EventSubscribers> subscribers, std::shared_ptr<detail::EventSlot> slot)
        : subscribers_(std::move(subscribers)), slot_(std::move(slot)) {}
    Subscription(Subscription &&o) noexcept = default;
    Subscription &operator=(Subscription &&o) noexcept {
        if (this != &o) {
            reset();
            subscribers_ = std::move(o.subscribers_);
            slot_ = std::move(o.slot_);
        }
        return *this;
    }
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
    ~Subscription() { reset(); }

    void reset();
    bool active() const { return slot_ != nullptr; }

private:
    std::weak_ptr<detail::EventSubscribers> subscribers_;
    std::shared_ptr<detail::EventSlot> slot_;
};

template <class... Args> class Event {
public:
    using Callback = std::function<void(Args...)>;

    Subscription subscribe(Callback callback) {
        auto slot = std::make_shared<Slot>(std::move(callback));
        std::lock_guard guard(subscribers_->lock);
        subscribers_->entries.push_back(slot);
        return Subscription(subscribers_, slot);
    }

    void notify(Args... args) const {
        std::vector<std::shared_ptr<detail::EventSlot>> targets;
        {
            std::lock_guard guard(subscribers_->lock);
            targets = subscribers_->entries;
        }
        for (const auto &t : targets)
            if (subscribers_->isActive(*t)) static_cast<const Slot &>(*t).callback(args...);
    }

private:
    struct Slot : detail::EventSlot {
        explicit Slot(Callback c) : callback(std::move(c)) {}
        Callback callback;
    };
    std::shared_ptr<detail::EventSubscribers> subscribers_ = std::make_shared<detail::EventSubscribers>();
};

} // namespace orvanta
