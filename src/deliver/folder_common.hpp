// What the folder's implementations for each system share: texts and searches that need no
// system call. Internal to the delivery's folder.
#pragma once

#include "deliver/failure.hpp"
#include "deliver/folder.hpp"
#include "deliver/record/record_index.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace formrow::deliver {

// What holds the table when a spreadsheet's lock file is beside it: the owner written in it (the
// fields but the profile's address, printable characters only) and how long it has been there.
std::string spreadsheet_holder(std::string_view lock_content, std::int64_t age_seconds);

// A name for a file of this delivery's own in the folder, none of another's, from 6 random
// bytes.
std::string temporary_name_of(const std::array<unsigned char, 6>& random);

// Hands the record that read yields piece by piece (read fills at most room bytes and says how
// many; 0 at its end, a negative number when the read fails) to take, each piece ending after a
// whole line, until take says it has what it looked for (true): -1 the read failed, else 0.
// One buffer that stays in the cache serves all of it.
int read_record_in_pieces(const std::function<long(char*, std::size_t)>& read,
                          const std::function<bool(std::string_view)>& take);

// The record of the folder, piece by piece as read_record_in_pieces hands it (each system's
// part: the file opened as one of formrow-deliver's own).
Failure read_record(const Folder& folder, const std::function<bool(std::string_view)>& take);

// A file of formrow's own in the folder (folder.hpp's rule) for positioned reads and writes:
// the record, read, and its index, read and written (made when missing). Each system's part.
class OwnFile final : public PositionedFile {
public:
    enum class Use { read, read_and_write };
    OwnFile() = default;
    OwnFile(const OwnFile&) = delete;
    OwnFile& operator=(const OwnFile&) = delete;
    ~OwnFile() override;

    // Opens the file; one that is not there is no failure when it is only read (then it is not
    // open).
    Failure open(const Folder& folder, std::string_view name, Use use);
    bool is_open() const { return file_ != no_file; }

    std::optional<std::int64_t> size() override;
    std::optional<std::size_t> read_at(std::int64_t offset, std::span<char> into) override;
    bool write_at(std::int64_t offset, std::string_view bytes) override;
    bool resize(std::int64_t length) override;
    bool flush() override;

private:
    NativeFile file_ = no_file;
};

} // namespace formrow::deliver
