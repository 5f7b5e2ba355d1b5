/*
 * Pins down what the file layer promises through its common interface: which names open, what a
 * held file refuses to other handles, and what reading, writing, truncating and discarding do to
 * the bytes. Each test works in its own scratch directory, so short names such as "f" do not
 * clash. Contents are prepared and checked by write_file and read_file rather than through the
 * layer. Handles mostly go through hold(), which ties them to a scope, so the inner blocks decide
 * how long a file stays held.
 */
#include "platform/file_system.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace formrow::platform {
namespace {

using testing::read_file;
using testing::write_file;

class FileSystemTest : public ::testing::Test {
protected:
    // The order matters: inside is built from dir.path(), and members are destroyed in reverse, so
    // inside ends before dir does.
    testing::ScratchDir dir;
    testing::InDirectory inside{dir.path()};
    std::unique_ptr<FileSystem> fs = make_native_file_system();

    // Closes the handle at the end of the test even when an assertion stops it.
    struct Held {
        FileSystem& fs;
        std::optional<Handle> h;
        ~Held() {
            if (h) {
                fs.close(*h);
            }
        }
        explicit operator bool() const { return h.has_value(); }
        Handle operator*() const { return *h; }
    };
    // The Held is built directly in the caller's variable; a copy would close the same handle
    // twice. A refused open gives a Held that tests false and closes nothing, and it must not be
    // dereferenced.
    Held hold(std::optional<Handle> h) { return Held{*fs, h}; }

