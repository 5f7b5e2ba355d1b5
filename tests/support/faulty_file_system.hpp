// A file layer for tests that passes every call to the real one and records it, except that
// chosen operations of a run fail, come out short (a write), or stop the run dead (a crash),
// and that another program can be made to act just before a chosen operation.
#pragma once

#include "platform/file_system.hpp"

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace formrow::testing {

enum class Fault {
    none,
    fail,        // the operation fails and changes nothing
    short_write, // a write hands over half of its bytes (other operations fail)
    crash,       // the run stops before the operation; no code of the run runs after it
};

// Thrown at the crash point; the test catches it where the process would have died.
struct Crash {};

// One operation as the run made it: what it called and on which file ("." for the folder).
struct Operation {
    std::string call;
    std::string file;
    bool operator==(const Operation&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Operation& op) {
    return out << op.call << " " << op.file;
}

class FaultyFileSystem final : public platform::FileSystem {
public:
    explicit FaultyFileSystem(platform::FileSystem& real) : real_(real) {}
    ~FaultyFileSystem() override { close_all(); }

    // Makes the operation with that number (the first is 1) fail, come out short or crash.
    void inject(int operation, Fault fault) { faults_[operation] = fault; }
    // The same for the first operation that is this one.
    void inject(Operation operation, Fault fault) {
        faults_by_operation_.emplace_back(std::move(operation), fault);
    }
    // Runs action just before the first operation that is this one reaches the real layer.
    void before(Operation operation, std::function<void()> action) {
        actions_by_operation_.emplace_back(std::move(operation), std::move(action));
    }

    // Every operation so far, in order, the faulty ones included.
    const std::vector<Operation>& operations() const { return log_; }
    // The operations that a fault hit.
    const std::vector<Operation>& faulted() const { return faulted_; }
    // Closes what is still open, as the system does when a process dies.
    void close_all();

    bool is_file(std::string_view name) override;
    bool is_regular_file(std::string_view name) override;
    std::optional<platform::Handle> try_open_read_shared(std::string_view name) override;
    std::optional<platform::Handle> try_create_or_empty_exclusive(std::string_view name) override;
    std::optional<platform::Handle> try_create_new_exclusive(std::string_view name) override;
    std::optional<platform::Handle> try_open_existing_exclusive(std::string_view name) override;
    bool close(platform::Handle h) override;
    std::optional<std::int64_t> size(platform::Handle h) override;
    std::optional<std::size_t> read_at(platform::Handle h, std::int64_t offset,
                                       std::span<char> into) override;
    bool write_at(platform::Handle h, std::int64_t offset, std::string_view bytes) override;
    bool flush(platform::Handle h) override;
    bool flush_directory() override;
    bool truncate(platform::Handle h, std::int64_t length) override;
    bool discard(platform::Handle h, std::string_view name) override;
    bool name_leads_to(platform::Handle h, std::string_view name) override;

private:
    // Records the operation and runs what is planned for it: the fault it is to suffer
    // (throws Crash for a crash), after the action of another program, if any.
    Fault next(std::string_view call, std::string_view file);
    Fault next(std::string_view call, platform::Handle h) { return next(call, file_of(h)); }
    std::string file_of(platform::Handle h) const;
    std::optional<platform::Handle> opened(std::string_view name,
                                           std::optional<platform::Handle> h);

    platform::FileSystem& real_;
    std::map<int, Fault> faults_;
    std::vector<std::pair<Operation, Fault>> faults_by_operation_;
    std::vector<std::pair<Operation, std::function<void()>>> actions_by_operation_;
    std::vector<Operation> log_;
    std::vector<Operation> faulted_;
    std::map<platform::Handle, std::string> open_; // what is open, by the name it was opened
};

} // namespace formrow::testing
