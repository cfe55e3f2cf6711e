#pragma once
// Writing a whole buffer to a descriptor, whatever signals interrupt it.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace Utils {

// Writes all of `data` to `fd`, going on after EINTR and short writes; stops at the first
// other failure. Returns how many bytes went out.
inline std::size_t WriteAll(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    return done;
}

}  // namespace Utils
