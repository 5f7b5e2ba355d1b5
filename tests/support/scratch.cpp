#include "scratch.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifndef FORMROW_TEST_DATA_DIR
#error "FORMROW_TEST_DATA_DIR must name the tests/data folder"
#endif

namespace formrow::testing {

namespace fs = std::filesystem;

namespace {

std::string unique_name() {
    static std::atomic<unsigned> counter{0};
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    return "formrow-test-" + std::to_string(ticks) + "-" + std::to_string(counter++);
}

} // namespace

ScratchDir::ScratchDir() : path_(fs::temp_directory_path() / unique_name()) {
    fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

InDirectory::InDirectory(const fs::path& directory) : previous_(fs::current_path()) {
    fs::current_path(directory);
}

InDirectory::~InDirectory() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::optional<std::string> read_file(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

std::string test_data(std::string_view name) {
    const auto bytes = read_file(fs::path(FORMROW_TEST_DATA_DIR) / name);
    if (!bytes) {
        throw std::runtime_error("missing test data " + std::string(name));
    }
    return *bytes;
}

std::string sample_mail() {
    const auto bytes = read_file(fs::path(FORMROW_SAMPLE_DIR) / "mail.txt");
    if (!bytes) {
        throw std::runtime_error("missing sample mail");
    }
    return *bytes;
}

} // namespace formrow::testing
