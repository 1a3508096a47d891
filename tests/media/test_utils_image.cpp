/*
 * Checks that the pictures in the source tree's resource directory decode with the expected sizes
 * and transparency, and that a picture that cannot be loaded raises an exception. Before each test
 * the fixture builds an application directory in a temporary home and makes a configuration that
 * points to it. The loaders are then called by bare name for built-in pictures, or with a full
 * path for others.
 */
#include <QImage>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/config.h"
#include "core/utils.h"
#include "media/utils_image.h"
#include "temp_home.h"

namespace fs = std::filesystem;

namespace {

// An application directory whose resource/ is the source tree's.
class BuiltinImages : public ::testing::Test {
protected:
    void SetUp() override {
        _root = _home.path();
        fs::create_directories(_root / "app");
        // The parent directory has to exist first, since creating a link does not create it.
        // Linking avoids a copy, so the tests read the real pictures.
        fs::create_directory_symlink(fs::path(QB_SOURCE_DIR) / "resource",
                                     _root / "app" / "resource");
        _home.make_rooted_config({.app_dir = _root / "app"});
    }

    TempHome _home;
    fs::path _root;
};

TEST_F(BuiltinImages, DecodeWithTheirSizes) {
    struct Case {
        const char* name;
        int side;
        bool alpha;
    };
    // JPEG has no alpha channel, so only the PNG is expected to have one.
    for (const Case& c : {Case{"logo.jpg", 256, false}, Case{"not-found-image.jpg", 240, false},
                          Case{"logo-trans-no-font.png", 200, true}}) {
        SCOPED_TRACE(c.name);
        const QImage image = open_builtin_image(c.name);
        EXPECT_EQ(image.size(), QSize(c.side, c.side));
        EXPECT_EQ(image.hasAlphaChannel(), c.alpha);
    }
    EXPECT_EQ(open_not_found_image().size(), QSize(240, 240));
}

// The window icon on macOS: the loader must decode it (Qt's icns plugin, installed with the
// image-format plugins).
TEST_F(BuiltinImages, IcnsDecodesThroughTheLoader) {
    const QImage image = open_builtin_image("logo.icns");
    EXPECT_EQ(image.size(), QSize(128, 128));
}

TEST_F(BuiltinImages, MessageBoxIconsDecode) {
    for (const char* name : {"info-icon.png", "ok-icon.png", "error-icon.png", "ask-icon.png"}) {
        SCOPED_TRACE(name);
        const QImage image =
            open_external_image(config().resource_dir() / "messagebox" / "icons" / name);
        EXPECT_EQ(image.size(), QSize(100, 100));
        EXPECT_TRUE(image.hasAlphaChannel());
        // Corners are transparent, the middle is not.
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        // Alpha runs from 0, fully transparent, to 255, fully opaque; this point is halfway across
        // and ten rows down.
        EXPECT_EQ(qAlpha(image.pixel(50, 10)), 255);
    }
}

TEST_F(BuiltinImages, LoadFailuresReachTheCaller) {
    EXPECT_THROW(open_external_image(_root / "missing.jpg"), fs::filesystem_error);
    EXPECT_THROW(open_external_image(_root), fs::filesystem_error);  // a directory
    EXPECT_THROW(open_builtin_image("no-such-picture.png"), fs::filesystem_error);
    const fs::path text = _root / "note.jpg";
    std::ofstream(text) << "not a picture";
    // The file exists and opens, so the failure is in decoding. std::runtime_error is also a base
    // of fs::filesystem_error, so a caller catching it gets the cases above too.
    EXPECT_THROW(open_external_image(text), std::runtime_error);
    // EXPECT_THROW does not hand over the exception, so it is caught here to look at its code;
    // that this call throws is already checked above.
    try {
        open_external_image(_root / "missing.jpg");
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

}  // namespace
