#include "interrupt.h"

#include "bsonutil.h"

namespace dbs {
namespace {

struct State {
    const OpContext* op = nullptr;
    const std::atomic<bool>* shutdown = nullptr;
    unsigned ticks = 0;
    std::chrono::steady_clock::time_point next_probe{};
    int reason = 0;  // a code once decided; it sticks
};

thread_local State* current = nullptr;

// Asking whether a peer is still there costs a system call; a few times a second is enough.
constexpr auto kProbeInterval = std::chrono::milliseconds(20);

int decide(State& s, bool force) noexcept {
    if (s.reason != 0) return s.reason;
    if (s.shutdown->load(std::memory_order_relaxed)) return s.reason = 11600;
    if (!force && (++s.ticks & 15u) != 0) return 0;
    auto now = std::chrono::steady_clock::now();
    if (s.op->deadline && now >= *s.op->deadline) return s.reason = 50;
    if (s.op->client_gone && now >= s.next_probe) {
        s.next_probe = now + kProbeInterval;
        bool gone = false;
        try {
            gone = s.op->client_gone();
        } catch (...) {
        }
        if (gone) return s.reason = 279;
    }
    return 0;
}

[[noreturn]] void raise(int code) {
    switch (code) {
        case 50:
            fail(50, "MaxTimeMSExpired", "operation exceeded time limit");
        case 279:
            fail(279, "ClientDisconnect",
                 "operation was interrupted because a client disconnected");
        default:
            fail(11600, "InterruptedAtShutdown", "interrupted at shutdown");
    }
}

}  // namespace

InterruptScope::InterruptScope(const OpContext& op, const std::atomic<bool>& shutdown)
    : _previous(current) {
    auto* s = new State;
    s->op = &op;
    s->shutdown = &shutdown;
    current = s;
}

InterruptScope::~InterruptScope() {
    delete current;
    current = static_cast<State*>(_previous);
}

InterruptPause::InterruptPause() : _paused(current) { current = nullptr; }

InterruptPause::~InterruptPause() { current = static_cast<State*>(_paused); }

void check_interrupt() {
    State* s = current;
    if (!s) return;
    if (int code = decide(*s, false)) raise(code);
}

bool interrupt_pending() noexcept {
    State* s = current;
    return s && decide(*s, true) != 0;
}

bool is_interruption(int code) { return code == 50 || code == 279 || code == 11600; }

}  // namespace dbs
