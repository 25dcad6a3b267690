#pragma once

#include "LirvexCore/foundation/MarkdownSemanticResources.h"
#include "LirvexCore/foundation/DocumentResourceRegistry.h"
#include "LirvexCore/foundation/URL.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

namespace DocumentResourceHTMLRewriter {

// The rendered HTML of a document with every double-quoted "src" and "href" value that names a
// local file inside the document's folder replaced by its asset URL. The references considered
// are the destinations of the semantic snapshot's resource groups (`resourceGroups`, when given)
// and every double-quoted src/href value found in the HTML. Without a document URL the HTML
// comes back unchanged.
std::string rewrite(std::string_view html, const std::vector<MarkdownSemanticResourceGroup>* resourceGroups,
                    const std::optional<URL>& documentURL,
                    DocumentResourceRegistry& registry = DocumentResourceRegistry::shared());

}  // namespace DocumentResourceHTMLRewriter
}  // namespace lirvex
