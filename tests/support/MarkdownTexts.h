#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lirvex::test {

// `part` written `times` times over.
inline std::string repeated(std::string_view part, std::size_t times) {
    std::string text;
    text.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += part;
    return text;
}

// A table whose header has `columns` cells, followed by `rows` rows of one cell each. The parser
// pads every row to the header's width, so a few bytes a row make `columns` cells a row.
inline std::string paddedTable(std::size_t columns, std::size_t rows) {
    return repeated("|a", columns) + "|\n" + repeated("|-", columns) + "|\n" + repeated("a\n", rows);
}

}  // namespace lirvex::test
