/*
 * Exercises BaseStorage on the real file system: saving, copying and choosing the best stored
 * image of an Image. The save and copy tests work in a QTemporaryDir and compare bytes read back
 * from disk. The image tests share a fixture that points the configuration at a temporary home
 * before the test body runs. Within a test the steps build on each other, since later expectations
 * depend on files saved earlier.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <sstream>

#include "core/config.h"
#include "files/storage.h"
#include "temp_home.h"

namespace fs = std::filesystem;

namespace {

// Returns an empty string for a file that cannot be opened as well as for an empty one, so compare
// the result with non-empty content.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

fs::path tmp_path(const QTemporaryDir& dir) { return fs::path(dir.path().toStdString()); }

}  // namespace

TEST(BaseStorageTest, SaveFileCreatesParentsAndReplacesAtomically) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    BaseStorage storage;
    const fs::path target = tmp_path(dir) / "a" / "b" / "large.jpg";
    // The explicit length is needed because the first byte is NUL: three escaped bytes plus the
    // five of " data" make 8.
    std::string blob("\x00\xff\x10 data", 8);
    storage.save_file(blob, target);
    EXPECT_EQ(read_all(target), blob);
    storage.save_file("second", target);
    EXPECT_EQ(read_all(target), "second");
    // Nothing but the target is left in the folder (no temporary file).
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(BaseStorageTest, SaveFileFailureLeavesNoFileAndThrows) {
    QTemporaryDir dir;
    BaseStorage storage;
    // A parent that is a plain file cannot become a directory.
    const fs::path blocker = tmp_path(dir) / "blocker";
    storage.save_file("x", blocker);
    EXPECT_THROW(storage.save_file("y", blocker / "child.jpg"), StorageError);
    // The target is a directory: the rename must fail and the earlier content stay.
    const fs::path target_dir = tmp_path(dir) / "taken";
    fs::create_directories(target_dir / "inner");
    EXPECT_THROW(storage.save_file("z", target_dir), StorageError);
    EXPECT_TRUE(fs::is_directory(target_dir / "inner"));
}

TEST(BaseStorageTest, CopyFileKeepsContentAndPermissions) {
    QTemporaryDir dir;
    BaseStorage storage;
    const fs::path src = tmp_path(dir) / "src.png";
    storage.save_file("png-bytes", src);
    fs::permissions(src, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
    const fs::path dst = tmp_path(dir) / "deep" / "assets" / "dst.png";
    // Puts older content at the destination first, so the copy has to replace an existing file.
    storage.save_file("old", dst);
    storage.copy_file(src, dst);
    EXPECT_EQ(read_all(dst), "png-bytes");
    EXPECT_EQ(fs::status(dst).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_THROW(storage.copy_file(tmp_path(dir) / "missing", dst), StorageError);
    EXPECT_TRUE(storage.file_exists(dst));
    EXPECT_FALSE(storage.file_exists(tmp_path(dir) / "missing"));
}

class FindBestImage : public ::testing::Test {
protected:
    void SetUp() override { home.make_config({.app_dir = home.path() / "app"}); }
    TempHome home;
};

TEST_F(FindBestImage, PicksLargestStoredSize) {
    BaseStorage storage;
    Image image;
    // This is 2^53 + 1; a trip through double would give 9007199254740992, and the search for the
    // digits in the path below would fail.
    image.image_id = 9007199254740993;  // beyond double precision
    image.type = "jpg";
    EXPECT_EQ(storage.find_best_image(image), image.not_found_file());

    storage.save_file("t", image.thumbnail_file());
    EXPECT_EQ(storage.find_best_image(image), image.thumbnail_file());
    storage.save_file("l", image.large_file());
    EXPECT_EQ(storage.find_best_image(image), image.large_file());
    storage.save_file("o", image.original_file());
    EXPECT_EQ(storage.find_best_image(image), image.original_file());
    EXPECT_NE(image.original_file().string().find("9007199254740993"), std::string::npos);

    // The copy keeps the type but gets its own id, and with only a large file saved the lookup
    // must pass over the absent original.
    Image only_large = image;
    only_large.image_id = 2;
    storage.save_file("l", only_large.large_file());
    EXPECT_EQ(storage.find_best_image(only_large), only_large.large_file());
}

TEST_F(FindBestImage, UnusableTypeGivesNotFound) {
    BaseStorage storage;
    Image image;
    image.image_id = 3;
    // Holds path separators and parent steps; the lookup must answer with the not-found file
    // instead of throwing.
    image.type = "../../x";
    EXPECT_EQ(storage.find_best_image(image), image.not_found_file());
}
