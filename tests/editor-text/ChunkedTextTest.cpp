/*
 * Tests ChunkedText, a UTF-16 text held as a sequence of chunks, with a cached UTF-8 length, a
 * digest of its UTF-8 bytes, the line range of each edit and a revision number. Reference helpers
 * recompute the digest and the line-break count from a flat string. expectHolds compares every
 * figure the text reports with that flat model and checks the chunk rules: none empty, none over
 * 8192 units, and no cut between the halves of a surrogate pair. Fixed cases cover cutting,
 * digests, CR LF counting across chunks, range checks, change reports, transient revisions and
 * snapshot isolation; a seeded random run then drives 800 edits against a std::u16string.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace lirvex {
namespace {

using EditCase = ChunkedText::EditError::Case;

// Multiplier of the polynomial digest; the unsigned arithmetic wraps modulo 2^64.
constexpr std::uint64_t P = 0x100000001B3ull;

// Σ (byte + 1) × P^(n−1−i) over the text's UTF-8 bytes, straight from the definition.
std::uint64_t referenceDigest(std::u16string_view text) {
    // Adding 1 to each byte keeps a zero byte from vanishing: "" digests to 0, while a single NUL
    // digests to 0·P + 1 = 1.
    std::uint64_t digest = 0;
    for (unsigned char byte : Unicode::toUTF8(text)) digest = digest * P + (byte + 1u);
    return digest;
}

// CR counts, LF counts unless it follows a CR.
std::int64_t referenceBreaks(std::u16string_view text) {
    std::int64_t count = 0;
    // "a\r\nb" counts 1, "a\r\r\nb" counts 2 and "\n\n\r" counts 3.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' || (text[i] == u'\n' && (i == 0 || text[i - 1] != u'\r'))) ++count;
    }
    return count;
}

// High halves of a surrogate pair lie in D800..DBFF and low halves in DC00..DFFF.
bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

std::vector<std::size_t> chunkLengths(const ChunkedText& text) {
    std::vector<std::size_t> lengths;
    for (auto chunk : text.snapshot().chunks()) lengths.push_back(chunk.size());
    return lengths;
}

std::u16string repeated(char16_t unit, std::size_t count) { return std::u16string(count, unit); }

// Only EditError is caught, so any other exception still propagates and fails the test.
std::optional<EditCase> errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ChunkedText::EditError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// Everything the text reports, against the flat text it should hold.
void expectHolds(const ChunkedText& text, const std::u16string& model) {
    const auto snapshot = text.snapshot();
    ASSERT_EQ(snapshot.text(), model);
    EXPECT_EQ(text.utf16Length(), static_cast<std::int64_t>(model.size()));
    EXPECT_EQ(text.utf8Length(), static_cast<std::int64_t>(Unicode::toUTF8(model).size()));
    EXPECT_EQ(snapshot.utf8Length(), text.utf8Length());
    EXPECT_EQ(snapshot.digest(), referenceDigest(model));
    const auto chunks = snapshot.chunks();
    EXPECT_EQ(text.chunkCount(), static_cast<std::int64_t>(chunks.size()));
    std::size_t longest = 0;
    std::size_t offset = 0;
    for (auto chunk : chunks) {
        EXPECT_FALSE(chunk.empty());
        // 8192 is the largest chunk the text may hold.
        EXPECT_LE(chunk.size(), 8192u);
        longest = std::max(longest, chunk.size());
        offset += chunk.size();
        // At an interior cut, model[offset - 1] ends one chunk and model[offset] starts the next;
        // the final offset equals the size and is skipped.
        if (offset < model.size()) {
            EXPECT_FALSE(isHigh(model[offset - 1]) && isLow(model[offset])) << "cut at " << offset;
        }
    }
    EXPECT_EQ(text.maximumChunkLength(), static_cast<std::int64_t>(longest));
}

TEST(ChunkedTextTest, EmptyTextHasNoChunksAndDigestZero) {
    ChunkedText text;
    EXPECT_EQ(text.utf16Length(), 0);
    EXPECT_EQ(text.utf8Length(), 0);
    EXPECT_EQ(text.chunkCount(), 0);
    EXPECT_EQ(text.maximumChunkLength(), 0);
    EXPECT_EQ(text.snapshot().digest(), 0u);
    EXPECT_TRUE(text.snapshot().chunks().empty());
    // An empty range at 0 is in bounds even when there are no chunks.
    EXPECT_EQ(text.text({0, 0}), u"");
}

TEST(ChunkedTextTest, CutsLongTextsIntoChunksOfTheTargetLength) {
    std::u16string pairAtCut = repeated(u'a', 4095) + u"\xD83D\xDE00" + repeated(u'b', 6000);
    // At most 8192 units stay whole; longer texts take 4096-unit chunks until at most 8192 remain.
    // 8193 gives 4096 + 4097, 16384 gives 4096 + 4096 + 8192, and a pair at 4095..4096 moves the
    // first cut back to 4095, leaving 6002.
    const std::vector<std::pair<std::u16string, std::vector<std::size_t>>> cases = {
        {repeated(u'x', 1), {1}},
        {repeated(u'x', 8192), {8192}},
        {repeated(u'x', 8193), {4096, 4097}},
        {repeated(u'x', 16384), {4096, 4096, 8192}},
        {pairAtCut, {4095, 6002}},  // units 4095 and 4096 are a surrogate pair
    };
    for (const auto& [source, lengths] : cases) {
        ChunkedText text(source);
        EXPECT_EQ(chunkLengths(text), lengths) << source.size();
        expectHolds(text, source);
    }
}

TEST(ChunkedTextTest, DigestFollowsTheUTF8Bytes) {
    // The constant is 98·P² + 99·P + 100 modulo 2^64, the definition applied to the bytes of
    // "abc".
    EXPECT_EQ(ChunkedText(u"abc").snapshot().digest(), 0x014D6F00011B9E4Full);
    // The same text reached by edits that cut it differently has the same digest.
    const std::u16string target = repeated(u'x', 8193);
    ChunkedText edited(repeated(u'x', 9000));
    // Deleting 807 units leaves 8193, the target length, but the chunks come from cutting 9000
    // units and differ from a fresh cut of 8193.
    edited.replaceCharacters({100, 807}, u"", true);
    ChunkedText fresh(target);
    EXPECT_NE(chunkLengths(edited), chunkLengths(fresh));
    EXPECT_EQ(edited.snapshot().digest(), fresh.snapshot().digest());
    EXPECT_EQ(edited.snapshot().text(), fresh.snapshot().text());
    // Snapshot equality looks beyond text and revision, so different cuts make these unequal.
    EXPECT_FALSE(edited.snapshot() == ChunkedText(target, {}, 1).snapshot());  // different cuts, same revision
}

TEST(ChunkedTextTest, CountsCarriageReturnLineFeedOnceEvenAcrossChunks) {
    auto linesAtEnd = [](const ChunkedText& text) {
        ChunkedText copy = text;
        // An empty edit at the end changes nothing, and the lower bound of its line range is the
        // last line's number: breaks before it plus one.
        return copy.replaceCharacters({copy.utf16Length(), 0}, u"", false).affectedLines.lowerBound;
    };
    EXPECT_EQ(linesAtEnd(ChunkedText(u"a\r\nb")), 2);
    EXPECT_EQ(linesAtEnd(ChunkedText(u"a\r\r\nb")), 3);
    EXPECT_EQ(linesAtEnd(ChunkedText(u"\n\n\r")), 4);
    // CR ends the first chunk, LF starts the second.
    const std::u16string split = repeated(u'a', 4095) + u"\r\n" + repeated(u'b', 4096);
    ChunkedText cut(split);
    ASSERT_EQ(chunkLengths(cut), (std::vector<std::size_t>{4096, 4097}));
    EXPECT_EQ(linesAtEnd(cut), 2);
    EXPECT_EQ(cut.replaceCharacters({4097, 0}, u"", false).affectedLines.lowerBound, 2);
    EXPECT_EQ(cut.replaceCharacters({4096, 0}, u"", false).affectedLines.lowerBound, 2);
    EXPECT_EQ(cut.replaceCharacters({4095, 0}, u"", false).affectedLines.lowerBound, 1);
}

TEST(ChunkedTextTest, RefusesRangesOutsideTheTextOrInsideASurrogatePair) {
    // Six units long, so {6, 0} is the last valid insertion point and 3 lies between the halves.
    const std::u16string source = u"ab\xD83D\xDE00" u"cd";  // a pair at 2..3
    struct Case {
        NSRange range;
        std::optional<EditCase> error;
    };
    const std::vector<Case> cases = {
        {{6, 0}, std::nullopt},  // insertion at the end
        {{0, 6}, std::nullopt},
        {{2, 2}, std::nullopt},
        {{7, 0}, EditCase::rangeOutOfBounds},
        {{-1, 1}, EditCase::rangeOutOfBounds},
        {{0, -1}, EditCase::rangeOutOfBounds},
        {{5, 2}, EditCase::rangeOutOfBounds},
        {{INT64_MAX, 1}, EditCase::rangeOutOfBounds},
        {{1, INT64_MAX}, EditCase::rangeOutOfBounds},
        {{3, 0}, EditCase::splitsSurrogatePair},
        {{3, 1}, EditCase::splitsSurrogatePair},
        {{0, 3}, EditCase::splitsSurrogatePair},
        {{7, -1}, EditCase::rangeOutOfBounds},  // bounds are checked before pairs
    };
    for (const auto& c : cases) {
        // Revision 4 lets each refused case show that the revision did not move.
        ChunkedText text(source, {}, 4);
        EXPECT_EQ(errorOf([&] { text.text(c.range); }), c.error) << c.range.location << "," << c.range.length;
        EXPECT_EQ(errorOf([&] { text.replaceCharacters(c.range, u"z", true); }), c.error);
        if (c.error) {
            EXPECT_EQ(text.snapshot().text(), source);  // a refused edit changes nothing
            EXPECT_EQ(text.revision(), 4u);
        }
    }
    ChunkedText text(source);
    // An empty read at 2 sits before the pair and is allowed; {1, 4} takes the pair whole.
    EXPECT_EQ(text.text({2, 0}), u"");
    EXPECT_EQ(text.text({1, 4}), u"b\xD83D\xDE00" u"c");
    EXPECT_TRUE(ChunkedText::EditError(EditCase::rangeOutOfBounds) == ChunkedText::EditError(EditCase::rangeOutOfBounds));
}

TEST(ChunkedTextTest, ReportsEachEditsChange) {
    const std::u16string lines = u"one\ntwo\nthree\nfour\nfive\nsix\n";  // line 2 starts at 4, line 5 ends at 23
    struct Case {
        const char* name;
        NSRange range;
        std::u16string replacement;
        ChunkedText::LineRange lines;
    };
    const std::vector<Case> cases = {
        {"insert on line 3", {10, 0}, u"x\ny", {3, 4}},
        {"delete lines 2 to 5, keeping the break", {4, 19}, u"", {2, 5}},
        {"delete lines 2 to 5 with the break", {4, 20}, u"", {2, 6}},
        {"empty by empty", {8, 0}, u"", {3, 3}},
        {"replace across lines by two breaks", {2, 4}, u"\r\n\r", {1, 3}},
    };
    for (const auto& c : cases) {
        ChunkedText text(lines, {}, 9);
        const std::uint64_t before = text.snapshot().digest();
        const auto change = text.replaceCharacters(c.range, c.replacement, true);
        std::u16string expected = lines;
        expected.replace(static_cast<std::size_t>(c.range.location), static_cast<std::size_t>(c.range.length), c.replacement);
        const auto units = static_cast<std::int64_t>(c.replacement.size());
        // The Change lists the old and new ranges, the length delta, the lines, the digests before
        // and after, and revision 10, one past the 9 it started with.
        EXPECT_EQ(change, (ChunkedText::Change{c.range, {c.range.location, units}, units - c.range.length, c.lines, before,
                                               referenceDigest(expected), 10}))
            << c.name;
        EXPECT_EQ(text.revision(), 10u);
        expectHolds(text, expected);
    }
}

TEST(ChunkedTextTest, DeletingEverythingLeavesTheEmptyText) {
    ChunkedText text(repeated(u'q', 20000));
    const auto change = text.replaceCharacters({0, 20000}, u"", true);
    // Deleting every unit yields digest 0 and no chunks, the same as a newly built empty text.
    EXPECT_EQ(change.newDigest, 0u);
    EXPECT_EQ(text.chunkCount(), 0);
    expectHolds(text, u"");
}

TEST(ChunkedTextTest, TransientEditsKeepTheRevisionUntilCommitted) {
    ChunkedText text(u"ab", {}, 5);
    // advance is false, so the edit changes the text and digest while the revision stays 5.
    auto change = text.replaceCharacters({1, 0}, u"\x3042", false);
    EXPECT_EQ(change.revision, 5u);
    EXPECT_EQ(text.revision(), 5u);
    EXPECT_NE(change.oldDigest, change.newDigest);
    text.commitTransientRevision(5);
    EXPECT_EQ(text.revision(), 5u);
    text.commitTransientRevision(8);
    EXPECT_EQ(text.revision(), 8u);
    // commitTransientRevision only raises the revision, so 5 over 5 and 3 over 8 leave it alone.
    text.commitTransientRevision(3);  // never lowered
    EXPECT_EQ(text.revision(), 8u);
}

TEST(ChunkedTextTest, SnapshotsAndCopiesKeepTheTextTheySaw) {
    const TextEncodingMetadata metadata{TextEncoding::utf16LittleEndian, TextEncodingMetadata::ByteOrderMark::utf16LittleEndian,
                                        TextEncodingMetadata::NewlineStyle::crlf};
    ChunkedText text(repeated(u'k', 10000), metadata, 2);
    const auto earlier = text.snapshot();
    // The copy is taken before the edit and must still compare equal to the earlier snapshot
    // afterwards.
    const ChunkedText copy = text;
    text.replaceCharacters({5000, 10}, u"changed", true);
    EXPECT_EQ(earlier.text(), repeated(u'k', 10000));
    EXPECT_EQ(earlier.revision(), 2u);
    EXPECT_EQ(earlier.metadata(), metadata);
    EXPECT_EQ(copy.snapshot(), earlier);
    EXPECT_EQ(text.metadata(), metadata);
    // The edit leaves the metadata alone but makes the current snapshot differ from the earlier
    // one.
    EXPECT_FALSE(text.snapshot() == earlier);
}

// A lone half of a surrogate pair can meet its other half through an edit; the pair must then
// not straddle a chunk boundary, or the UTF-8 length and digest would count two replacement
// characters instead of one character.
TEST(ChunkedTextTest, KeepsPairsFormedByAnEditInOneChunk) {
    struct Case {
        const char* name;
        std::u16string source;
        NSRange range;
        std::u16string replacement;
    };
    // Case 1 is cut 4096 + 8192, with the high half last in the first chunk and "x" first in the
    // second, so deleting "x" brings the halves together across the cut; case 2 inserts the high
    // half right at such a cut.
    const std::vector<Case> cases = {
        {"deletion joins the halves", repeated(u'a', 4095) + u"\xD83D" u"x\xDE00" + repeated(u'b', 8190), {4096, 1}, u""},
        {"insertion at a seam", repeated(u'a', 4096) + u"\xDE00" + repeated(u'b', 8191), {4096, 0}, u"\xD83D"},
        {"insertion after a lone high half", u"a\xD83D" u"b", {2, 0}, u"\xDE00"},
    };
    for (const auto& c : cases) {
        ChunkedText text(c.source);
        text.replaceCharacters(c.range, c.replacement, true);
        std::u16string expected = c.source;
        expected.replace(static_cast<std::size_t>(c.range.location), static_cast<std::size_t>(c.range.length), c.replacement);
        SCOPED_TRACE(c.name);
        expectHolds(text, expected);
        // The digest must match that of a text newly built from the result, which cuts around the
        // pair.
        EXPECT_EQ(text.snapshot().digest(), ChunkedText(expected).snapshot().digest());
    }
}

// Random insertions, deletions and replacements at random offsets (some of them inside surrogate
// pairs or past the end) against a flat UTF-16 string; every answer must agree.
TEST(ChunkedTextTest, AgreesWithAFlatStringUnderRandomEdits) {
    // A fixed seed makes every failing step reproducible by its number.
    std::mt19937_64 random(20261214);
    const std::vector<std::u16string> pieces = {u"a", u"b", u"\r", u"\n", u"\r\n", u"\x00E9", u"\x4E2D", u"\xD83D\xDE00", u" "};
    auto randomText = [&](std::size_t units) {
        std::u16string out;
        while (out.size() < units) out += pieces[random() % pieces.size()];
        return out;
    };
    // below must be positive; every call passes at least 1.
    auto pick = [&](std::int64_t below) { return static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(below)); };

    std::u16string model = randomText(30000);
    ChunkedText text(model, {}, 1);
    const auto first = text.snapshot();
    const std::u16string firstText = model;
    std::uint64_t revision = 1;

    for (int step = 0; step < 800; ++step) {
        const auto n = static_cast<std::int64_t>(model.size());
        // The start may equal n, an insertion at the end.
        NSRange range{pick(n + 1), 0};
        const int kind = static_cast<int>(random() % 10);
        std::u16string replacement;
        if (kind < 4) {  // insertion, now and then a long one
            replacement = randomText(random() % 25 == 0 ? 9000 : 1 + random() % 12);
        } else if (kind < 7) {  // deletion, now and then a long one
            range.length = std::min(n - range.location, random() % 25 == 0 ? pick(12000) : pick(60));
        } else if (kind < 9) {  // replacement
            range.length = std::min(n - range.location, pick(40));
            replacement = randomText(random() % 30);
        } else {  // out of bounds
            // Either the start is past the end, or the length n + 1 overruns from any start.
            range = random() % 2 ? NSRange{n + 1 + pick(3), 0} : NSRange{pick(n + 1), n + 1};
        }
        // About one edit in four is transient and leaves the revision where it was.
        const bool advance = random() % 4 != 0;

        std::optional<EditCase> expectedError;
        const std::int64_t end = range.location + range.length;
        // Offsets 0 and n never cut a pair; k cuts one when a high half precedes a low half at k.
        auto cutsPair = [&](std::int64_t k) {
            return k > 0 && k < n && isHigh(model[static_cast<std::size_t>(k - 1)]) && isLow(model[static_cast<std::size_t>(k)]);
        };
        // Bounds are judged before pairs, the same order the fixed cases require.
        if (range.location > n || end > n) {
            expectedError = EditCase::rangeOutOfBounds;
        } else if (cutsPair(range.location) || cutsPair(end)) {
            expectedError = EditCase::splitsSurrogatePair;
        }

        SCOPED_TRACE("step " + std::to_string(step));
        std::optional<ChunkedText::Change> change;
        auto error = errorOf([&] { change = text.replaceCharacters(range, replacement, advance); });
        ASSERT_EQ(error, expectedError);
        if (error) {
            // A refused edit must leave the length unchanged; the model is not touched either.
            ASSERT_EQ(text.utf16Length(), n);
            continue;
        }
        const std::u16string before = model;
        model.replace(static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length), replacement);
        if (advance) ++revision;

        // Line numbers are breaks in the old text before the offset plus one; the upper bound
        // widens to startLine plus the replacement's breaks when that is larger.
        const std::int64_t startLine = referenceBreaks(std::u16string_view(before).substr(0, static_cast<std::size_t>(range.location))) + 1;
        const std::int64_t endLine = referenceBreaks(std::u16string_view(before).substr(0, static_cast<std::size_t>(end))) + 1;
        const auto units = static_cast<std::int64_t>(replacement.size());
        ASSERT_EQ(change->oldRange, range);
        ASSERT_EQ(change->newRange, (NSRange{range.location, units}));
        ASSERT_EQ(change->utf16Delta, units - range.length);
        ASSERT_EQ(change->affectedLines, (ChunkedText::LineRange{startLine, std::max(endLine, startLine + referenceBreaks(replacement))}));
        ASSERT_EQ(change->revision, revision);
        ASSERT_EQ(text.utf16Length(), static_cast<std::int64_t>(model.size()));

        // A random read, which may itself be refused for a cut pair.
        const auto m = static_cast<std::int64_t>(model.size());
        NSRange read{pick(m + 1), 0};
        // The length stays within what remains after the start and is capped below 9000 by the
        // modulo.
        read.length = pick(m - read.location + 1) % 9000;
        const bool readCuts = (read.location > 0 && read.location < m && isHigh(model[static_cast<std::size_t>(read.location - 1)]) &&
                               isLow(model[static_cast<std::size_t>(read.location)])) ||
                              (read.upperBound() > 0 && read.upperBound() < m &&
                               isHigh(model[static_cast<std::size_t>(read.upperBound() - 1)]) &&
                               isLow(model[static_cast<std::size_t>(read.upperBound())]));
        std::u16string got;
        ASSERT_EQ(errorOf([&] { got = text.text(read); }), readCuts ? std::optional(EditCase::splitsSurrogatePair) : std::nullopt);
        if (!readCuts) {
            ASSERT_EQ(got, model.substr(static_cast<std::size_t>(read.location), static_cast<std::size_t>(read.length)));
        }

        // Full digest recomputation and expectHolds run only every 50th step; the other steps
        // check the cheaper answers above.
        if (step % 50 == 0) {
            ASSERT_EQ(change->oldDigest, referenceDigest(before));
            ASSERT_EQ(change->newDigest, referenceDigest(model));
            expectHolds(text, model);
        }
    }
    expectHolds(text, model);
    // The snapshot taken before any edit still holds its original text and digest after all 800
    // steps.
    EXPECT_EQ(first.text(), firstText);
    EXPECT_EQ(first.digest(), referenceDigest(firstText));
}

}  // namespace
}  // namespace lirvex
