#pragma once

#include "LirvexCore/foundation/URL.h"

#include <string_view>
#include <variant>

namespace lirvex {

// What a reference written in a document points at.
struct DocumentResourceResolution {
    // An existing regular file inside the document's folder, with symbolic links resolved.
    struct Local {
        URL url;
        friend bool operator==(const Local&, const Local&) = default;
    };
    // An http or https address.
    struct Remote {
        URL url;
        friend bool operator==(const Remote&, const Remote&) = default;
    };
    // Empty, outside the folder, missing, not a regular file, or unreadable.
    struct Unavailable {
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };

    std::variant<Local, Remote, Unavailable> value;

    static DocumentResourceResolution local(URL url) { return {Local{std::move(url)}}; }
    static DocumentResourceResolution remote(URL url) { return {Remote{std::move(url)}}; }
    static DocumentResourceResolution unavailable() { return {Unavailable{}}; }

    const URL* localURL() const {
        const auto* local = std::get_if<Local>(&value);
        return local ? &local->url : nullptr;
    }

    friend bool operator==(const DocumentResourceResolution&, const DocumentResourceResolution&) = default;
};

namespace DocumentResourceResolver {

// Resolves an "src" or "href" value of the document at `documentURL`. Only files strictly inside
// the document's folder are local: ".." segments and symbolic links that lead out are refused.
DocumentResourceResolution resolve(std::string_view reference, const URL& documentURL);

}  // namespace DocumentResourceResolver
}  // namespace lirvex
