/*
 * Builds the ContentEditEvent for one edit from the whole new text, the range the editor reports
 * and the change in length. The replaced range in the old text, the padded affected window and the
 * copied replacement text are all derived here. The UTF-8 overload converts once and defers to the
 * UTF-16 one.
 */
#include "LirvexCore/editor/ContentEditEvent.h"

#include "LirvexCore/foundation/Unicode.h"

#include <algorithm>

namespace lirvex {

ContentEditEvent EditEventFactory::contentEvent(std::u16string_view newText, NSRange editedRange,
                                                std::int64_t changeInLength, EditOrigin origin,
                                                std::uint64_t revision, bool isTransientComposition) {
    const auto textLength = static_cast<std::int64_t>(newText.size());
    const std::int64_t p = editedRange.location;
    const std::int64_t q = editedRange.length;

    ContentEditEvent event;
    event.characterEditedRange = editedRange;
    // The old length is the new length minus the change. Three units typed over one give q 3 and
    // change 2, so old length 1; deleting five gives q 0 and change -5, so old length 5.
    event.replacedRange = NSRange{p, std::max<std::int64_t>(0, q - changeInLength)};
    event.changeInLength = changeInLength;

    // Clamped into the new text, so a stale or oversized range still yields a window inside it.
    const std::int64_t location = std::clamp<std::int64_t>(p, 0, std::max<std::int64_t>(textLength, 0));
    const std::int64_t length = std::min(textLength - location, q);
    if (textLength <= 0) {
        event.affectedRange = NSRange{location, length};
    } else {
        // The edit made at least one unit long where the text allows, widened on both sides.
        const std::int64_t start = std::max<std::int64_t>(0, location - affectedRangePadding);
        // With 10000 units and an insertion at 5000 of length 0, start is 904, editEnd 5001 and
        // end 9097, so the window is {904, 8193}.
        const std::int64_t editEnd = std::max(std::min(location + 1, textLength), location + length);
        const std::int64_t end = std::min(textLength, editEnd + affectedRangePadding);
        event.affectedRange = NSRange{start, end - start};
    }

    if (origin == EditOrigin::user) {
        event.userEditedRange = editedRange;
        event.userChangeInLength = changeInLength;
    }
    // The editor reports ranges inside the new text; one that is not gives no replacement text
    // rather than reading past the text.
    if (q >= 1 && p >= 0 && p <= textLength && q <= textLength - p) {
        event.replacementText = std::u16string(newText.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q)));
    }
    event.origin = origin;
    event.revision = revision;
    event.isTransientComposition = isTransientComposition;
    return event;
}

ContentEditEvent EditEventFactory::contentEvent(std::string_view newText, NSRange editedRange,
                                                std::int64_t changeInLength, EditOrigin origin,
                                                std::uint64_t revision, bool isTransientComposition) {
    // The converted temporary lives until this call returns, and the event copies what it keeps of
    // it.
    return contentEvent(std::u16string_view(Unicode::toUTF16(newText)), editedRange, changeInLength, origin, revision,
                        isTransientComposition);
}

}  // namespace lirvex
