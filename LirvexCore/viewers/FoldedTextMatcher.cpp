/*
 * Folds a query once and then searches texts for it. foldAt turns each code point into its
 * case-folded, canonically decomposed form, dropping nonspacing marks when diacritics are ignored.
 * find compares the query's folded units with the text, folding the text one code point at a time.
 * A start is tried only where a code point's fold begins with the query's first folded unit. A
 * match is accepted only when it ends exactly where a code point's fold ends. The NFD normalizer
 * is fetched once and shared by every call.
 */
#include "LirvexCore/viewers/FoldedTextMatcher.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <stdexcept>

namespace lirvex {

namespace {

const icu::Normalizer2& decomposer() {
    // Initialized once under C++ static-local rules. If the initializer throws, it did not
    // complete, so the next call tries again.
    static const icu::Normalizer2* instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const icu::Normalizer2* normalizer = icu::Normalizer2::getNFDInstance(status);
        if (U_FAILURE(status) || normalizer == nullptr) throw std::runtime_error("ICU NFD normalizer unavailable");
        return normalizer;
    }();
    return *instance;
}

// Appends the folded form of the code point at `at` to `out` and gives the offset after it.
std::size_t foldAt(std::u16string_view text, std::size_t at, bool ignoreDiacritics, std::u16string& out) {
    const char16_t unit = text[at];
    // ASCII fast path: an uppercase letter folds by adding 32 (0x41 'A' becomes 0x61 'a'), so one
    // unit goes in and one comes out.
    if (unit < 0x80) {
        out.push_back(unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit);
        return at + 1;
    }
    std::size_t next = at;
    UChar32 c = 0;
    // U16_NEXT moves `next` past a surrogate pair. A lone surrogate comes back as itself with one
    // unit consumed.
    U16_NEXT(text.data(), next, text.size(), c);
    const icu::Normalizer2& nfd = decomposer();
    // A code point that neither case-folds nor takes part in decomposition is copied as written,
    // skipping the folding and normalizing calls.
    if (!u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED) && nfd.isInert(c)) {
        out.append(text.substr(at, next - at));
        return next;
    }
    UChar source[2];
    int32_t sourceLength = 0;
    U16_APPEND_UNSAFE(source, sourceLength, c);
    // Full case folding can turn one code point into several, e.g. U+00DF folds to "ss".
    UChar folded[32];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t foldedLength = u_strFoldCase(folded, 32, source, sourceLength, U_FOLD_CASE_DEFAULT, &status);
    icu::UnicodeString decomposed;
    if (U_SUCCESS(status)) {
        decomposed = nfd.normalize(icu::UnicodeString(folded, foldedLength), status);
    }
    // On any ICU error the original units are appended, so the fold still moves forward and emits
    // something.
    if (U_FAILURE(status)) {
        out.append(text.substr(at, next - at));
        return next;
    }
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 part = decomposed.char32At(i);
        const int32_t width = U16_LENGTH(part);
        // With diacritics ignored, nonspacing marks are dropped: 'É' folds to 'é', decomposes to
        // 'e' + U+0301, and only 'e' is kept.
        if (!(ignoreDiacritics && u_charType(part) == U_NON_SPACING_MARK)) {
            for (int32_t k = 0; k < width; ++k) out.push_back(static_cast<char16_t>(decomposed.charAt(i + k)));
        }
        i += width;
    }
    return next;
}

bool startsWithMark(std::u16string_view text, std::size_t at) {
    // Units below U+0300 are taken as non-marks without a property lookup.
    if (at >= text.size() || text[at] < 0x300) return false;
    UChar32 c = 0;
    // U16_GET reads the whole code point even when `at` is a trail surrogate, using 0 as the start
    // bound.
    U16_GET(text.data(), 0, at, text.size(), c);
    return u_getCombiningClass(c) != 0 || u_charType(c) == U_NON_SPACING_MARK;
}

}  // namespace

FoldedTextMatcher::FoldedTextMatcher(std::u16string_view query, bool ignoreDiacritics)
    : ignoreDiacritics_(ignoreDiacritics) {
    // The query is folded with the same rules as the text, so both sides compare unit for unit.
    for (std::size_t at = 0; at < query.size();) at = foldAt(query, at, ignoreDiacritics, folded_);
}

std::optional<NSRange> FoldedTextMatcher::find(std::u16string_view text, std::int64_t from) const {
    if (folded_.empty() || from < 0) return std::nullopt;
    const char16_t first = folded_[0];
    const bool asciiFirst = first < 0x80;
    // The uppercase twin of an ASCII-letter first unit lets the prefilter accept both cases
    // without folding.
    const char16_t firstUpper = first >= u'a' && first <= u'z' ? static_cast<char16_t>(first - 32) : first;
    std::u16string piece;
    std::u16string next;
    for (std::size_t at = static_cast<std::size_t>(from); at < text.size();) {
        const char16_t unit = text[at];
        // Most units of most texts are ASCII and differ from the query's first unit: rule them out
        // without folding anything.
        if (unit < 0x80) {
            if (unit != first && unit != firstUpper) {
                ++at;
                continue;
            }
        } else if (asciiFirst && unit >= 0x3000 && unit < 0xD800) {
            ++at;  // CJK and beyond: no folding or decomposition leads to ASCII
            continue;
        }
        piece.clear();
        const std::size_t after = foldAt(text, at, ignoreDiacritics_, piece);
        // A fold that is empty (only ignored marks) or starts with another unit cannot begin the
        // match.
        if (piece.empty() || piece[0] != first) {
            at = after;
            continue;
        }
        std::size_t matched = 0;
        std::size_t used = 0;
        std::size_t end = after;
        // `current` is the fold being consumed: first the candidate's `piece`, then each following
        // code point's `next`. `used` counts its units already matched.
        const std::u16string* current = &piece;
        bool failed = false;
        while (matched < folded_.size()) {
            if (used == current->size()) {
                // The text ran out before the query did.
                if (end >= text.size()) {
                    failed = true;
                    break;
                }
                next.clear();
                end = foldAt(text, end, ignoreDiacritics_, next);
                current = &next;
                used = 0;
                continue;
            }
            if ((*current)[used] != folded_[matched]) {
                failed = true;
                break;
            }
            ++used;
            ++matched;
        }
        // A match must end exactly at the end of a code point's fold. The query "s" against 'ß'
        // (folded "ss") fails here.
        if (!failed && used == current->size()) {
            if (ignoreDiacritics_) {
                // Marks folded to nothing go with the character before them.
                std::u16string trailing;
                while (end < text.size() && startsWithMark(text, end)) {
                    trailing.clear();
                    const std::size_t markEnd = foldAt(text, end, true, trailing);
                    // A mark that survives folding ends the extension.
                    if (!trailing.empty()) break;
                    end = markEnd;
                }
                return NSRange{static_cast<std::int64_t>(at), static_cast<std::int64_t>(end - at)};
            }
            // When diacritics count, a match followed by a combining mark is rejected, so "e" does
            // not match the 'e' of 'e' + U+0301.
            if (!startsWithMark(text, end)) {
                return NSRange{static_cast<std::int64_t>(at), static_cast<std::int64_t>(end - at)};
            }
        }
        // The next attempt starts at the following code point, not where the failed attempt
        // stopped.
        at = after;
    }
    return std::nullopt;
}

}  // namespace lirvex
