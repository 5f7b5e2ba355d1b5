// The processes a delivery starts: the decoding of the mail, in a process of its own, and
// formrow, whose outcome it learns from formrow itself.
#pragma once

#include "deliver/failure.hpp"

#include <string>
#include <string_view>

namespace formrow::deliver {

// Decodes the mail in the file spool (read from its start) into the file out, in a process of
// its own: a mail that the decoding cannot handle in the memory it is given ends that process,
// not the delivery, which then answers that it could not decode the mail. Yields the mail's
// line for the record.
Failure decode_in_own_process(int spool, int out, std::string& record_line);

// formrow, installed beside this program: found through /proc, else through the name this
// program was started by; started by a bare name without /proc, it is looked up in PATH as
// this program was.
std::string formrow_beside(std::string_view started_as);

// Runs formrow in the folder and tells from what that run hands back on a descriptor of this
// delivery's own (never from prot.txt, which any run rewrites) whether the row is stored.
Failure run_formrow(int folder, const std::string& program);

} // namespace formrow::deliver
