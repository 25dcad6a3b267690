// Reads two text files, decodes them as the reader would and prints how many replaced runs of
// lines the change script between them holds: the whole work a process does to compare two
// documents, so that it can be timed against another program doing the same from the same files.
#include "LirvexCore/LirvexCore.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OLD NEW\n", argv[0]);
        return 2;
    }
    std::u16string texts[2];
    for (int i = 0; i < 2; ++i) {
        auto loaded = lirvex::TextFileReader::read(std::filesystem::path(argv[i + 1]));
        if (!loaded) {
            std::fprintf(stderr, "cannot read %s\n", argv[i + 1]);
            return 1;
        }
        texts[i] = lirvex::Unicode::toUTF16(loaded.value().text);
    }
    auto script = lirvex::MarkdownChangeScript::compute(texts[0], texts[1]);
    if (!script) return 1;
    std::printf("%zu\n", script->edits.size());
    return 0;
}
