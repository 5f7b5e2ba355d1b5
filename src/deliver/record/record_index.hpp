// The record's index (.formrow-deliver.index): where in the record each of its lines stands, by
// a fingerprint of the line, so that a delivery finds whether a mail or its answers were taken
// before without reading the whole record. The record stays what counts. The index is derived
// from it, checked against it at each use and made anew from it when it does not fit (missing,
// damaged, covering more than the record holds, the record edited before the point it covers);
// and every line the index points to is read back from the record before it counts as found,
// so that a wrong index can cost time but never claim a mail the record does not hold.
//
// Its layout, integers little-endian: a header of 64 bytes, then the slots, 16 bytes each (the
// fingerprint of a line, 0 in a free slot; the line's offset in the record), filled by linear
// probing and never emptied. The header: "formrow-index 2\n", the number of slots (a power of
// two), how many are taken, how many bytes of the record the slots cover (whole lines), a
// fingerprint of the 64 bytes of the record before that point, where the last line added
// stands (plus one; 0 before any), whose slot must be there, and a fingerprint of the header.
//
// Lines that the record gained since (this program's, an older version's that knew no index)
// are added at the next use: their slots first, flushed, then the header that covers them. So
// a kill or a power cut at any moment leaves a header that covers only lines whose slots are
// durable; slots of lines that no header covers yet are found again at the next use and not
// taken twice; a header half written fails its fingerprint, and the index is made anew. It is
// used only under the folder's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace formrow::deliver {

inline constexpr std::string_view index_name = ".formrow-deliver.index";

// Positioned reads and writes of an open file. A read answers how many bytes it read (fewer
// where the file ends), nullopt when it fails; the others false when they fail.
class PositionedFile {
public:
    virtual ~PositionedFile() = default;
    virtual std::optional<std::int64_t> size() = 0;
    virtual std::optional<std::size_t> read_at(std::int64_t offset, std::span<char> into) = 0;
    virtual bool write_at(std::int64_t offset, std::string_view bytes) = 0;
    virtual bool resize(std::int64_t length) = 0;
    virtual bool flush() = 0;
};

// A fingerprint of a line's lookup form (record.hpp), never 0.
std::uint64_t line_fingerprint(std::string_view form);

// The record's lines found through the index. The record is only read.
class RecordIndex {
public:
    RecordIndex(PositionedFile& record, PositionedFile& index) noexcept
        : record_(record), index_(index) {}

    // Brings the index up to the record, made anew where it does not fit. False when a read or
    // a write failed: then the index cannot answer, and the record is to be read instead.
    bool update();

    // After update: the first line of the record that is one of the lines, as record_find
    // answers it, into found (nullopt when there is none). False when a read failed.
    bool find(std::span<const std::string> lines, std::optional<std::string>& found);

private:
    struct Header {
        std::uint64_t slots = 0;
        std::uint64_t used = 0;
        std::uint64_t covered = 0;
        std::uint64_t tail = 0;
        std::uint64_t last = 0;
    };
    bool read_header(Header& header);
    bool write_header(const Header& header);
    std::optional<std::uint64_t> tail_fingerprint(std::uint64_t covered);
    bool make_anew(std::int64_t record_size);
    // Walks the fingerprint's slots in their order until matches(the slot's offset) says it is
    // the one (found) or a free slot comes (free, free_slot its number); failed when a read
    // failed or no slot is free.
    enum class Probe { found, free, failed };
    Probe walk(std::uint64_t fingerprint, const std::function<bool(std::uint64_t)>& matches,
               std::uint64_t& free_slot);
    // Adds the line's slot unless it is there; false when a read or write failed or no slot
    // is free.
    bool add(std::uint64_t fingerprint, std::uint64_t offset, bool& added);
    // Whether the slots hold the last line added (a check that they are the header's).
    bool holds_last_line();
    bool line_at(std::uint64_t offset, std::string& line);

    PositionedFile& record_;
    PositionedFile& index_;
    Header header_;
    std::string rest_; // the record's last line when no line end follows it: not in the slots
};

} // namespace formrow::deliver
