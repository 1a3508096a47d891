#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"

// Every failure of a request: also an error status (400 and above) and, for http_post, a
// reply that is not JSON.
class HttpRequestException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Connected, then the server sent nothing for longer than the timeout.
class HttpReadTimeout : public HttpRequestException {
public:
    using HttpRequestException::HttpRequestException;
};

// No connection could be made (refused, unreachable, timed out while connecting) or it broke.
class HttpConnectionError : public HttpRequestException {
public:
    using HttpRequestException::HttpRequestException;
};

std::string_view user_agent(Platform platform);
// macOS, Linux or Windows.
std::string_view platform_name(Platform platform);
// The platform this program was built for.
Platform running_platform();

// The fixed headers of every request, in order, for the current web_base_url.
std::vector<std::pair<std::string, std::string>> request_headers();

// GET with the fixed headers; the timeout bounds the connection and each wait for data, not
// the whole transfer. Returns the body's bytes.
std::string http_get(const std::string& url);
std::string http_get(const std::string& url, std::chrono::milliseconds timeout);

// POST of `data` as JSON, its keys in the order given; returns the reply parsed as JSON.
nlohmann::json http_post(const std::string& url, const nlohmann::ordered_json& data);
nlohmann::json http_post(const std::string& url, const nlohmann::ordered_json& data,
                         std::chrono::milliseconds timeout);
