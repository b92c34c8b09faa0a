#pragma once
// The platform's main queue served by the Qt event loop: each wake-up posts
// one coalesced queued call that drains the queue. Call once, after the
// QApplication exists and before anything posts to the main queue.

namespace orvanta {

void serveMainQueueFromQt();

} // namespace orvanta
