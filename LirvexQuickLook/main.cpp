#include "LirvexQuickLook/QuickLookProgram.h"

#include <unistd.h>

#include <cerrno>

namespace {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return lirvex::QuickLookProgram::run(
        arguments, {[](std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes); },
                    [](std::string_view bytes) { writeAll(STDERR_FILENO, bytes); }});
}
