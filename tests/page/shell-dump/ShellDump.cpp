// Writes what the browser tests of the reading page need from the library, as one JSON object on
// standard output: the shell as the reader would load it, and the files the reader may serve from
// the rich-content folder.
//
//   lirvex_page_shell_dump [--epoch N] [--max-svg-bytes N] [--katex-script URL]

#include "LirvexCore/LirvexCore.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using namespace lirvex;
    std::uint64_t epoch = 1;
    HTMLTemplate::RichContentParameters rich{RichContentAssets::url(RichContentAssets::mermaidScript),
                                             RichContentAssets::url(RichContentAssets::katexStyle),
                                             RichContentAssets::url(RichContentAssets::katexScript),
                                             RichContentRenderScheduler::maximumSVGBytes};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--epoch") {
            epoch = std::stoull(value);
        } else if (option == "--max-svg-bytes") {
            rich.maximumSVGBytes = std::stoll(value);
        } else if (option == "--katex-script") {
            rich.katexScriptURL = value;
        } else {
            std::cerr << "shell-dump: unknown option " << option << "\n";
            return 2;
        }
    }
    nlohmann::json out;
    out["shell"] = HTMLTemplate::shell(epoch, AssetScheme::scheme, TypeTokens::preludeCSS(), ThemeCSS::defaultCSS(), rich);
    out["richHost"] = RichContentAssets::host;
    out["fontHost"] = AssetScheme::fontHost;
    out["allowedPaths"] = RichContentAssets::allowedPaths();
    std::cout << out.dump() << "\n";
    return 0;
}
