/*
 * Keeps one process-wide handler and a queue of messages posted while none is installed. post logs
 * each message, then either queues it or calls a copy of the handler outside the lock. setHandler
 * installs a handler and replays the queue in posting order.
 */
#include "UserNotices.h"

#include "Log.h"

#include <mutex>
#include <vector>

namespace orvanta::notices {
namespace {

struct State {
    std::mutex lock;
    Handler handler;
    std::vector<std::string> waiting;
};

State &state() {
    static State *s = new State; // lives for the process: posted from any thread until the end
    return *s;
}

} // namespace

void post(const std::string &message) {
    logMessage("%s", message.c_str());
    Handler handler;
    {
        std::lock_guard lock(state().lock);
        if (!state().handler) {
            state().waiting.push_back(message);
            return;
        }
        handler = state().handler;
    }
    handler(message);
}

void setHandler(Handler handler) {
    std::vector<std::string> waiting;
    {
        std::lock_guard lock(state().lock);
        state().handler = handler;
        // An empty handler leaves the queue in place, so no waiting message is lost.
        if (handler) waiting.swap(state().waiting);
    }
    for (const auto &message : waiting)
        handler(message);
}

} // namespace orvanta::notices
