#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dbs::net {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

enum class ReadResult { ok, closed, bad_header, too_large, timed_out };

// Reads one whole wire message (header included) into `buf`. A header that announces more than
// `max_len` bytes is refused before anything is reserved for it; otherwise the buffer grows
// with the bytes that actually arrive, so a peer that claims much and sends little costs
// little. With a deadline, a peer that has not sent the whole message by then is given up.
ReadResult read_message(int fd, std::size_t max_len, Deadline deadline, std::vector<uint8_t>& buf);

// Writes all of `data`; false when the peer is gone or stopped reading.
bool write_all(int fd, const std::string& data);

}  // namespace dbs::net
