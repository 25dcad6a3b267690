// Random bytes through the notebook reader: either a whole-file error or a document whose
// identifiers are unique, whose totals stay within their budgets, and which prepares cell for
// cell.
//
// Input: the notebook file's bytes.
// Links: lirvex_viewers
#include "fuzz/StructuredScanFuzzSupport.h"

#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace lirvex;
    using fuzz::require;
    NotebookBudgets budgets;
    budgets.maximumJSONDepth = 16;
    budgets.maximumOutputsPerCell = 3;
    budgets.maximumTotalDecodedOutputBytes = 256;
    const auto never = [] { return false; };
    NotebookDocument document;
    try {
        document = NotebookParser::parse(std::string_view(reinterpret_cast<const char*>(data), size), budgets, never);
    } catch (const NotebookParserError& error) {
        require(!error.errorDescription().empty(), "every error has a description");
        return 0;
    }
    require(document.formatMajor == 4, "only version 4 is read");
    require(document.decodedOutputBytes <= budgets.maximumTotalDecodedOutputBytes, "shown outputs stay within the allowance");
    std::set<std::string> cellIDs;
    std::set<std::string> outputIDs;
    for (const NotebookCell& cell : document.cells) {
        require(cellIDs.insert(cell.id).second, "cell identifiers are unique");
        for (const NotebookOutput& output : cell.outputs) require(outputIDs.insert(output.id).second, "output identifiers are unique");
    }
    const PreparedNotebookDocument prepared = PreparedNotebookBuilder::prepare(document, never);
    require(prepared.cells.size() == document.cells.size(), "one prepared cell per cell");
    return 0;
}
