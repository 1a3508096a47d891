#pragma once

#include <atomic>
#include <chrono>

#include "engine.h"

namespace dbs {

// Ties the command running on this thread to what may stop it (its time limit, its client
// leaving, the server stopping) for as long as the scope lives. The loops of the engine and
// SQLite's progress handler ask check_interrupt(), so a long query stops within milliseconds.
class InterruptScope {
public:
    InterruptScope(const OpContext& op, const std::atomic<bool>& shutdown);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    void* _previous;
};

// Holds the checks off (a commit that has to finish once begun).
class InterruptPause {
public:
    InterruptPause();
    ~InterruptPause();
    InterruptPause(const InterruptPause&) = delete;
    InterruptPause& operator=(const InterruptPause&) = delete;

private:
    void* _paused;
};

// Throws CommandError when the command on this thread has to stop; cheap when it need not.
void check_interrupt();
// For SQLite's progress handler, which must not throw: true when the command has to stop; the
// next check_interrupt() then throws the reason.
bool interrupt_pending() noexcept;
// mongod's codes for a stopped operation.
bool is_interruption(int code);

}  // namespace dbs
