// Renders Markdown files block by block and writes, as JSON on standard output, each block's HTML
// and the length and digest its projection records for every text-mapping span.

#include "LirvexCore/LirvexCore.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
    nlohmann::json documents = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::cerr << "cannot read " << argv[i] << "\n";
            return 1;
        }
        std::stringstream buffer;
        buffer << in.rdbuf();
        const auto document = lirvex::MarkdownBlockRendering::renderBlockDocument(buffer.str(), argv[i], 0, 0);
        nlohmann::json blocks = nlohmann::json::array();
        for (std::size_t b = 0; b < document.blocks.size(); ++b) {
            nlohmann::json segments = nlohmann::json::array();
            for (const auto& segment : document.domProjections[b].segments) {
                segments.push_back({{"id", segment.id}, {"length", segment.domUTF16Length}, {"digest", segment.domDigest}});
            }
            blocks.push_back({{"html", document.blocks[b]}, {"segments", segments}});
        }
        documents.push_back({{"file", argv[i]}, {"blocks", blocks}});
    }
    std::cout << documents.dump() << "\n";
    return 0;
}
