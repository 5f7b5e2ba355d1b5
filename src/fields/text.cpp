#include "fields/text.hpp"

#include <cstdlib>

namespace formrow::text {

std::string_view bytes_from(std::string_view text, int start, int count) {
    const int begin = start < 1 ? 1 : start;
    if (begin > byte_count(text) || count <= 0) {
        return {};
    }
    return text.substr(static_cast<std::size_t>(begin - 1), static_cast<std::size_t>(count));
}

int byte_count(std::string_view text) {
    return static_cast<int>(text.size());
}

int find_first(std::string_view text, std::string_view phrase) {
    if (phrase.empty() || phrase.size() > text.size()) {
        return 0;
    }
    const std::size_t found = text.find(phrase);
    return found == std::string_view::npos ? 0 : static_cast<int>(found) + 1;
}

std::string right_aligned(int number, int width) {
    std::string digits = std::to_string(std::abs(static_cast<long long>(number)));
    if (number < 0) {
        digits.insert(digits.begin(), '-');
    }
    if (digits.size() > static_cast<std::size_t>(width)) {
        return std::string(static_cast<std::size_t>(width), '*');
    }
    return std::string(static_cast<std::size_t>(width) - digits.size(), ' ') + digits;
}

std::string joined(std::string_view first, std::string_view second) {
    std::string both;
    both.reserve(first.size() + second.size());
    both.append(first).append(second);
    return both;
}

} // namespace formrow::text
