#include "platform/account.hpp"

#include "platform/retry_on_eintr.hpp"

#include <array>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace formrow::platform {

AccountEntry this_account() {
    AccountEntry entry;
    const int fd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return entry;
    }
    std::string text;
    std::array<char, 65536> buffer{};
    for (ssize_t got = 0;
         text.size() < (std::size_t{16} << 20) &&
         (got = retry_on_eintr([&] { return ::read(fd, buffer.data(), buffer.size()); })) > 0;) {
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    const std::string uid = std::to_string(::geteuid());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        // name:password:uid:gid:gecos:home:shell
        std::vector<std::string_view> fields;
        const std::string_view line(text.data() + at, end - at);
        for (std::size_t from = 0;;) {
            const std::size_t colon = line.find(':', from);
            fields.push_back(
                line.substr(from, colon == std::string_view::npos ? line.npos : colon - from));
            if (colon == std::string_view::npos) {
                break;
            }
            from = colon + 1;
        }
        if (fields.size() >= 7 && fields[2] == uid) {
            entry.name = std::string(fields[0]);
            entry.home = fields[5].starts_with('/') ? std::string(fields[5]) : std::string();
            return entry;
        }
        at = end + 1;
    }
    return entry;
}

} // namespace formrow::platform
