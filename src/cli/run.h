#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"

// Runs the command line `args` (without the program's name) without a window and returns the
// exit status: 0, 1 for a failure, 64 for a command line that does not say what it means, 2
// when an update found the login expired, 128 + n when signal n stopped it. Nothing (and
// `first_page` set from --page) when the window is to open instead.
std::optional<int> run_command_line(const std::vector<std::string>& args, const CommandEnv& env,
                                    std::string* first_page);

inline constexpr int kUsageStatus = 64;
