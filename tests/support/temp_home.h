#pragma once

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>

#include "core/config.h"

// Header-only: for test programs that link qb_core.
// A temporary folder as the user's home, and a fresh config made for it: the set-up most tests
// start from. The folder goes with the object.
class TempHome {
public:
    std::filesystem::path path() const {
        EXPECT_TRUE(_dir.isValid());
        return std::filesystem::path(_dir.path().toStdString());
    }

    // A new config from `options` with this folder as its home; the rest of the options are
    // the test's.
    Config& make_config(ConfigOptions options = {}) const {
        options.home_dir = path();
        return new_config(options);
    }

    // As make_config, with the home one folder down (path() / "home") so that the test can lay
    // out an application directory or other folders beside it.
    Config& make_rooted_config(ConfigOptions options = {}) const {
        options.home_dir = path() / "home";
        std::filesystem::create_directories(options.home_dir);
        return new_config(options);
    }

private:
    QTemporaryDir _dir;
};
