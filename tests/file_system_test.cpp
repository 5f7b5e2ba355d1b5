#include "platform/file_system.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace formrow::fileio {
namespace {

using testing::read_file;
using testing::write_file;

class FileSystemTest : public ::testing::Test {
protected:
    testing::ScratchDir dir;
    testing::InDirectory inside{dir.path()};
    std::unique_ptr<FileSystem> fs = make_native_file_system();

    // Closes the handle at the end of the test even when an assertion stops it.
    struct Held {
        FileSystem& fs;
        handle h;
        ~Held() { fs.fclose(h); }
    };
    Held hold(handle h) { return Held{*fs, h}; }
};

TEST_F(FileSystemTest, FreadstrReadsOnceUpToCountAndStopsAtZero) {
    struct Case {
        std::string content;
        int count;
        std::string expected;
    };
    const Case cases[] = {
        {"abcdefghijk", 10, "abcdefghij"}, // one byte longer than the count
        {"abcdefghij", 10, "abcdefghij"},  // exactly the count
        {std::string("abcdefghi\0jk", 12), 10, "abcdefghi"},
        {std::string("abcdefghi\0jk", 12), 50000, "abcdefghi"},
        {std::string("\0abc", 4), 10, ""},
        {"", 10, ""},
    };
    for (const Case& c : cases) {
        write_file("f", c.content);
        const auto f = hold(fs->fopen("f"));
        ASSERT_NE(f.h, no_handle);
        const auto text = fs->freadstr(f.h, c.count);
        ASSERT_TRUE(text.has_value()) << "an empty or short file still reads successfully";
        EXPECT_EQ(*text, c.expected) << c.content.size() << " bytes, count " << c.count;
    }
}

TEST_F(FileSystemTest, NoHandleDoesNothing) {
    EXPECT_FALSE(fs->freadstr(no_handle, 50000).has_value());
    EXPECT_EQ(fs->fwrite(no_handle, "text"), 0);
    EXPECT_FALSE(fs->fclose(no_handle));
    EXPECT_FALSE(fs->size(no_handle).has_value());
    EXPECT_EQ(fs->write_at(no_handle, 0, "x"), 0);
    EXPECT_FALSE(fs->flush(no_handle));
    EXPECT_FALSE(fs->truncate(no_handle, 0));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(FileSystemTest, MissingFilesAndDirectoriesAreNotFiles) {
    std::filesystem::create_directory("d");
    for (const std::string_view name : {"missing", "d"}) {
        EXPECT_FALSE(fs->file(name)) << name;
        EXPECT_EQ(fs->fopen(name), no_handle) << name;
        EXPECT_EQ(fs->open_update(name), no_handle) << name;
        EXPECT_EQ(fs->ferase(name), -1) << name;
    }
    EXPECT_EQ(fs->fcreate("d"), no_handle);
    EXPECT_EQ(fs->create_new("d"), no_handle);
    EXPECT_TRUE(std::filesystem::is_directory("d"));
}

TEST_F(FileSystemTest, FcreateEmptiesAtOnceAndWritesBytesUnchanged) {
    write_file("f", "0123456789");
    std::string all_bytes = "line\r\n";
    for (int code = 1; code <= 255; ++code) {
        all_bytes += static_cast<char>(code);
    }
    {
        const auto f = hold(fs->fcreate("f"));
        ASSERT_NE(f.h, no_handle);
        EXPECT_EQ(std::filesystem::file_size("f"), 0U) << "emptied before anything is written";
        EXPECT_EQ(fs->fwrite(f.h, all_bytes), static_cast<std::int64_t>(all_bytes.size()));
        EXPECT_EQ(fs->fwrite(f.h, ""), 0);
    }
    const auto f = hold(fs->fopen("f"));
    EXPECT_EQ(fs->freadstr(f.h, 50000), all_bytes);
}

TEST_F(FileSystemTest, HeldFilesRefuseOtherHandles) {
    write_file("f", "content");
    {
        const auto created = hold(fs->fcreate("f"));
        ASSERT_NE(created.h, no_handle);
        EXPECT_TRUE(fs->file("f")) << "a file held without sharing still exists";
        EXPECT_EQ(fs->fopen("f"), no_handle);
        EXPECT_EQ(fs->fcreate("f"), no_handle);
        EXPECT_EQ(fs->open_update("f"), no_handle);
    }
    write_file("f", "content");
    {
        const auto reading = hold(fs->fopen("f"));
        ASSERT_NE(reading.h, no_handle);
        const auto second = hold(fs->fopen("f"));
        EXPECT_NE(second.h, no_handle) << "readers share";
        EXPECT_EQ(fs->open_update("f"), no_handle);
        EXPECT_EQ(fs->fcreate("f"), no_handle);
        EXPECT_EQ(read_file("f"), "content") << "a refused create leaves the content";
    }
    {
        const auto updating = hold(fs->open_update("f"));
        ASSERT_NE(updating.h, no_handle);
        EXPECT_EQ(fs->open_update("f"), no_handle);
        EXPECT_EQ(fs->fopen("f"), no_handle);
        EXPECT_EQ(fs->create_new("f"), no_handle);
    }
}

TEST_F(FileSystemTest, CreateNewOnlyWhereNothingIsYet) {
    write_file("existing", "x");
    EXPECT_EQ(fs->create_new("existing"), no_handle);
    EXPECT_EQ(read_file("existing"), "x");
    const auto created = hold(fs->create_new("new"));
    ASSERT_NE(created.h, no_handle);
    EXPECT_EQ(fs->size(created.h), 0);
    EXPECT_EQ(fs->create_new("new"), no_handle);
}

TEST_F(FileSystemTest, PositionedUpdateTruncateAndDiscard) {
    write_file("t", std::string("ab\0c", 4));
    {
        const auto t = hold(fs->open_update("t"));
        ASSERT_NE(t.h, no_handle);
        EXPECT_EQ(fs->size(t.h), 4);
        EXPECT_EQ(fs->read_at(t.h, 3, 1), "c");
        EXPECT_EQ(fs->read_at(t.h, 2, 2), std::string("\0c", 2)) << "raw bytes, zero kept";
        EXPECT_EQ(fs->read_at(t.h, 4, 1), "") << "nothing past the end";
        EXPECT_EQ(fs->write_at(t.h, 4, "def"), 3);
        EXPECT_TRUE(fs->flush(t.h));
        EXPECT_EQ(fs->size(t.h), 7);
        EXPECT_TRUE(fs->truncate(t.h, 4));
        EXPECT_EQ(fs->size(t.h), 4);
    }
    EXPECT_EQ(read_file("t"), std::string("ab\0c", 4));

    const handle created = fs->create_new("gone");
    ASSERT_NE(created, no_handle);
    EXPECT_EQ(fs->write_at(created, 0, "row"), 3);
    EXPECT_TRUE(fs->flush_directory());
    EXPECT_TRUE(fs->discard(created, "gone"));
    EXPECT_TRUE(fs->fclose(created));
    EXPECT_FALSE(std::filesystem::exists("gone"));
}

TEST_F(FileSystemTest, FeraseDeletesOnce) {
    write_file("f", "x");
    EXPECT_EQ(fs->ferase("f"), 0);
    EXPECT_EQ(fs->ferase("f"), -1);
    EXPECT_FALSE(fs->file("f"));
}

} // namespace
} // namespace formrow::fileio
