#pragma once
// What the user must hear of although no caller is waiting for an answer: a
// damaged settings file moved aside, a preset file that is left out. The
// program installs where they go (the desktop application: an alert; the
// command line: a line on standard error); notices posted before that wait
// for it, so a file read at start-up is still reported.
//
// Any thread may post; the handler runs on the posting thread (or on the
// installing one, for those that waited), outside any lock of ours.

#include <functional>
#include <string>

namespace orvanta::notices {

using Handler = std::function<void(const std::string &message)>;

void post(const std::string &message);
// Installs the handler and hands it what waited; an empty one makes later
// notices wait again.
void setHandler(Handler handler);

} // namespace orvanta::notices
