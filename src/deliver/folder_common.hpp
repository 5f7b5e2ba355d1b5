// What the folder's implementations for each system share: texts and searches that need no
// system call. Internal to the delivery's folder.
#pragma once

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

// Whether the record that read yields piece by piece (read fills at most room bytes and says how
// many; 0 at its end, a negative number when the read fails) holds one of the lines: 1 it does
// (found, when given, is the line as it stands), 0 it does not, -1 the read failed. One buffer
// that stays in the cache serves all of it.
int record_holds_in_pieces(const std::function<long(char*, std::size_t)>& read,
                           std::span<const std::string> lines, std::string* found = nullptr);

} // namespace formrow::deliver
