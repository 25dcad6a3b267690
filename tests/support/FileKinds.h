#pragma once

#include "tests/support/OtherUser.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace lirvex::test {

// The things a reader of small files meets where it expects one, made side by side in a folder,
// each named by its row plus an extension:
//   "fifo"    a named pipe, with no writer
//   "link"    a symbolic link to "target.data", which holds the content
//   "folder"  a folder
//   "large"   a regular file of the given size (sparse, so cheap at any size)
//   "missing" nothing
//   "denied"  a file holding the content, with no permission bits
struct FileKinds {
    static constexpr std::array<std::string_view, 6> rows = {"fifo", "link", "folder", "large", "missing", "denied"};

    static void make(const std::filesystem::path& folder, std::string_view extension, std::string_view content,
                     std::uint64_t largeSize);
};

// Runs `body` as a user that permission bits bind, and gives its text. As root, that is a child
// process that hands `folder` and everything in it to the user nobody and then becomes nobody, so
// `folder` must lie where nobody can reach it (make it under placeForNobody()); otherwise `body`
// runs here.
std::string runUnprivileged(const std::filesystem::path& folder, const std::function<std::string()>& body);

}  // namespace lirvex::test
