// Reads a Markdown file and writes its rendered HTML to standard output: the whole work a process
// does to show a document, timed against the cmark-gfm command rendering the same file.
#include "LirvexCore/LirvexCore.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const std::string markdown{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string html = lirvex::MarkdownRenderer().render(markdown);
    return std::fwrite(html.data(), 1, html.size(), stdout) == html.size() ? 0 : 1;
}
