#pragma once

// `lirvex-quicklook FILE [--out FILE.html]`: runs the preview on one file and writes the page to
// standard output or to the named file. Kept apart from main() so tests run it in-process.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex::QuickLookProgram {

struct Streams {
    // Each call carries whole bytes to be written in one piece.
    std::function<bool(std::string_view)> output;
    std::function<void(std::string_view)> error;
};

// `arguments` without the program name. Returns the exit status.
int run(const std::vector<std::string>& arguments, const Streams& streams);

}  // namespace lirvex::QuickLookProgram
