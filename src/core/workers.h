#pragma once

#include <chrono>
#include <functional>

// Threads the pages leave running on their own (counting, searching, exporting, capturing):
// the program waits for them before it ends, so that none is cut off while it still uses the
// database client or writes a file.

// Runs `work` on a thread of its own. Throws std::system_error when no thread can be made
// (nothing runs then). `work` must not throw.
void start_worker(std::function<void()> work);

// Waits until every worker has ended; false when `limit` passed first.
bool wait_for_workers(std::chrono::milliseconds limit);
