#include "LirvexQuickLook/QuickLookProgram.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>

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

// The last words of a preview that cannot go on. They are fixed bytes, so saying them needs no
// memory, which may be what ran out. The statuses follow the program's other failures (sysexits):
// the system would not give memory, or the program failed in a way it has no words for.
constexpr std::string_view outOfMemory = "lirvex-quicklook: out of memory\n";
constexpr std::string_view internalError = "lirvex-quicklook: internal error\n";
constexpr int outOfMemoryStatus = 71;
constexpr int internalErrorStatus = 70;

[[noreturn]] void endWith(std::string_view line, int status) {
    writeAll(STDERR_FILENO, line);
    ::_exit(status);
}

// Reached when an exception cannot be thrown or caught the ordinary way: with memory that short,
// the runtime may find no room for the exception it would throw and terminates without one, and an
// exception may escape a function that may not throw.
[[noreturn]] void onTerminate() {
    if (const auto exception = std::current_exception()) {
        try {
            std::rethrow_exception(exception);
        } catch (const std::bad_alloc&) {
            endWith(outOfMemory, outOfMemoryStatus);
        } catch (...) {
            endWith(internalError, internalErrorStatus);
        }
    }
    endWith(outOfMemory, outOfMemoryStatus);
}

}  // namespace

int main(int argc, char** argv) {
    std::set_terminate(onTerminate);
    // Caught here rather than left to the handler, so that what is on its way out (a page's
    // temporary beside its target) is cleaned up as the stack unwinds.
    try {
        const std::vector<std::string> arguments(argv + 1, argv + argc);
        return lirvex::QuickLookProgram::run(
            arguments, {[](std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes); },
                        [](std::string_view bytes) { writeAll(STDERR_FILENO, bytes); }});
    } catch (const std::bad_alloc&) {
        endWith(outOfMemory, outOfMemoryStatus);
    } catch (...) {
        endWith(internalError, internalErrorStatus);
    }
}
