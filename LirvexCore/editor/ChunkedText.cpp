/*
 * Keeps a UTF-16 text as an immutable binary tree of chunks, with nodes shared through shared_ptr,
 * so a snapshot is just a copy of the root and an edit builds new nodes over untouched subtrees.
 * Each node caches its UTF-16 and UTF-8 lengths, line-break count, a polynomial digest of its
 * UTF-8 bytes, height, leaf count and longest leaf, so all of these are read at the root without
 * walking the text. An edit first validates its range. It then either grows one leaf or splits the
 * tree around the range and concatenates the pieces with the rebuilt replacement. `join` and
 * `balance` rotate nodes so sibling heights stay close.
 */
#include "LirvexCore/editor/ChunkedText.h"

#include <algorithm>
#include <utility>

namespace lirvex {

namespace {

// Multiplier of the polynomial digest; all digest arithmetic wraps modulo 2^64.
constexpr std::uint64_t digestPrime = 0x100000001B3ull;
constexpr char16_t carriageReturn = u'\r';
constexpr char16_t lineFeed = u'\n';

// High surrogates are D800–DBFF and low surrogates DC00–DFFF.
bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// CR counts once, LF counts unless a CR stands before it; `previous` is the unit before the text.
std::int64_t lineBreaks(std::u16string_view text, char16_t previous = 0) {
    std::int64_t count = 0;
    for (char16_t unit : text) {
        // Example: "a\r\nb\n" counts 2: the CR, then the final LF, while the LF right after the CR
        // is skipped; with `previous` a CR, a leading LF is skipped too.
        if (unit == carriageReturn || (unit == lineFeed && previous != carriageReturn)) ++count;
        previous = unit;
    }
    return count;
}

}  // namespace

namespace detail {

using NodePointer = std::shared_ptr<const struct ChunkedTextNode>;

// Every field but `text` is a cached summary: a leaf's come from its chunk in makeLeaf, an inner
// node's from its two children in makeInner.
struct ChunkedTextNode {
    std::u16string text;  // a leaf's chunk; empty in an inner node
    NodePointer left, right;
    std::int64_t utf16Length = 0;
    std::int64_t utf8Length = 0;
    std::int64_t newlineCount = 0;
    std::uint64_t hash = 0;
    // `power` is the digest prime raised to the node's UTF-8 byte count, which is what shifts a
    // left digest past the right side's bytes.
    std::uint64_t power = 1;
    int height = 1;
    std::int64_t leafCount = 1;
    std::int64_t maximumLeafLength = 0;
    // These two flags let a parent subtract a CR LF pair whose halves sit in different children.
    bool startsWithLF = false;
    bool endsWithCR = false;

