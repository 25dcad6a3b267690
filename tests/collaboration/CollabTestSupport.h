#pragma once

#include "LirvexCore/LirvexCore.h"
#include "tests/support/TempDir.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lirvex::test {

// Golden files hold their text byte for byte; a text without a final line feed is stored
// without one. Fence markers are random, so the goldens write "{MARKER}" where the fence's
// marker stands.
inline constexpr std::string_view markerPlaceholder = "{MARKER}";

inline std::string fixture(const std::string& name) {
    return TempDir::read(std::filesystem::path(LIRVEX_TEST_DATA_DIR) / name);
}

// The lines of a golden file that lists one text per line.
inline std::vector<std::string> fixtureLines(const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(fixture(name));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::string withPlaceholder(std::string text, const std::string& marker) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        text.replace(at, marker.size(), markerPlaceholder);
    }
    return text;
}

// A fence whose marker the test knows in advance.
inline CollabDataFence fixedFence(std::uint64_t number = 0x00c0ffee00000001) {
    auto generator = [number] { return number; };
    return CollabDataFence(generator);
}

// The value an independent parser (Debian's Python) reads from a JSON text, handed back through
// Python's own writer; none when that Python is not there (the caller skips). Throws
// std::runtime_error with Python's message when the text does not parse.
inline std::optional<nlohmann::json> pythonJSON(const std::string& text) {
    static const bool available = std::system("/usr/bin/python3 -c 'import json' >/dev/null 2>&1") == 0;
    if (!available) return std::nullopt;
    TempDir dir;
    const auto file = dir.write("payload.json", text);
    const std::string command =
        "/usr/bin/python3 -c \"import sys, json; print(json.dumps(json.load(open(sys.argv[1], encoding='utf-8'))))\" '" +
        file.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run /usr/bin/python3");
    std::string output;
    char chunk[4096];
    while (std::size_t count = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, count);
    if (::pclose(pipe) != 0) throw std::runtime_error("python's json refused the text: " + output + "\n" + text);
    return nlohmann::json::parse(output);
}

}  // namespace lirvex::test
