// One delivery of a mail into a folder, step by step: decoded, the folder locked, a pending
// line of an earlier delivery settled, the mail looked up in the record, then either its row
// stored by formrow or, for a mail that is no registration, the mail kept aside as it came.
// Each mail once: a mail in the record is taken without a second row or copy.
#pragma once

#include "deliver/failure.hpp"
#include "deliver/folder.hpp"

#include <string>

namespace formrow::deliver {

// What became of a mail that was taken.
enum class Taken {
    row,    // its row is stored
    kept,   // it is no registration and was kept aside
    before, // it was taken before (it is in the record)
};

struct Delivered {
    // Set when the mail is not taken now: it is to be delivered again, and this says why.
    Failure failure;
    Taken taken = Taken::before; // when there is no failure
    // Said besides, also when the mail is taken: where a mail that is no registration was kept,
    // or that the record could not be completed.
    std::string note;
    // The mail is a registration: its row is stored now or was before (a mail taken before
    // that is none was kept aside).
    bool registration = false;
};

// Delivers the mail held in the file spool (the bytes as the mail system handed them over, read
// from its start) into the folder, running formrow (the program of that path) for its row.
Delivered deliver_spooled_mail(const Folder& folder, NativeFile spool, const std::string& formrow);

} // namespace formrow::deliver