    // Inner nodes always get both children from makeInner, so a missing left child marks a leaf.
    bool isLeaf() const { return !left; }
};

}  // namespace detail

namespace {

using Node = detail::ChunkedTextNode;
using detail::NodePointer;

// The UTF-8 length and digest of a chunk, reading its units as the UTF-8 encoder would (a lone
// surrogate stands for U+FFFD, as the lossy conversion writes it).
NodePointer makeLeaf(std::u16string text) {
    auto node = std::make_shared<Node>();
    std::uint64_t hash = 0;
    std::uint64_t power = 1;
    std::int64_t bytes = 0;
    // Each byte adds byte+1, so leading zero bytes still change the digest.
    auto feed = [&](std::uint32_t byte) {
        hash = hash * digestPrime + (byte + 1);
        power *= digestPrime;
        ++bytes;
    };
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t c = text[i];
        if (c < 0x80) {
            feed(c);
            continue;
        }
        if (isHighSurrogate(static_cast<char16_t>(c)) && i + 1 < n && isLowSurrogate(text[i + 1])) {
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is fed as
            // four bytes.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        // The lead byte is fed here and the last continuation byte after the branch; for example,
        // U+00E9 feeds C3 and then A9.
        if (c < 0x800) {
            feed(0xC0 | (c >> 6));
        } else if (c < 0x10000) {
            feed(0xE0 | (c >> 12));
            feed(0x80 | ((c >> 6) & 0x3F));
        } else {
            feed(0xF0 | (c >> 18));
            feed(0x80 | ((c >> 12) & 0x3F));
            feed(0x80 | ((c >> 6) & 0x3F));
        }
        feed(0x80 | (c & 0x3F));
    }
    node->utf16Length = static_cast<std::int64_t>(n);
    node->utf8Length = bytes;
    node->newlineCount = lineBreaks(text);
    node->hash = hash;
    node->power = power;
    // A leaf's only chunk is also its longest.
    node->maximumLeafLength = node->utf16Length;
    node->startsWithLF = n > 0 && text.front() == lineFeed;
    node->endsWithCR = n > 0 && text.back() == carriageReturn;
    node->text = std::move(text);
    return node;
}

NodePointer makeInner(NodePointer left, NodePointer right) {
    auto node = std::make_shared<Node>();
    node->utf16Length = left->utf16Length + right->utf16Length;
    node->utf8Length = left->utf8Length + right->utf8Length;
    // A CR LF pair cut between the two halves counts once.
    node->newlineCount = left->newlineCount + right->newlineCount - (left->endsWithCR && right->startsWithLF ? 1 : 0);
    // The concatenated digest equals the digest of the left bytes followed by the right bytes, so
    // it depends on the byte sequence the leaves produce, not on the tree's shape.
    node->hash = left->hash * right->power + right->hash;
    node->power = left->power * right->power;
    node->height = std::max(left->height, right->height) + 1;
    node->leafCount = left->leafCount + right->leafCount;
    node->maximumLeafLength = std::max(left->maximumLeafLength, right->maximumLeafLength);
    node->startsWithLF = left->startsWithLF;
    node->endsWithCR = right->endsWithCR;
    node->left = std::move(left);
    node->right = std::move(right);
    return node;
}

// Halves [lo, hi) by leaf count, so the result is balanced; requires hi > lo.
NodePointer buildRange(std::vector<NodePointer>& leaves, std::size_t lo, std::size_t hi) {
    if (hi - lo == 1) return leaves[lo];
    const std::size_t mid = lo + (hi - lo) / 2;
    return makeInner(buildRange(leaves, lo, mid), buildRange(leaves, mid, hi));
}

// Cuts a text into chunks of 4096 units (one less where the cut would split a surrogate pair)
// until at most 8192 remain, and builds a tree of them by halving.
NodePointer build(std::u16string_view text) {
    const auto length = static_cast<std::int64_t>(text.size());
    if (length == 0) return nullptr;
    std::vector<NodePointer> leaves;
    std::int64_t p = 0;
    while (p < length) {
        const std::int64_t rest = length - p;
        // With the limits named above, 10000 units give a chunk of 4096, then the remaining 5904
        // as one chunk.
        std::int64_t n = rest <= ChunkedText::maximumChunkUTF16Length ? rest : ChunkedText::targetChunkUTF16Length;
        // Backs off one unit so a high surrogate is never separated from the low one right after
        // it; the last chunk needs no check.
        if (p + n < length && isHighSurrogate(text[p + n - 1]) && isLowSurrogate(text[p + n])) --n;
        leaves.push_back(makeLeaf(std::u16string(text.substr(p, n))));
        p += n;
    }
    return buildRange(leaves, 0, leaves.size());
}

// Expects both sides non-null; when one side is more than one level taller, a single or double
// rotation takes place, otherwise this is a plain inner node.
NodePointer balance(const NodePointer& l, const NodePointer& r) {
    if (l->height > r->height + 1 && !l->isLeaf()) {
        const auto& ll = l->left;
        const auto& lr = l->right;
        // When the outer grandchild is at least as tall, a single rotation suffices; otherwise the
        // inner grandchild is split across two new nodes.
        if (ll->height >= lr->height) return makeInner(ll, makeInner(lr, r));
        return makeInner(makeInner(ll, lr->left), makeInner(lr->right, r));
    }
    if (r->height > l->height + 1 && !r->isLeaf()) {
        const auto& rl = r->left;
        const auto& rr = r->right;
        if (rr->height >= rl->height) return makeInner(makeInner(l, rl), rr);
        return makeInner(makeInner(l, rl->left), makeInner(rl->right, rr));
    }
    return makeInner(l, r);
}

NodePointer join(const NodePointer& a, const NodePointer& b) {
    if (!a) return b;
    if (!b) return a;
    // Descends the taller tree's inner edge until the heights are within one, and rebalances on
    // the way back up.
    if (a->height > b->height + 1 && !a->isLeaf()) return balance(a->left, join(a->right, b));
    if (b->height > a->height + 1 && !b->isLeaf()) return balance(join(a, b->left), b->right);
    return makeInner(a, b);
}

// Returns the first k units and the rest, with null standing for an empty side; a cut inside a
// leaf rebuilds both sides with `build`.
std::pair<NodePointer, NodePointer> split(const NodePointer& tree, std::int64_t k) {
    if (!tree) return {nullptr, nullptr};
    if (k <= 0) return {nullptr, tree};
    if (k >= tree->utf16Length) return {tree, nullptr};
    if (tree->isLeaf()) {
        std::u16string_view text = tree->text;
        return {build(text.substr(0, k)), build(text.substr(k))};
    }
    const std::int64_t m = tree->left->utf16Length;
    if (k < m) {
        auto [a, b] = split(tree->left, k);
        return {a, join(b, tree->right)};
    }
    // A cut exactly at a child boundary reuses both children without making new nodes.
    if (k == m) return {tree->left, tree->right};
    auto [a, b] = split(tree->right, k - m);
    return {join(tree->left, a), b};
}

// (what remains, the removed leaf)
std::pair<NodePointer, NodePointer> removeLastLeaf(const NodePointer& tree) {
    // Requires a non-null tree; the remaining left parts are rejoined on the way up.
    if (tree->isLeaf()) return {nullptr, tree};
    auto [rest, leaf] = removeLastLeaf(tree->right);
    return {join(tree->left, rest), leaf};
}

std::pair<NodePointer, NodePointer> removeFirstLeaf(const NodePointer& tree) {
    if (tree->isLeaf()) return {nullptr, tree};
    auto [rest, leaf] = removeFirstLeaf(tree->left);
    return {join(rest, tree->right), leaf};
}

// A join that merges the two chunks at the seam while they fit in one chunk together. Chunks
// whose seam would fall between the halves of a surrogate pair (an edit can bring two lone halves
// together) are always merged, and the building rule cuts them again where it may.
NodePointer concatenate(const NodePointer& a, const NodePointer& b) {
    if (!a) return b;
    if (!b) return a;
    auto [aRest, x] = removeLastLeaf(a);
    auto [bRest, y] = removeFirstLeaf(b);
    // Leaves are never empty, because build returns null for empty text, so back() and front() are
    // valid here.
    const bool seamSplitsPair = isHighSurrogate(x->text.back()) && isLowSurrogate(y->text.front());
    // With the limits named above, chunks of 5000 and 4000 units (9000 > 8192) are joined as they
    // are, while 3000 and 4000 become one 7000-unit leaf.
    if (x->utf16Length + y->utf16Length > ChunkedText::maximumChunkUTF16Length && !seamSplitsPair) return join(a, b);
    std::u16string merged;
    merged.reserve(x->text.size() + y->text.size());
    merged.append(x->text).append(y->text);
    return join(join(aRest, build(merged)), bRest);
}

// Requires 0 ≤ k ≤ length; an offset at a child boundary goes left, so the text is appended to the
// end of the left leaf.
NodePointer insert(const NodePointer& tree, std::int64_t k, std::u16string_view s) {
    if (!tree) return build(s);
    if (tree->isLeaf()) {
        std::u16string grown;
        grown.reserve(tree->text.size() + s.size());
        grown.append(tree->text, 0, static_cast<std::size_t>(k)).append(s).append(tree->text, static_cast<std::size_t>(k));
        // A leaf that outgrows the maximum is recut by build into a subtree.
        if (static_cast<std::int64_t>(grown.size()) <= ChunkedText::maximumChunkUTF16Length) return makeLeaf(std::move(grown));
        return build(grown);
    }
    const std::int64_t m = tree->left->utf16Length;
    if (k > m) return balance(tree->left, insert(tree->right, k - m, s));
    return balance(insert(tree->left, k, s), tree->right);
}

// Requires a non-null node and 0 ≤ k < its length.
char16_t unitAt(const Node* node, std::int64_t k) {
    while (!node->isLeaf()) {
        const std::int64_t m = node->left->utf16Length;
        if (k < m) {
            node = node->left.get();
        } else {
            k -= m;
            node = node->right.get();
        }
    }
    return node->text[static_cast<std::size_t>(k)];
}

// Counts the breaks among the first k units; a CR LF pair at a seam is subtracted once, and only
// when k reaches into the right child.
std::int64_t lineBreaksBefore(const Node* node, std::int64_t k) {
    if (!node || k <= 0) return 0;
    if (k >= node->utf16Length) return node->newlineCount;
    if (node->isLeaf()) return lineBreaks(std::u16string_view(node->text).substr(0, static_cast<std::size_t>(k)));
    const std::int64_t m = node->left->utf16Length;
    if (k > m) {
        const bool pairAtSeam = node->left->endsWithCR && node->right->startsWithLF;
        return node->left->newlineCount + lineBreaksBefore(node->right.get(), k - m) - (pairAtSeam ? 1 : 0);
    }
    return lineBreaksBefore(node->left.get(), k);
}

// Requires start + length within the node; the left part is copied first, so units come out in
// order.
void appendRange(const Node* node, std::int64_t start, std::int64_t length, std::u16string& out) {
    if (length <= 0) return;
    if (node->isLeaf()) {
        const std::int64_t take = std::min(node->utf16Length - start, length);
        out.append(node->text, static_cast<std::size_t>(start), static_cast<std::size_t>(take));
        return;
    }
    const std::int64_t m = node->left->utf16Length;
    if (start < m) {
        const std::int64_t fromLeft = std::min(m - start, length);
        appendRange(node->left.get(), start, fromLeft, out);
        appendRange(node->right.get(), 0, length - fromLeft, out);
    } else {
        appendRange(node->right.get(), start - m, length, out);
    }
}

void collectChunks(const Node* node, std::vector<std::u16string_view>& out) {
    if (!node) return;
    if (node->isLeaf()) {
        out.emplace_back(node->text);
        return;
    }
    collectChunks(node->left.get(), out);
    collectChunks(node->right.get(), out);
}

}  // namespace

const char* ChunkedText::EditError::what() const noexcept {
    // Any kind other than rangeOutOfBounds is reported as the surrogate case.
    return kind_ == Case::rangeOutOfBounds ? "rangeOutOfBounds" : "splitsSurrogatePair";
}

std::vector<std::u16string_view> ChunkedText::Snapshot::chunks() const {
    std::vector<std::u16string_view> out;
    if (root_) out.reserve(static_cast<std::size_t>(root_->leafCount));
    collectChunks(root_.get(), out);
    return out;
}

std::u16string ChunkedText::Snapshot::text() const {
    std::u16string out;
    out.reserve(static_cast<std::size_t>(utf16Length_));
    for (auto chunk : chunks()) out.append(chunk);
    return out;
}

bool operator==(const ChunkedText::Snapshot& a, const ChunkedText::Snapshot& b) {
    if (a.utf16Length_ != b.utf16Length_ || a.utf8Length_ != b.utf8Length_ || a.revision_ != b.revision_ ||
        !(a.metadata_ == b.metadata_) || a.digestValue_ != b.digestValue_) {
        return false;
    }
    // Cached fields are compared first, and a shared root ends the check. Chunk lists are compared
    // element by element, so the same text chunked differently compares unequal.
    if (a.root_ == b.root_) return true;
    return a.chunks() == b.chunks();
}

ChunkedText::ChunkedText() = default;

// An empty text leaves the root null, which every accessor reads as length, count and digest zero.
ChunkedText::ChunkedText(std::u16string_view text, TextEncodingMetadata metadata, std::uint64_t revision)
    : root_(build(text)), revision_(revision), metadata_(metadata) {}

std::int64_t ChunkedText::utf16Length() const { return root_ ? root_->utf16Length : 0; }
std::int64_t ChunkedText::utf8Length() const { return root_ ? root_->utf8Length : 0; }
std::int64_t ChunkedText::chunkCount() const { return root_ ? root_->leafCount : 0; }
std::int64_t ChunkedText::maximumChunkLength() const { return root_ ? root_->maximumLeafLength : 0; }

ChunkedText::Snapshot ChunkedText::snapshot() const {
    Snapshot snapshot;
    snapshot.root_ = root_;
    snapshot.utf16Length_ = utf16Length();
    snapshot.utf8Length_ = utf8Length();
    snapshot.revision_ = revision_;
    snapshot.metadata_ = metadata_;
    snapshot.digestValue_ = root_ ? root_->hash : 0;
    return snapshot;
}

void ChunkedText::validate(NSRange range) const {
    const std::int64_t n = utf16Length();
    // Example: on a length of 10, {8, 3} throws because 3 > 10 − 8; comparing through the
    // subtraction avoids overflowing location + length.
    if (range.location < 0 || range.length < 0 || range.location > n || range.length > n - range.location) {
        throw EditError(EditError::Case::rangeOutOfBounds);
    }
    // An offset splits a pair only strictly inside the text, between a high surrogate and the low
    // one that follows it.
    auto cutsPair = [&](std::int64_t offset) {
        return offset > 0 && offset < n && isHighSurrogate(unitAt(root_.get(), offset - 1)) &&
               isLowSurrogate(unitAt(root_.get(), offset));
    };
    if (cutsPair(range.location) || cutsPair(range.location + range.length)) {
        throw EditError(EditError::Case::splitsSurrogatePair);
    }
}

std::u16string ChunkedText::text(NSRange range) const {
    validate(range);
    std::u16string out;
    if (range.length == 0) return out;
    out.reserve(static_cast<std::size_t>(range.length));
    appendRange(root_.get(), range.location, range.length, out);
    return out;
}

ChunkedText::Change ChunkedText::replaceCharacters(NSRange range, std::u16string_view replacement, bool advancingRevision) {
    validate(range);
    const std::uint64_t oldDigest = root_ ? root_->hash : 0;
    // Lines are 1-based and taken from the tree before the edit.
    const std::int64_t startLine = lineBreaksBefore(root_.get(), range.location) + 1;
    const std::int64_t endLine = lineBreaksBefore(root_.get(), range.upperBound()) + 1;
    const auto newUnits = static_cast<std::int64_t>(replacement.size());

    // A pure insertion grows the chunk it lands in, unless the inserted text completes a surrogate
    // pair with a lone half beside it: the general path merges the seam so the pair stays in one
    // chunk.
    const bool formsPairAtEdge =
        !replacement.empty() &&
        ((range.location > 0 && isLowSurrogate(replacement.front()) &&
          isHighSurrogate(unitAt(root_.get(), range.location - 1))) ||
         (range.location < utf16Length() && isHighSurrogate(replacement.back()) &&
          isLowSurrogate(unitAt(root_.get(), range.location))));
    // A pure insertion goes down one path and grows or recuts a single leaf instead of splitting
    // the tree.
    if (range.length == 0 && !replacement.empty() && !formsPairAtEdge) {
        root_ = insert(root_, range.location, replacement);
    } else {
        auto [before, rest] = split(root_, range.location);
        auto after = split(rest, range.length).second;
        // `concatenate` rather than `join`, so the seams on both sides of the replacement are
        // merged when small enough or when they rejoin a surrogate pair.
        root_ = concatenate(concatenate(before, build(replacement)), after);
    }
    if (advancingRevision) ++revision_;

    Change change;
    change.oldRange = range;
    change.newRange = NSRange{range.location, newUnits};
    change.utf16Delta = newUnits - range.length;
    change.affectedLines = LineRange{startLine, std::max(endLine, startLine + lineBreaks(replacement))};
    change.oldDigest = oldDigest;
    change.newDigest = root_ ? root_->hash : 0;
    change.revision = revision_;
    return change;
}

// Never lowers the revision; a smaller value is ignored.
void ChunkedText::commitTransientRevision(std::uint64_t revision) { revision_ = std::max(revision_, revision); }

}  // namespace lirvex
