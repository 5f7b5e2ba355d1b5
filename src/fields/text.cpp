#include "text.hpp"

#include <cstdlib>

namespace formrow::text {

std::string_view substr(std::string_view text, int start, int count) {
    const int begin = start < 1 ? 1 : start;
    if (begin > len(text) || count <= 0) {
        return {};
    }
    return text.substr(static_cast<std::size_t>(begin - 1), static_cast<std::size_t>(count));
}

int len(std::string_view text) {
    return static_cast<int>(text.size());
}

int asc(std::string_view text) {
    return text.empty() ? 0 : static_cast<unsigned char>(text[0]);
}

int at(std::string_view label, std::string_view text) {
    if (label.empty() || label.size() > text.size()) {
        return 0;
    }
    const std::size_t found = text.find(label);
    return found == std::string_view::npos ? 0 : static_cast<int>(found) + 1;
}

std::string str(int number, int width) {
    std::string digits = std::to_string(std::abs(static_cast<long long>(number)));
    if (number < 0) {
        digits.insert(digits.begin(), '-');
    }
    if (digits.size() > static_cast<std::size_t>(width)) {
        return std::string(static_cast<std::size_t>(width), '*');
    }
    return std::string(static_cast<std::size_t>(width) - digits.size(), ' ') + digits;
}

bool begins_with_label(std::string_view piece, std::string_view label) {
    return piece.size() >= label.size() && piece.substr(0, label.size()) == label;
}

bool contains(std::string_view marker, std::string_view text) {
    return at(marker, text) != 0;
}

std::string concat(std::string_view first, std::string_view second) {
    std::string joined;
    joined.reserve(first.size() + second.size());
    joined.append(first).append(second);
    return joined;
}

} // namespace formrow::text