    // What one read_at delivers into a buffer of max_bytes.
    std::optional<std::string> read(Handle h, std::int64_t offset, std::size_t max_bytes) {
        // The filling shows up in the result if the layer counts bytes that it did not store.
        std::string buffer(max_bytes, '?');
        const std::optional<std::size_t> got = fs->read_at(h, offset, buffer);
        if (!got) {
            return std::nullopt;
        }
        // Checked here because substr would silently clip a count larger than the buffer.
        EXPECT_LE(*got, max_bytes);
        return buffer.substr(0, *got);
    }
};

TEST_F(FileSystemTest, ReadAtReadsRawBytesOnceUpToItsMaximum) {
    struct Case {
        std::string content;
        std::int64_t offset;
        std::size_t max_bytes;
        std::string expected;
    };
    // Reading at or past the end succeeds with 0 bytes: offset 9 in "abc" must give an empty text,
    // not nullopt.
    const Case cases[] = {
        {"abcdefghijk", 0, 10, "abcdefghij"}, // one byte longer than the maximum
        {"abcdefghij", 0, 10, "abcdefghij"},  // exactly the maximum
        {"abc", 0, 50000, "abc"},             // shorter
        {std::string("abc\0de", 6), 0, 10, std::string("abc\0de", 6)}, // zero bytes kept
        {"", 0, 10, ""},
        {"abc", 2, 10, "c"},
        {"abc", 3, 1, ""}, // nothing at or past the end
        {"abc", 9, 1, ""},
    };
    for (const Case& c : cases) {
        write_file("f", c.content);
        const auto f = hold(fs->try_open_read_shared("f"));
        ASSERT_TRUE(f);
        EXPECT_EQ(read(*f, c.offset, c.max_bytes), c.expected)
            << c.content.size() << " bytes, offset " << c.offset << ", at most " << c.max_bytes;
    }
}

TEST_F(FileSystemTest, MissingFilesAndDirectoriesAreNotFiles) {
    std::filesystem::create_directory("d");
    for (const std::string_view name : {"missing", "d"}) {
        EXPECT_FALSE(fs->is_file(name)) << name;
        EXPECT_FALSE(fs->try_open_read_shared(name)) << name;
        EXPECT_FALSE(fs->try_open_existing_exclusive(name)) << name;
    }
    EXPECT_FALSE(fs->try_create_or_empty_exclusive("d"));
    EXPECT_FALSE(fs->try_create_new_exclusive("d"));
    EXPECT_TRUE(std::filesystem::is_directory("d"));
}

TEST_F(FileSystemTest, CreateOrEmptyEmptiesAtOnceAndWritesBytesUnchanged) {
    write_file("f", "0123456789");
    std::string all_bytes = "line\r\n";
    // Every byte value goes through, so any translation of line ends or special treatment of a
    // zero byte changes the result. The counter is an int because an unsigned char could not pass
    // 255 to end the loop.
    for (int code = 0; code <= 255; ++code) {
        all_bytes += static_cast<char>(code);
    }
    {
        const auto f = hold(fs->try_create_or_empty_exclusive("f"));
        ASSERT_TRUE(f);
        EXPECT_EQ(std::filesystem::file_size("f"), 0U) << "emptied before anything is written";
        EXPECT_TRUE(fs->write_at(*f, 0, all_bytes));
    }
    EXPECT_EQ(read_file("f"), all_bytes);
}

TEST_F(FileSystemTest, HeldFilesRefuseOtherHandles) {
    write_file("f", "content");
    {
        const auto created = hold(fs->try_create_or_empty_exclusive("f"));
        ASSERT_TRUE(created);
        EXPECT_TRUE(fs->is_file("f")) << "a file held without sharing still exists";
        EXPECT_FALSE(fs->try_open_read_shared("f"));
        EXPECT_FALSE(fs->try_create_or_empty_exclusive("f"));
        EXPECT_FALSE(fs->try_open_existing_exclusive("f"));
    }
    // Written again because the create above has emptied the file.
    write_file("f", "content");
    {
        const auto reading = hold(fs->try_open_read_shared("f"));
        ASSERT_TRUE(reading);
        const auto second = hold(fs->try_open_read_shared("f"));
        EXPECT_TRUE(second) << "readers share";
        EXPECT_FALSE(fs->try_open_existing_exclusive("f"));
        EXPECT_FALSE(fs->try_create_or_empty_exclusive("f"));
        // A create that emptied the file on opening, before it had the file to itself, would pass
        // the refusals above and fail here.
        EXPECT_EQ(read_file("f"), "content") << "a refused create leaves the content";
    }
    {
        const auto updating = hold(fs->try_open_existing_exclusive("f"));
        ASSERT_TRUE(updating);
        EXPECT_FALSE(fs->try_open_existing_exclusive("f"));
        EXPECT_FALSE(fs->try_open_read_shared("f"));
        EXPECT_FALSE(fs->try_create_new_exclusive("f"));
    }
}

TEST_F(FileSystemTest, CreateNewOnlyWhereNothingIsYet) {
    write_file("existing", "x");
    EXPECT_FALSE(fs->try_create_new_exclusive("existing"));
    EXPECT_EQ(read_file("existing"), "x");
    const auto created = hold(fs->try_create_new_exclusive("new"));
    ASSERT_TRUE(created);
    EXPECT_EQ(fs->size(*created), 0);
    EXPECT_FALSE(fs->try_create_new_exclusive("new"));
    EXPECT_FALSE(fs->try_open_existing_exclusive("new")) << "a new file is held exclusively";
    EXPECT_FALSE(fs->try_open_read_shared("new"));
}

// An append and its undo: 4 bytes, "def" written at offset 4 makes 7, and cutting back to 4
// restores the original, zero byte included.
TEST_F(FileSystemTest, PositionedUpdateTruncateAndDiscard) {
    write_file("t", std::string("ab\0c", 4));
    {
        const auto t = hold(fs->try_open_existing_exclusive("t"));
        ASSERT_TRUE(t);
        EXPECT_EQ(fs->size(*t), 4);
        EXPECT_EQ(read(*t, 3, 1), "c");
        EXPECT_TRUE(fs->write_at(*t, 4, "def"));
        EXPECT_TRUE(fs->flush(*t));
        EXPECT_EQ(fs->size(*t), 7);
        EXPECT_TRUE(fs->truncate(*t, 4));
        EXPECT_EQ(fs->size(*t), 4);
    }
    EXPECT_EQ(read_file("t"), std::string("ab\0c", 4));

    // Kept as a plain handle, not a Held, because the test checks the result of close itself and a
    // Held would close it a second time. discard takes the handle while it is still open.
    const std::optional<Handle> created = fs->try_create_new_exclusive("gone");
    ASSERT_TRUE(created);
    EXPECT_TRUE(fs->write_at(*created, 0, "row"));
    EXPECT_TRUE(fs->flush_directory());
    EXPECT_TRUE(fs->discard(*created, "gone"));
    EXPECT_TRUE(fs->close(*created));
    EXPECT_FALSE(std::filesystem::exists("gone"));
}

} // namespace
} // namespace formrow::platform
