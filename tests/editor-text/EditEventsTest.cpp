/*
 * Checks the edit-event pipeline of the text layer. EditEventFactory turns an editor's report
 * (edited range in the new text, change in length, origin, revision) into a ContentEditEvent.
 * ProjectionRangeLedger relates that event to an earlier projected range and picks a disposition
 * per consumer, and receipt bundles the relation and disposition with the original range.
 * TextChangeNotifier fans notifications out to registered observers, and its tests compare the
 * order of entries in a shared log.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace lirvex {
namespace {

using Relation = ProjectionRangeRelation;
using RelationCase = ProjectionRangeRelation::Case;
using Disposition = ProjectionRangeDisposition;
using DispositionCase = ProjectionRangeDisposition::Case;

// Each row gives the edited range in the new text and the change in length. The expected replaced
// range is the edited location with length edited.length - change, so {5000, 2} with -4 gives
// {5000, 6}. The expected affected ranges all fit a margin of 4096 units on each side of the edit,
// counting an empty edit as one unit and clamped to the text. So {5000, 2} runs from 904 to 5000 +
// 2 + 4096 = 9098, length 8194, and {10000, 0} stops at the text end with length 4096.
TEST(EditEventFactoryTest, DerivesTheEventFromTheEditorsReport) {
    // Ten thousand units, so the start rows clamp at 0, the end row clamps at 10000 and the middle
    // row at neither.
    const std::u16string text(10000, u'x');
    struct Case {
        const char* name;
        NSRange edited;
        std::int64_t change;
        EditOrigin origin;
        NSRange replaced;
        NSRange affected;
    };
    const std::vector<Case> cases = {
        {"deletion of three units", {10, 0}, -3, EditOrigin::user, {10, 3}, {0, 4107}},
        {"typed unit at the start", {0, 1}, 1, EditOrigin::user, {0, 0}, {0, 4097}},
        {"five units at the start", {0, 5}, 5, EditOrigin::autoPair, {0, 0}, {0, 4101}},
        {"empty edit at the start", {0, 0}, 0, EditOrigin::programmatic, {0, 0}, {0, 4097}},
        {"replacement in the middle", {5000, 2}, -4, EditOrigin::user, {5000, 6}, {904, 8194}},
        {"edit at the end", {10000, 0}, -1, EditOrigin::user, {10000, 1}, {5904, 4096}},
    };
    for (const auto& c : cases) {
        // Revision 12 and a non-transient edit are the same for every row, so only the report
        // fields vary.
        const auto event = EditEventFactory::contentEvent(std::u16string_view(text), c.edited, c.change, c.origin, 12, false);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(event.characterEditedRange, c.edited);
        EXPECT_EQ(event.replacedRange, c.replaced);
        EXPECT_EQ(event.changeInLength, c.change);
        EXPECT_EQ(event.affectedRange, c.affected);
        // The replacement is read from the new text at the edited range, so its length follows
        // edited.length and not the replaced length.
        EXPECT_EQ(event.replacementText, std::u16string(static_cast<std::size_t>(c.edited.length), u'x'));
        EXPECT_EQ(event.origin, c.origin);
        EXPECT_EQ(event.revision, 12u);
        // Only user-origin edits fill the user fields; autoPair and programmatic edits leave the
        // range empty and the change at zero.
        if (c.origin == EditOrigin::user) {
            EXPECT_EQ(event.userEditedRange, c.edited);
            EXPECT_EQ(event.userChangeInLength, c.change);
        } else {
            EXPECT_EQ(event.userEditedRange, std::nullopt);
            EXPECT_EQ(event.userChangeInLength, 0);
        }
    }
}

// Builds the same event from UTF-8 and UTF-16 text. The edited range {1, 2} counts UTF-16 units,
// so in the UTF-8 input it covers the four-byte sequence that is one surrogate pair in UTF-16.
TEST(EditEventFactoryTest, TakesTheReplacementFromTheNewTextInEitherEncoding) {
    const auto fromUTF8 = EditEventFactory::contentEvent(std::string_view("a\xF0\x9F\x98\x80" "b"), {1, 2}, 2,
                                                         EditOrigin::programmatic, 3, true);
    const auto fromUTF16 = EditEventFactory::contentEvent(std::u16string_view(u"a\xD83D\xDE00" u"b"), {1, 2}, 2,
                                                          EditOrigin::programmatic, 3, true);
    EXPECT_EQ(fromUTF8, fromUTF16);
    EXPECT_EQ(fromUTF16.replacementText, u"\xD83D\xDE00");
    // The last argument sets isTransientComposition.
    EXPECT_TRUE(fromUTF16.isTransientComposition);
    // A four-unit text clamps the affected window to the whole text.
    EXPECT_EQ(fromUTF16.affectedRange, (NSRange{0, 4}));

    // An empty text with a deletion of seven still reports the replaced range {0, 7} from the
    // change in length. The affected range clamps to {0, 0} and the replacement is empty.
    const auto empty = EditEventFactory::contentEvent(std::u16string_view(), {0, 0}, -7, EditOrigin::user, 1, false);
    EXPECT_EQ(empty.affectedRange, (NSRange{0, 0}));
    EXPECT_EQ(empty.replacedRange, (NSRange{0, 7}));
    EXPECT_EQ(empty.replacementText, u"");
}

// The range {100, 20} is in the old text, and each row's edited range is in the new text. The old
// replaced range is rebuilt as {location, length - change}, so {90, 5} with -5 is {90, 10}, which
// ends at 100 and gives atStart. A replacement ending at the start or beginning at the end gives
// atStart or atEnd, with the range shifted or grown by the change. One that overlaps a boundary,
// such as {100, 5}, {95, 10} or {119, 40}, gives crossing, which carries no range.
TEST(ProjectionRangeLedgerTest, RelatesAnEditToAProjectedRange) {
    const NSRange range{100, 20};
    struct Case {
        const char* name;
        NSRange edited;  // in the new text
        std::int64_t change;
        Relation expected;
    };
    const std::vector<Case> cases = {
        {"insert 5 at the start", {100, 5}, 5, Relation::with(RelationCase::atStart, {100, 25})},
        {"replace (90, 10) by 5", {90, 5}, -5, Relation::with(RelationCase::atStart, {95, 20})},
        {"insert 5 at the end", {120, 5}, 5, Relation::with(RelationCase::atEnd, {100, 25})},
        {"replace (120, 4)", {120, 4}, 0, Relation::with(RelationCase::atEnd, {100, 20})},
        {"replace (100, 5)", {100, 5}, 0, Relation::crossing()},
        {"replace (95, 10)", {95, 10}, 0, Relation::crossing()},
        {"delete (105, 5)", {105, 0}, -5, Relation::with(RelationCase::inside, {100, 15})},
        {"insert inside", {110, 3}, 3, Relation::with(RelationCase::inside, {100, 23})},
        {"insert at 121", {121, 1}, 1, Relation::with(RelationCase::after, {100, 20})},
        {"insert 5 at 50", {50, 5}, 5, Relation::with(RelationCase::before, {105, 20})},
        {"replace (10, 30) before", {10, 2}, -28, Relation::with(RelationCase::before, {72, 20})},
        {"replace the whole range", {100, 1}, -19, Relation::crossing()},
        {"delete everything inside", {100, 0}, -20, Relation::crossing()},
        {"delete past the range", {119, 0}, -40, Relation::crossing()},
    };
    for (const auto& c : cases) {
        // A fresh 1000-unit text for every row; the relation is computed against that new length.
        const auto event = EditEventFactory::contentEvent(std::u16string(1000, u'y'), c.edited, c.change, EditOrigin::user, 2, false);
        EXPECT_EQ(ProjectionRangeLedger::relation(range, event, 1000), c.expected) << c.name;
    }
}

// Every row must yield invalid: an empty or negative range, a negative edit location or new
// length, a mapped range leaving the new text, int64 overflow, or a resize to zero. The baseline
// insertion of 5 at 50 shifts {100, 20} to {105, 20}, ending at 125. So a new length of 124 fails,
// while 125 in the last check gives before.
TEST(ProjectionRangeLedgerTest, UnusableInputsAndRangesLeavingTheTextAreInvalid) {
    // Only the replaced range and the change are set on this default event: an empty replacement
    // at 50 that grows the text by 5.
    ContentEditEvent insertion;
    insertion.replacedRange = {50, 0};
    insertion.changeInLength = 5;
    struct Case {
        const char* name;
        NSRange range;
        ContentEditEvent event;
        std::int64_t newLength;
    };
    ContentEditEvent negative = insertion;
    negative.replacedRange = {-1, 0};
    ContentEditEvent hugeShift = insertion;
    // Shifting location 100 by INT64_MAX overflows, even with the text length set to INT64_MAX.
    hugeShift.changeInLength = INT64_MAX;
    ContentEditEvent shrinkAway = insertion;
    // A replacement of {105, 10} lies inside {100, 20}, so the expected resized length is 20 - 20
    // = 0.
    shrinkAway.replacedRange = {105, 10};
    shrinkAway.changeInLength = -20;  // an event that shrinks the range to nothing
    const std::vector<Case> cases = {
        {"empty range", {100, 0}, insertion, 1000},
        {"negative location", {-1, 10}, insertion, 1000},
        {"negative edit", {100, 20}, negative, 1000},
        {"negative length", {100, 20}, insertion, -1},
        {"moved end past the text", {100, 20}, insertion, 124},
        {"range end overflows", {INT64_MAX, 1}, insertion, 1000},
        {"moved location overflows", {100, 20}, hugeShift, INT64_MAX},
        {"resized to nothing", {100, 20}, shrinkAway, 1000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProjectionRangeLedger::relation(c.range, c.event, c.newLength), Relation::invalid()) << c.name;
    }
    EXPECT_EQ(ProjectionRangeLedger::relation({100, 20}, insertion, 125), Relation::with(RelationCase::before, {105, 20}));
}

// In these rows the flag matters only for a table range with an inside edit, which resizes when
// the flag is set and is invalidated otherwise. Before shifts and after retains the relation's
// range. Inside, atStart, atEnd and crossing are suppressed for mermaid and, apart from that table
// case, invalidated for table and resource. Invalid invalidates even for mermaid.
TEST(ProjectionRangeLedgerTest, DisposesOfRangesByConsumer) {
    // One range runs through all rows, so shift, retain and resize can be checked for passing it
    // on.
    const NSRange p{7, 3};
    using C = ProjectionRangeConsumer;
    struct Case {
        Relation relation;
        C consumer;
        bool flag;
        Disposition expected;
    };
    const std::vector<Case> cases = {
        {Relation::with(RelationCase::before, p), C::table, false, Disposition::with(DispositionCase::shift, p)},
        {Relation::with(RelationCase::before, p), C::mermaid, false, Disposition::with(DispositionCase::shift, p)},
        {Relation::with(RelationCase::after, p), C::resource, true, Disposition::with(DispositionCase::retain, p)},
        {Relation::with(RelationCase::inside, p), C::table, true, Disposition::with(DispositionCase::resize, p)},
        {Relation::with(RelationCase::inside, p), C::table, false, Disposition::invalidate()},
        {Relation::with(RelationCase::inside, p), C::resource, true, Disposition::invalidate()},
        {Relation::with(RelationCase::inside, p), C::mermaid, true, Disposition::suppress()},
        {Relation::with(RelationCase::atStart, p), C::table, true, Disposition::invalidate()},
        {Relation::with(RelationCase::atStart, p), C::mermaid, false, Disposition::suppress()},
        {Relation::with(RelationCase::atEnd, p), C::resource, false, Disposition::invalidate()},
        {Relation::with(RelationCase::atEnd, p), C::mermaid, false, Disposition::suppress()},
        {Relation::crossing(), C::table, true, Disposition::invalidate()},
        {Relation::crossing(), C::mermaid, true, Disposition::suppress()},
        {Relation::invalid(), C::mermaid, true, Disposition::invalidate()},
        {Relation::invalid(), C::resource, false, Disposition::invalidate()},
    };
    // Rows have no names, so failures are labelled by index.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(ProjectionRangeLedger::disposition(c.relation, c.consumer, c.flag), c.expected) << "case " << i;
    }
}

// A receipt stores the second argument and the event's revision, 8 and 9, with the original range,
// relation and disposition. Its mapped range comes from the relation. So an invalidated atStart
// receipt still maps {100, 20} to {100, 25}, while a crossing relation has none.
TEST(ProjectionRangeLedgerTest, ReceiptsCarryTheMappedRangeWhateverTheDisposition) {
    auto event = EditEventFactory::contentEvent(std::u16string(1000, u'y'), {100, 5}, 5, EditOrigin::user, 9, false);
    const auto atStart = ProjectionRangeLedger::receipt({100, 20}, 8, event, 1000, ProjectionRangeConsumer::table, false);
    EXPECT_EQ(atStart, (ProjectionRangeReceipt{8, 9, {100, 20}, Relation::with(RelationCase::atStart, {100, 25}),
                                               Disposition::invalidate()}));
    EXPECT_EQ(atStart.mappedRange(), (NSRange{100, 25}));

    // Edited {95, 10} with no change replaces {95, 10}, which straddles the start at 100, so
    // mermaid suppresses it.
    event = EditEventFactory::contentEvent(std::u16string(1000, u'y'), {95, 10}, 0, EditOrigin::user, 9, false);
    const auto crossing = ProjectionRangeLedger::receipt({100, 20}, 8, event, 1000, ProjectionRangeConsumer::mermaid, false);
    EXPECT_EQ(crossing.relation, Relation::crossing());
    EXPECT_EQ(crossing.disposition, Disposition::suppress());
    EXPECT_EQ(crossing.mappedRange(), std::nullopt);
}

// Records every notification it receives, in order.
class RecordingObserver : public TextChangeObserving {
public:
    // The log is held by reference and must outlive the observer. The name prefixes every entry so
    // interleaved observers can be told apart.
    explicit RecordingObserver(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}

    void textDidEditContent(const ContentEditEvent& event) override {
        // Logs before running the hook, so an entry exists even when the hook changes the
        // registrations.
        log_.push_back(name_ + " edit " + std::to_string(event.revision));
        if (onEdit) onEdit();
    }
    void textDidChangeAttributes(NSRange range) override {
        log_.push_back(name_ + " attributes " + std::to_string(range.location) + "+" + std::to_string(range.length));
    }
    void textDidChangeParagraphProperties(std::int64_t index) override {
        log_.push_back(name_ + " paragraph " + std::to_string(index));
    }
    void textDidLoadProgrammaticText(const std::u16string& text, std::uint64_t revision) override {
        log_.push_back(name_ + " load " + std::to_string(text.size()) + "@" + std::to_string(revision));
    }

    // Optional hook run during edit delivery; tests use it to change the notifier's registrations
    // mid-notification.
    std::function<void()> onEdit;

private:
    std::string name_;
    std::vector<std::string>& log_;
};

// Implements only what it must; the optional notifications do nothing.
class MinimalObserver : public TextChangeObserving {
public:
    // The counter is this observer's only trace of delivery.
    void textDidEditContent(const ContentEditEvent&) override { ++edits; }
    void textDidChangeAttributes(NSRange) override {}
    void textDidChangeParagraphProperties(std::int64_t) override {}
    int edits = 0;
};

// A duplicate registration must not double the entries. The composition notifications leave no
// entry, as neither observer defines a handler for them. After the recorder is removed and the
// minimal observer released, a further edit reaches neither.
TEST(TextChangeNotifierTest, DeliversEachNotificationToTheLiveObserversInOrder) {
    std::vector<std::string> log;
    TextChangeNotifier notifier;
    ContentEditEvent event;
    event.revision = 4;
    notifier.notifyContentEdit(event);  // no observers: nothing happens

    auto first = std::make_shared<RecordingObserver>("first", log);
    auto minimal = std::make_shared<MinimalObserver>();
    notifier.add(first);
    notifier.add(first);  // a second registration has no effect
    notifier.add(minimal);
    // Entries are expected in the order the notify calls are made.
    notifier.notifyProgrammaticLoad(u"hello", 3);
    notifier.notifyContentEdit(event);
    notifier.notifyAttributeChange({2, 5});
    notifier.notifyParagraphPropertyChange(17);
    notifier.notifyCompositionCommit({1, 1}, 5);
    notifier.notifyCompositionCancellation();
    // Five is the UTF-16 length of the loaded text and 3 its revision.
    EXPECT_EQ(log, (std::vector<std::string>{"first load 5@3", "first edit 4", "first attributes 2+5", "first paragraph 17"}));
    // The minimal observer counts the single edit sent while it was registered.
    EXPECT_EQ(minimal->edits, 1);

    notifier.remove(first);
    notifier.remove(first);  // removing an unregistered observer has no effect
    minimal.reset();         // released without unregistering
    log.clear();
    notifier.notifyContentEdit(event);
    EXPECT_TRUE(log.empty());
}

// An observer removes another and adds a newcomer during delivery. The current notification still
// reaches both original observers, giving exactly two entries and none from the newcomer. The next
// one reaches the survivor and the newcomer, and sorting that log makes the check independent of
// delivery order.
TEST(TextChangeNotifierTest, DeliversOverTheObserversAliveWhenTheNotificationStarts) {
    std::vector<std::string> log;
    TextChangeNotifier notifier;
    auto a = std::make_shared<RecordingObserver>("a", log);
    auto b = std::make_shared<RecordingObserver>("b", log);
    auto late = std::make_shared<RecordingObserver>("late", log);
    notifier.add(a);
    notifier.add(b);
    // Delivery order among observers is open: whether `a` runs before `b` or after it, `b` removed
    // by `a` is still called by this notification and the newcomer is not.
    a->onEdit = [&] {
        notifier.remove(b);
        notifier.add(late);
    };
    ContentEditEvent event;
    event.revision = 1;
    notifier.notifyContentEdit(event);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(std::count(log.begin(), log.end(), "late edit 1"), 0);
    log.clear();
    // Clearing the hook keeps the next delivery from removing and re-adding again.
    a->onEdit = nullptr;
    event.revision = 2;
    notifier.notifyContentEdit(event);
    std::sort(log.begin(), log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"a edit 2", "late edit 2"}));
}

}  // namespace
}  // namespace lirvex
