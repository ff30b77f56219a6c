#pragma once

// A check of a port that a brovik window polls: the window holds the port all shift long,
// so the check asks the window for its view of the line instead, and judges the window's
// last polls by the check's own rules. The view counts only when it comes from the process
// that holds the port's lock and runs the brovik program, and when the window has polled
// lately. Free of sockets and clocks: the view is fetched, and the time given, by the caller.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "check_report.h"
#include "port/view/line_view_client.h"

namespace brovik::line {

// The longest a check waits for a window's view; less when its time-out leaves less.
inline constexpr std::chrono::milliseconds kViewFetchTime{2000};
// A view whose last poll tick is older than this tells nothing of the line now.
inline constexpr std::chrono::milliseconds kViewStaleAfter{5000};

// Whether the process on the view's name is a window to go by: it runs the brovik program
// (programBasis: by its file, or, where its executable is hidden from this user, by its
// name and the port's lock), and runs as one of windowUsers when they are given. Anything
// else is no window, whatever it says: the check polls the port itself where it is free.
bool isWindow(const FetchedLineView& fetched, const std::vector<uid_t>& windowUsers);

// Whether the check polls the port itself: no window offers a view of it (nothing on the
// name, or no verified window on it; or the path is no device, which the open reports).
bool pollsItself(const FetchedLineView& fetched, const std::vector<uid_t>& windowUsers = {});

// The process on the view's name that is no window, for the long output and the JSON;
// nothing when no process is known to sit on it.
std::optional<ViewSquatter> viewSquatter(const FetchedLineView& fetched,
                                         const std::vector<uid_t>& windowUsers);

// "@brovik/line/136:0 is taken by pid 4711 (python3) of the user mallory, which is no
// brovik window: it does not run the brovik program; its view is not gone by".
std::string squatterText(const ViewSquatter& squatter);

// The report of a check that a window's view answers: the verdict on the window's last
// polls, or UNKNOWN with why the view cannot be gone by (unverified, stale, the window
// idle or its port failed, no view to this user, none in time, garbage).
// nowMonoMs: CLOCK_MONOTONIC now, in ms; user: the name of the user the check runs as;
// windowUsers: the users whose windows count (--window-user), any when empty.
CheckReport viewReport(const FetchedLineView& fetched, const PortLabel& label,
                       const CheckRules& rules, std::int64_t nowMonoMs, const std::string& user,
                       const std::vector<uid_t>& windowUsers = {});

// "operator" for a uid with a name on this system, "uid 1234" otherwise.
std::string userNameOf(uid_t uid);

}  // namespace brovik::line
