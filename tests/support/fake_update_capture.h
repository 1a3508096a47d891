#pragma once

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "jobs/update_job.h"

// Header-only: a group capture that brings what the test says, one item per group in the
// order the update takes them: "A/U" (A new and U changed topics), "login" (the login has
// expired) or "fail" (a failure of the group's own).
inline GroupCapture fake_update_capture(const std::string& spec) {
    std::vector<std::string> items;
    std::stringstream in(spec);
    for (std::string item; std::getline(in, item, ',');) items.push_back(item);
    auto next = std::make_shared<std::size_t>(0);
    return [items, next](const PlanetLink& link, const UpdateLimits&) {
        const std::string item = *next < items.size() ? items[*next] : "0/0";
        ++*next;
        GroupUpdate result;
        if (item == "login") {
            result.login_expired = true;
        } else if (item == "fail") {
            throw std::runtime_error("页面打不开: " + link.name);
        } else {
            const std::size_t slash = item.find('/');
            result.added = std::stoll(item.substr(0, slash));
            result.updated = std::stoll(item.substr(slash + 1));
        }
        result.seconds = 1;
        return result;
    };
}
