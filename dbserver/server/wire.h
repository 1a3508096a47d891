#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bsonutil.h"

namespace dbs::wire {

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;
constexpr std::size_t kHeaderBytes = 16;
constexpr int32_t kMaxMessageBytes = 48'000'000;
constexpr int32_t kMaxBsonObjectSize = 16 * 1024 * 1024;

constexpr uint32_t kChecksumPresent = 1u << 0;
constexpr uint32_t kMoreToCome = 1u << 1;
constexpr uint32_t kExhaustAllowed = 1u << 16;

struct Header {
    int32_t length = 0;
    int32_t request_id = 0;
    int32_t response_to = 0;
    int32_t op_code = 0;
};

// Reads the 16 header bytes; nullopt when the announced length cannot be a valid message.
std::optional<Header> parse_header(const uint8_t* p);

// A command that arrived in a well-formed frame. When `error_code` is set the frame was fine
// but its content was not (bad BSON, no $db, ...): answer with that error.
struct Request {
    Header header;
    bool more_to_come = false;
    bool legacy = false;  // OP_QUERY: answer with OP_REPLY
    std::string db;
    BsonPtr command;
    int error_code = 0;
    std::string error_name;
    std::string error_message;
};

// Parses one whole message (header included). nullopt means a broken frame: close the socket.
std::optional<Request> parse_message(const uint8_t* msg, std::size_t len);

// Whole reply messages, ready to send.
std::string build_msg_reply(int32_t request_id, int32_t response_to, const bson_t& doc);
std::string build_legacy_reply(int32_t request_id, int32_t response_to, const bson_t& doc);

uint32_t crc32c(const uint8_t* data, std::size_t len);

}  // namespace dbs::wire
