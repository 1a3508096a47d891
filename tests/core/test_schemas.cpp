
/*
 * Checks the small value types: enumeration names, images with their file paths, article subtitles
 * and the body of a log upload. Images are read from loosely typed JSON, where a bad field becomes
 * 0 or empty. Their paths are then worked out from the id, the type and the current config. Path
 * tests therefore need the fixture that sets up a config first, while the others run without one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/schemas.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The literal names are checked as well as the round trip, since a round trip alone would still
// pass if both directions changed together. Lookup is exact and case-sensitive: "qa" and "TALK"
// give no value.
TEST(Enumerations, ValuesRoundTrip) {
    EXPECT_EQ(to_string(TopicType::TALK), "talk");
    EXPECT_EQ(to_string(TopicType::QA), "q&a");
    EXPECT_EQ(to_string(MergeOptions::ByColumn), "merge_column");
    EXPECT_EQ(to_string(MergeOptions::ByMonth), "merge_month");
    EXPECT_EQ(to_string(MergeOptions::ByDay), "merge_day");
    EXPECT_EQ(to_string(MergeOptions::NoMerge), "no_merge");
    for (TopicType t : {TopicType::TALK, TopicType::QA}) {
        EXPECT_EQ(topic_type_from_string(to_string(t)), t);
    }
    for (MergeOptions o : {MergeOptions::ByColumn, MergeOptions::ByMonth, MergeOptions::ByDay,
                           MergeOptions::NoMerge}) {
        EXPECT_EQ(merge_options_from_string(to_string(o)), o);
    }
    EXPECT_EQ(topic_type_from_string("qa"), std::nullopt);
    EXPECT_EQ(topic_type_from_string("TALK"), std::nullopt);
    EXPECT_EQ(merge_options_from_string(""), std::nullopt);
}

// Expected images are filled by position: id, thumbnail, large and original address, then type.
// Reordering the members of Image would silently shift the texts.
struct FromDictCase {
    const char* name;
    json object;
    Image expected;
};

TEST(ImageFromDict, TakesWhatIsThereAndDefaultsTheRest) {
    // Doubles of this size are 128 apart and this id is not a multiple of 128, so any detour
    // through one would change it.
    const std::int64_t big = 811245882812451252;  // beyond a double's exact integers
    // An id may be a whole number or a text made of one; 12.5 and "12a" give 0 instead of being
    // cut to 12. The id 18446744073709551615 also gives 0, where a plain cast to a signed 64-bit
    // value would give -1. One bad field leaves the others alone, so "no id" still keeps its type.
    const std::vector<FromDictCase> cases = {
        {"full object",
         json::parse(R"({"image_id": 811245882812451252, "type": "png",
                         "thumbnail": {"url": "t", "width": 1}, "large": {"url": "l"},
                         "original": {"url": "o", "size": 9}})"),
         {big, "t", "l", "o", "png"}},
        {"only a large address",
         json::parse(R"({"image_id": 123, "type": "jpg", "large": {"url": "https://l/1"}})"),
         {123, "", "https://l/1", "", "jpg"}},
        {"no id", json::parse(R"({"type": "jpg"})"), {0, "", "", "", "jpg"}},
        {"id as a string",
         json::parse(R"({"image_id": "811245882812451252"})"),
         {big, "", "", "", ""}},
        {"nulls",
         json::parse(R"({"image_id": null, "type": null, "thumbnail": null,
                                  "large": {"url": null}, "original": {}})"),
         {0, "", "", "", ""}},
        {"wrong types",
         json::parse(R"({"image_id": [1], "type": 5, "thumbnail": "t", "large": {"url": 7},
                         "original": [{"url": "o"}]})"),
         {0, "", "", "", ""}},
        {"id as a fraction", json::parse(R"({"image_id": 12.5})"), {0, "", "", "", ""}},
        {"id as text that is no number",
         json::parse(R"({"image_id": "12a"})"),
         {0, "", "", "", ""}},
        {"id above the 64-bit range",
         json::parse(R"({"image_id": 18446744073709551615})"),
         {0, "", "", "", ""}},
        {"largest id",
         json::parse(R"({"image_id": 9223372036854775807})"),
         {std::numeric_limits<std::int64_t>::max(), "", "", "", ""}},
        {"not an object", json::parse(R"([1, 2])"), {}},
        {"null object", json(nullptr), {}},
    };
    for (const FromDictCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = Image::from_dict(c.object);
        EXPECT_EQ(image.image_id, c.expected.image_id);
        EXPECT_EQ(image.thumbnail_url, c.expected.thumbnail_url);
        EXPECT_EQ(image.large_url, c.expected.large_url);
        EXPECT_EQ(image.original_url, c.expected.original_url);
        EXPECT_EQ(image.type, c.expected.type);
    }
}

// The type ends up in a file name, so a slash or backslash could lead out of the image's folder.
// Dots, colons and even a zero byte are accepted here, because the path functions turn them into a
// single name.
TEST(ImageUsable, OnlyTypesWithAPathSeparatorAreRefused) {
    // The explicit length 4 keeps the zero byte inside "jp\0g"; without it the text would end at
    // "jp".
    const std::vector<std::pair<std::string, bool>> cases = {
        {"jpg", true},          {"", true},      {"jpeg", true},  {"jp:g", true},
        {"j..pg", true},        {"..", true},    {"C:", true},    {std::string("jp\0g", 4), true},
        {"png/../../x", false}, {"a\\b", false}, {"/etc", false},
    };
    for (const auto& [type, usable] : cases) {
        SCOPED_TRACE(type);
        Image image{1, "", "", "", type};
        EXPECT_EQ(image.usable(), usable);
        // Callers get an empty path for all three sizes, not a partly built one.
        if (!usable) {
            EXPECT_TRUE(image.thumbnail_file().empty());
            EXPECT_TRUE(image.large_file().empty());
            EXPECT_TRUE(image.original_file().empty());
        }
    }
}

// The app folder sits beside the rest under one temporary root, so tests can tell paths that
// follow the workspace from those that follow the app.
class ImagePaths : public ::testing::Test {
protected:
    void SetUp() override {
        _root = _home.path();
        _home.make_rooted_config({.app_dir = _root / "app"});
    }

    TempHome _home;
    fs::path _root;
};

// Paths are worked out at each call, not stored in the image. The same object therefore points to
// the new folder once the workspace setting changes, while the placeholder picture stays in the
// app folder.
TEST_F(ImagePaths, FollowTheCurrentWorkspace) {
    const Image image =
        Image::from_dict(json::parse(R"({"image_id": 123, "type": "jpg", "large": {"url": "u"}})"));
    const fs::path images = config().images_dir();
    EXPECT_EQ(image.thumbnail_file(), images / "123" / "thumbnail.jpg");
    EXPECT_EQ(image.large_file(), images / "123" / "large.jpg");
    EXPECT_EQ(image.original_file(), images / "123" / "original.jpg");
    EXPECT_EQ(image.not_found_file(), _root / "app" / "resource" / "img" / "not-found-image.jpg");

    // Odd types still name one file inside the image's own folder, each its own.
    std::set<fs::path> files;
    for (const std::string type : {"jp:g", "j..pg", "..", "", "C:", "jp*g", "jp?g"}) {
        const fs::path file = Image{123, "", "", "", type}.large_file();
        EXPECT_EQ(file.parent_path(), images / "123") << type;
        EXPECT_TRUE(file.filename().string().starts_with("large")) << type;
        files.insert(file);
    }
    // Seven types must give seven files. Replacing each forbidden character by the same mark would
    // make "jp:g", "jp*g" and "jp?g" collide and overwrite one another.
    EXPECT_EQ(files.size(), 7u);

    config().update_setting([&](Setting& s) { s.workspace = _root / "moved"; });
    const fs::path moved = config().images_dir();
    // Stops here if the setting had no effect, as the checks below would then compare against the
    // old folder.
    ASSERT_NE(moved, images);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(moved.string().rfind((_root / "moved").string(), 0), 0u);
    EXPECT_EQ(image.large_file(), moved / "123" / "large.jpg");
    EXPECT_EQ(image.not_found_file(), _root / "app" / "resource" / "img" / "not-found-image.jpg");
}

// A missing id counts as 0 and so names the folder "0"; the three sizes still get separate names
// because each starts with its own word.
TEST_F(ImagePaths, MissingIdAndTypeStillGiveNames) {
    const Image image = Image::from_dict(json::object());
    const fs::path images = config().images_dir();
    // "large." would lose its dot on Windows: the one safe-name rule marks it instead.
    for (const auto& [file, size] : {std::pair{image.thumbnail_file(), "thumbnail_~"},
                                     std::pair{image.large_file(), "large_~"},
                                     std::pair{image.original_file(), "original_~"}}) {
        EXPECT_EQ(file.parent_path(), images / "0");
        EXPECT_TRUE(file.filename().string().starts_with(size)) << file;
    }
}

// The folder name is the id in full decimal digits, without rounding or an exponent.
TEST_F(ImagePaths, LargeIdIsWrittenExactly) {
    const Image image = Image::from_dict(json::parse(R"({"image_id": 811245882812451252,
                                                        "type": "webp"})"));
    EXPECT_EQ(image.original_file(),
              config().images_dir() / "811245882812451252" / "original.webp");
}

// The comma belongs to the author part and the space to the date part. That is why a date without
// an author starts with a space, and an author without a date ends without a comma.
TEST(ArticleEntitySubtitle, DependsOnAuthorAndDate) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"张三", "2024-01-02 00:30", "作者: 张三, 发布时间: 2024-01-02 00:30"},
        {"张三", "", "作者: 张三"},
        {"", "2024-01-02 00:30", " 发布时间: 2024-01-02 00:30"},
        {"", "", ""},
    };
    for (const auto& [author, date, subtitle] : cases) {
        SCOPED_TRACE(author + "|" + date);
        ArticleEntity article{"标题", author, date, "正文", {}};
        EXPECT_EQ(article.subtitle(), subtitle);
    }
}

// Key order is part of the format. The default JSON object of this library sorts its keys, which
// would put "content" before "product", so the body needs the ordered kind. The text is compact
// and leaves non-ASCII characters unescaped.
TEST(LogRequestBody, IsProductThenContent) {
    const LogRequest request{"墨舟", "line 1\nline \"2\"\t"};
    EXPECT_EQ(request.dump(), "{\"product\":\"墨舟\",\"content\":\"line 1\\nline \\\"2\\\"\\t\"}");
    const auto j = request.to_json();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j.begin().key(), "product");
    // Reading it back gives the same two texts.
    const json back = json::parse(request.dump());
    EXPECT_EQ(back.at("product"), "墨舟");
    EXPECT_EQ(back.at("content"), "line 1\nline \"2\"\t");
}

TEST(LogRequestBody, BrokenUtf8InTheLogDoesNotStopTheUpload) {
    // A log file cut in the middle of a character.
    const LogRequest request{"墨舟", std::string("ok \xE4\xB8", 5)};
    std::string body;
    // By default the library's dump throws on invalid UTF-8, so the body has to be written with
    // replacement; the two stray bytes become one U+FFFD.
    ASSERT_NO_THROW(body = request.dump());
    EXPECT_EQ(json::parse(body).at("content"), "ok \uFFFD");
}

}  // namespace
