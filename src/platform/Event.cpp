/*
 * Ending a subscription marks its slot inactive and unlists it while the event lives, then drops
 * both references.
 */
#include "Event.h"

#include <algorithm>

namespace orvanta {

void Subscription::reset() {
    if (!slot_) return;
    if (auto subscribers = subscribers_.lock()) {
        std::lock_guard guard(subscribers->lock);
        slot_->active = false;
        std::erase(subscribers->entries, slot_);
    }
    slot_.reset();
    subscribers_.reset();
}

} // namespace orvanta
