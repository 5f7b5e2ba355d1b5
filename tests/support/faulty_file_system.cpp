/*
 * Puts a recording and fault-planning step in front of a real file layer. Each overridden
 * operation first calls next, which logs it, runs a planned action and settles the fault; without
 * a fault the call goes on to the real layer. Calls that take a handle are logged by file name,
 * which works because successful opens enter their handle in open_ and close takes it out. A crash
 * leaves next as an exception, so handles stay in open_ until close_all releases them.
 */
#include "faulty_file_system.hpp"

namespace formrow::testing {

using platform::Handle;

namespace {

// Takes out of the plans the first that is for this operation, if any.
template <typename Planned>
std::optional<Planned> first_for(std::vector<std::pair<Operation, Planned>>& plans,
                                 const Operation& operation) {
    // Plans are searched in the order they were added and used up one at a time, so two plans for
    // the same operation hit its first and its second occurrence.
    for (auto plan = plans.begin(); plan != plans.end(); ++plan) {
        if (plan->first == operation) {
            // Moved out before erase, which destroys or overwrites the element.
            Planned planned = std::move(plan->second);
            plans.erase(plan);
            return planned;
        }
    }
    return std::nullopt;
}

} // namespace

Fault FaultyFileSystem::next(std::string_view call, std::string_view file) {
    // Logged before anything else, so the operation has its number and is on record even if it
    // crashes.
    log_.push_back({std::string(call), std::string(file)});
    const int number = static_cast<int>(log_.size());
    // Comes before the faults are looked up and before the real call, so the operation meets
    // whatever the action changed.
    if (const auto action = first_for(actions_by_operation_, log_.back())) {
        (*action)();
    }
    Fault fault = Fault::none;
    if (const auto planned = faults_.find(number); planned != faults_.end()) {
        fault = planned->second;
    }
    // A plan for this operation overrides one for its number, and is used up even when both apply.
    if (const auto planned = first_for(faults_by_operation_, log_.back())) {
        fault = *planned;
    }
    if (fault == Fault::none) {
        return Fault::none;
    }
    // Must precede the throw, or a crash would be missing from faulted().
    faulted_.push_back(log_.back());
    if (fault == Fault::crash) {
        throw Crash{};
    }
    return fault;
}

std::string FaultyFileSystem::file_of(Handle h) const {
    const auto found = open_.find(h);
    // A handle that was not opened through this layer, or is already closed, is logged as "?".
    return found == open_.end() ? std::string("?") : found->second;
}

std::optional<Handle> FaultyFileSystem::opened(std::string_view name, std::optional<Handle> h) {
    // A failed open passes through without an entry, so open_ holds only handles that need
    // closing.
    if (h) {
        open_[*h] = std::string(name);
    }
    return h;
}

void FaultyFileSystem::close_all() {
    for (const auto& [h, name] : open_) {
        // Goes straight to the real layer: this cleanup is not logged, takes no number and cannot
        // suffer a fault.
        real_.close(h);
    }
    open_.clear();
}

bool FaultyFileSystem::is_file(std::string_view name) {
    // A fault skips the real call and looks to the run like a file that is not there.
    return next("is_file", name) == Fault::none && real_.is_file(name);
}

bool FaultyFileSystem::is_regular_file(std::string_view name) {
    return next("is_regular_file", name) == Fault::none && real_.is_regular_file(name);
}

std::optional<Handle> FaultyFileSystem::try_open_read_shared(std::string_view name) {
    if (next("try_open_read_shared", name) != Fault::none) {
        return std::nullopt;
    }
    return opened(name, real_.try_open_read_shared(name));
}

std::optional<Handle> FaultyFileSystem::try_create_or_empty_exclusive(std::string_view name) {
    // The real call is what empties the file, so a fault here leaves the old content in place.
    if (next("try_create_or_empty_exclusive", name) != Fault::none) {
        return std::nullopt;
    }
    return opened(name, real_.try_create_or_empty_exclusive(name));
}

std::optional<Handle> FaultyFileSystem::try_create_new_exclusive(std::string_view name) {
    if (next("try_create_new_exclusive", name) != Fault::none) {
        return std::nullopt;
    }
    return opened(name, real_.try_create_new_exclusive(name));
}

std::optional<Handle> FaultyFileSystem::try_open_existing_exclusive(std::string_view name) {
    if (next("try_open_existing_exclusive", name) != Fault::none) {
        return std::nullopt;
    }
    return opened(name, real_.try_open_existing_exclusive(name));
}

bool FaultyFileSystem::close(Handle h) {
    // A failed close still releases the handle: the system does not keep it either.
    const bool failing = next("close", h) != Fault::none;
    // Only after next, which needs the entry to find the file's name. A crash in next skips this,
    // and close_all still finds the handle.
    open_.erase(h);
    const bool closed = real_.close(h);
    return !failing && closed;
}

std::optional<std::int64_t> FaultyFileSystem::size(Handle h) {
    // No value stands for failure, which keeps it apart from a real size of 0.
    return next("size", h) == Fault::none ? real_.size(h) : std::nullopt;
}

std::optional<std::size_t> FaultyFileSystem::read_at(Handle h, std::int64_t offset,
                                                     std::span<char> into) {
    return next("read_at", h) == Fault::none ? real_.read_at(h, offset, into) : std::nullopt;
}

bool FaultyFileSystem::write_at(Handle h, std::int64_t offset, std::string_view bytes) {
    switch (next("write_at", h)) {
    case Fault::none:
        return real_.write_at(h, offset, bytes);
    case Fault::short_write:
        // Half is rounded down: 5 bytes become 2, and a single byte becomes none. The run is told
        // of failure although part of its data is in the file.
        real_.write_at(h, offset, bytes.substr(0, bytes.size() / 2));
        return false;
    // Reached for a plain failure, with nothing written; a crash has already been thrown by next.
    default:
        return false;
    }
}

bool FaultyFileSystem::flush(Handle h) {
    return next("flush", h) == Fault::none && real_.flush(h);
}

bool FaultyFileSystem::flush_directory() {
    return next("flush_directory", ".") == Fault::none && real_.flush_directory();
}

bool FaultyFileSystem::truncate(Handle h, std::int64_t length) {
    return next("truncate", h) == Fault::none && real_.truncate(h, length);
}

bool FaultyFileSystem::discard(Handle h, std::string_view name) {
    // Logged under the name the handle was opened with, not the name passed in, so plans must use
    // that one.
    return next("discard", h) == Fault::none && real_.discard(h, name);
}

bool FaultyFileSystem::name_leads_to(Handle h, std::string_view name) {
    // A fault gives the same answer as a name that leads to another file.
    return next("name_leads_to", h) == Fault::none && real_.name_leads_to(h, name);
}

} // namespace formrow::testing
