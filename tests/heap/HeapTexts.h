#pragma once

// The texts the memory-limit tests give the parser, made here at the size asked for: what people's
// documents hold, and the dense shapes that make the parser build far more than the text.

#include "tests/support/MarkdownTexts.h"

#include <cstddef>
#include <string>

namespace lirvex::test {

// Sections of headings, prose with inline marks, lists, a small table, a quote and code, as notes
// and reports hold them; up to `bytes`.
inline std::string ordinarySections(std::size_t bytes) {
    std::string text;
    for (int section = 1;; ++section) {
        const std::string number = std::to_string(section);
        const std::string part =
            "## Section " + number + "\n\nSome *prose* with **strong** words, a [link](https://example.com/" + number +
            ") and `code`, as a person writes it.\nA second line of the same paragraph.\n\n"
            "- one item\n- another item\n  1. a nested one\n\n| name | value |\n|------|-------|\n| a | " + number +
            " |\n| b | 2 |\n\n> A quoted line.\n\n```cpp\nint main() { return " + number + "; }\n```\n\n";
        if (text.size() + part.size() > bytes) return text;
        text += part;
    }
}

// A project's documentation page: headings at three levels, links, fenced code in several
// languages, option tables, notes; up to `bytes`.
inline std::string documentationText(std::size_t bytes) {
    std::string text = "# Project documentation\n\nSee the [guide](https://example.com/guide) first.\n\n";
    for (int topic = 1;; ++topic) {
        const std::string number = std::to_string(topic);
        const std::string part =
            "## Topic " + number + "\n\nThe [`call" + number + "()`](#call" + number +
            ") function reads a file and returns its [options](https://example.com/options#" + number + ").\n\n"
            "### Usage\n\n```js\nconst value = await call" + number + "({ path: \"a.md\", depth: " + number +
            " });\nconsole.log(value);\n```\n\n```sh\nnpm install example@" + number + ".0.0\n```\n\n"
            "| Option | Type | Default | Description |\n|:--|:--:|--:|---|\n"
            "| `path` | string | `\"\"` | Where to read. |\n| `depth` | number | `1` | How far to go. |\n"
            "| `strict` | boolean | `false` | Whether to fail on *unknown* keys. |\n\n"
            "> **Note:** changed in version " + number + ", see <https://example.com/changes>.\n\n"
            "1. First step\n2. Second step with ~~old~~ **new** text\n\n---\n\n";
        if (text.size() + part.size() > bytes) return text;
        text += part;
    }
}

// Tables of 20 columns, each row holding all its cells, each table after a line of prose; up to
// `bytes`.
inline std::string wideTables(std::size_t bytes) {
    std::string header = "|";
    std::string delimiter = "|";
    std::string row = "|";
    for (int column = 1; column <= 20; ++column) {
        header += " Column " + std::to_string(column) + " |";
        delimiter += "---|";
        row += " v" + std::to_string(column) + " |";
    }
    const std::string part = "Prose before a table.\n\n" + header + "\n" + delimiter + "\n" + repeated(row + "\n", 100) + "\n";
    std::string text;
    while (text.size() + part.size() <= bytes) text += part;
    return text;
}

// "*a" again and again: an emphasis marker on every other byte; up to `bytes`.
inline std::string starredText(std::size_t bytes) { return repeated("*a", bytes / 2); }

// A megabyte as the preview counts a file's size: it renders files of up to 1 MiB.
inline constexpr std::size_t megabyte = 1000000;

}  // namespace lirvex::test
