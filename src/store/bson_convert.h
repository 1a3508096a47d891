#pragma once

#include <bson/bson.h>

#include <string_view>

#include <nlohmann/json.hpp>

// Topics pass through whole, so JSON and BSON convert both ways without loss: 64-bit integers
// stay integers, {"$date": ms} becomes a BSON date and back.

// Appends `value` under `key`; keys go in exactly as given. Throws std::invalid_argument when
// the value cannot be stored.
void append_json(bson_t* doc, std::string_view key, const nlohmann::json& value);
// A whole document; the caller destroys it. Throws std::invalid_argument when it cannot be stored.
bson_t* to_bson(const nlohmann::json& doc);
nlohmann::json to_json(const bson_t* doc);
