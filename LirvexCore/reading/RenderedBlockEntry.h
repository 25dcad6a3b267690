#pragma once

// One rendered top-level block of a Markdown document as the reading page shows it, and the block
// key that names it there. The page carries the key in the `data-lirvex-key` attribute of the
// block's first tag; task messages, anchor observations and structural patches name blocks by it.
// The key is made from the block's HTML without its source-line attributes, so a block that only
// moved keeps its key.

#include "LirvexCore/editor/MarkdownDOMProjection.h"
#include "LirvexCore/editor/ValueHashing.h"
#include "LirvexCore/foundation/MarkdownSemanticResources.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// The block plan's entry. It lives here, below the loading pipeline, because a committed revision
// keeps its document's entries as its block index; the plan refers to it as its `Entry`.
struct RenderedBlockPlanEntry {
    std::string key;             // lower-case hexadecimal signature, "-", occurrence number
    std::uint64_t signature = 0;  // of the block's HTML without its data-line attributes
    std::vector<std::int64_t> lineNumbers;  // the block's data-line values, in order of appearance
    MarkdownDOMBlockProjection domProjection;

    friend bool operator==(const RenderedBlockPlanEntry& a, const RenderedBlockPlanEntry& b) {
        return detail::sameText(a.key, b.key) && a.signature == b.signature && a.lineNumbers == b.lineNumbers &&
               a.domProjection == b.domProjection;
    }
};

namespace RenderedBlockKey {

// The page's name for the attribute that carries a block's key.
inline constexpr std::string_view attributeName = "data-lirvex-key";

// The HTML with every ` data-line="<digits>"` (any white-space character before it) removed.
std::string withoutLineAttributes(std::string_view html);
// FNV-1a, 64-bit, over the UTF-8 bytes of the HTML without its data-line attributes.
std::uint64_t signature(std::string_view html);
// "<signature in lower-case hexadecimal>-<occurrence>", e.g. "0-0" or "af63bd4c8601b7df-1".
std::string key(std::uint64_t signature, std::int64_t occurrence);
// The data-line values in order of appearance; a value too large for 64 bits is skipped.
std::vector<std::int64_t> lineNumbers(std::string_view html);
// The HTML with ` data-lirvex-key="<key>"` inserted into its first tag, right after the tag name;
// none when the first "<" is missing, is not followed by a letter, or its tag name never ends.
std::optional<std::string> insertingKey(std::string_view html, std::string_view key);

// The entries of a plan's blocks, in order: each block's signature, its key (occurrence counted
// among the earlier blocks of the same list), its line numbers and the projection at the same
// position; a block without a projection gets a block-only one that starts at its first line.
std::vector<RenderedBlockPlanEntry> entries(const std::vector<std::string>& blockHTML,
                                            const std::vector<MarkdownDOMBlockProjection>& projections);

}  // namespace RenderedBlockKey
}  // namespace lirvex

template <>
struct std::hash<lirvex::RenderedBlockPlanEntry> {
    std::size_t operator()(const lirvex::RenderedBlockPlanEntry& e) const {
        return lirvex::ValueHasher().add(e.key).add(e.signature).add(e.lineNumbers).add(e.domProjection).value();
    }
};
