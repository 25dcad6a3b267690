#include "LirvexCore/platform/SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace lirvex {

void SecureRandom::fill(void* buffer, std::size_t count) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        ssize_t got = getrandom(bytes, count, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Without a secure source no identifier or fence marker can be trusted.
            std::abort();
        }
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
}

std::uint64_t SecureRandom::next64() {
    std::uint64_t value = 0;
    fill(&value, sizeof value);
    return value;
}

}  // namespace lirvex
