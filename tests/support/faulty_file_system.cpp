#include "faulty_file_system.hpp"

namespace formrow::testing {

using fileio::handle;
using fileio::no_handle;

bool FaultyFileSystem::faulty(std::string_view operation) {
    ++count_;
    if (fault_ == Fault::none || count_ != faulty_operation_) {
        return false;
    }
    faulty_name_ = operation;
    if (fault_ == Fault::crash) {
        throw Crash{};
    }
    return true;
}

handle FaultyFileSystem::opened(handle h) {
    if (h != no_handle) {
        open_.insert(h);
    }
    return h;
}

void FaultyFileSystem::close_all() {
    for (const handle h : open_) {
        real_.fclose(h);
    }
    open_.clear();
}

bool FaultyFileSystem::file(std::string_view name) {
    return !faulty("file") && real_.file(name);
}

handle FaultyFileSystem::fopen(std::string_view name) {
    return faulty("fopen") ? no_handle : opened(real_.fopen(name));
}

std::optional<std::string> FaultyFileSystem::freadstr(handle h, int count) {
    return faulty("freadstr") ? std::nullopt : real_.freadstr(h, count);
}

handle FaultyFileSystem::fcreate(std::string_view name) {
    return faulty("fcreate") ? no_handle : opened(real_.fcreate(name));
}

std::int64_t FaultyFileSystem::fwrite(handle h, std::string_view text) {
    if (faulty("fwrite")) {
        return fault_ == Fault::short_write ? real_.fwrite(h, text.substr(0, text.size() / 2)) : 0;
    }
    return real_.fwrite(h, text);
}

bool FaultyFileSystem::fclose(handle h) {
    // A failed close still releases the handle: the system does not keep it either.
    const bool failing = faulty("fclose");
    open_.erase(h);
    const bool closed = real_.fclose(h);
    return !failing && closed;
}

int FaultyFileSystem::ferase(std::string_view name) {
    return faulty("ferase") ? -1 : real_.ferase(name);
}

handle FaultyFileSystem::create_new(std::string_view name) {
    return faulty("create_new") ? no_handle : opened(real_.create_new(name));
}

handle FaultyFileSystem::open_update(std::string_view name) {
    return faulty("open_update") ? no_handle : opened(real_.open_update(name));
}

std::optional<std::int64_t> FaultyFileSystem::size(handle h) {
    return faulty("size") ? std::nullopt : real_.size(h);
}

std::optional<std::string> FaultyFileSystem::read_at(handle h, std::int64_t offset, int count) {
    return faulty("read_at") ? std::nullopt : real_.read_at(h, offset, count);
}

std::int64_t FaultyFileSystem::write_at(handle h, std::int64_t offset, std::string_view bytes) {
    if (faulty("write_at")) {
        return fault_ == Fault::short_write
                   ? real_.write_at(h, offset, bytes.substr(0, bytes.size() / 2))
                   : 0;
    }
    return real_.write_at(h, offset, bytes);
}

bool FaultyFileSystem::flush(handle h) {
    return !faulty("flush") && real_.flush(h);
}

bool FaultyFileSystem::flush_directory() {
    return !faulty("flush_directory") && real_.flush_directory();
}

bool FaultyFileSystem::truncate(handle h, std::int64_t length) {
    return !faulty("truncate") && real_.truncate(h, length);
}

bool FaultyFileSystem::discard(handle h, std::string_view name) {
    return !faulty("discard") && real_.discard(h, name);
}

} // namespace formrow::testing
