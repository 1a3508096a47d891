#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

// The program's own failure: a Chinese message meant for the user.
class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(const std::string& message) : std::runtime_error(message) {}
};

// Why a file operation failed, in Chinese, for messages that the user reads; the system's
// own wording (English) only for rare codes, after the number.
std::string system_error_text(const std::error_code& ec);
