#pragma once

#include <stdexcept>
#include <string>

// The program's own failure: a Chinese message meant for the user.
class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(const std::string& message) : std::runtime_error(message) {}
};
