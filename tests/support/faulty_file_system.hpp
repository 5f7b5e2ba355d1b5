// A file layer for tests that passes every call to the real one, except that it can make the
// Nth operation of a run fail, come out short (a write), or stop the run dead (a crash).
#pragma once

#include "platform/file_system.hpp"

#include <set>

namespace formrow::testing {

enum class Fault {
    none,
    fail,        // the operation fails and changes nothing
    short_write, // a write hands over half of its bytes (other operations fail)
    crash,       // the run stops before the operation; no code of the run runs after it
};

// Thrown at the crash point; the test catches it where the process would have died.
struct Crash {};

class FaultyFileSystem final : public fileio::FileSystem {
public:
    FaultyFileSystem(fileio::FileSystem& real, int faulty_operation, Fault fault)
        : real_(real), faulty_operation_(faulty_operation), fault_(fault) {}
    ~FaultyFileSystem() override { close_all(); }

    // Operations made so far (the faulty one included).
    int operations() const { return count_; }
    // True once the fault has been injected.
    bool fault_injected() const { return fault_ != Fault::none && count_ >= faulty_operation_; }
    // The name of the operation that the fault hit, empty before it.
    std::string_view faulty_name() const { return faulty_name_; }
    // Closes what is still open, as the system does when a process dies.
    void close_all();

    bool file(std::string_view name) override;
    fileio::handle fopen(std::string_view name) override;
    std::optional<std::string> freadstr(fileio::handle h, int count) override;
    fileio::handle fcreate(std::string_view name) override;
    std::int64_t fwrite(fileio::handle h, std::string_view text) override;
    bool fclose(fileio::handle h) override;
    int ferase(std::string_view name) override;
    fileio::handle create_new(std::string_view name) override;
    fileio::handle open_update(std::string_view name) override;
    std::optional<std::int64_t> size(fileio::handle h) override;
    std::optional<std::string> read_at(fileio::handle h, std::int64_t offset, int count) override;
    std::int64_t write_at(fileio::handle h, std::int64_t offset, std::string_view bytes) override;
    bool flush(fileio::handle h) override;
    bool flush_directory() override;
    bool truncate(fileio::handle h, std::int64_t length) override;
    bool discard(fileio::handle h, std::string_view name) override;

private:
    // Counts the operation; true when it is the one to fail (throws Crash for a crash).
    bool faulty(std::string_view operation);
    fileio::handle opened(fileio::handle h);

    fileio::FileSystem& real_;
    int faulty_operation_;
    Fault fault_;
    int count_ = 0;
    std::string_view faulty_name_;
    std::set<fileio::handle> open_;
};

} // namespace formrow::testing
