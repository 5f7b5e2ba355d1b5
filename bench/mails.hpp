// The mails the benchmarks measure: the sample, a realistic mail of the full 50000 bytes,
// and worst cases of the same size built to make the extraction as slow as it can be.
#pragma once

#include "fields/mail_text.hpp"

#include <string>
#include <vector>

namespace formrow::bench {

// The most a run reads of a mail.
inline constexpr auto mail_size = static_cast<std::size_t>(fields::mail_read_limit);

struct BenchMail {
    std::string name;
    std::string text;
    bool worst_case;
};

// The sample mail's text is passed in; everything else is made from it and the columns.
std::vector<BenchMail> bench_mails(const std::string& sample);

} // namespace formrow::bench
