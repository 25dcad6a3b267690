#pragma once

#include "LirvexCore/LirvexCore.h"

#include <nlohmann/json.hpp>

#include <string>

namespace lirvex::test {

// What a notebook whose one Markdown cell holds `text` shows for that cell: the rendered text, or
// the text as written when the cell is refused.
inline std::string displayedAsNotebookCell(const std::string& text) {
    const nlohmann::json notebook = {
        {"nbformat", 4},
        {"nbformat_minor", 5},
        {"metadata", nlohmann::json::object()},
        {"cells", {{{"cell_type", "markdown"}, {"metadata", nlohmann::json::object()}, {"source", text}}}}};
    const auto never = [] { return false; };
    return PreparedNotebookBuilder::prepare(NotebookParser::parse(notebook.dump(), {}, never), never).cells.at(0).displayedSource;
}

}  // namespace lirvex::test
