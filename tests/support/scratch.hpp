// Test helpers: a fresh directory per test, whole-file reads and writes, and switching the
// working directory for tests that run the program's code in this process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace formrow::testing {

// A new empty directory, removed with everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Makes a directory the working directory while the object lives.
class InDirectory {
public:
    explicit InDirectory(const std::filesystem::path& directory);
    ~InDirectory();
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);

// The whole file, or nullopt when it does not exist or cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// A file of the test data folder that is built into the tests (tests/data).
std::string test_data(std::string_view name);

// The sample mail that ships with the program.
std::string sample_mail();

} // namespace formrow::testing
