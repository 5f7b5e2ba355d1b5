// What the folder's implementations for each system share: texts and searches that need no
// system call. Internal to the delivery's folder.
#pragma once

#include "deliver/failure.hpp"
#include "deliver/folder.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace formrow::deliver {

// More than any line of the record: the record is read in pieces of this size.
inline constexpr std::size_t record_piece = std::size_t{256} << 10;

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

} // namespace formrow::deliver
