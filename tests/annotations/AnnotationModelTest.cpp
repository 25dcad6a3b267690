/*
 * Tests the annotation model's value types. It covers how an Annotation builds its display text
 * and how the state and action enums map to raw values, labels, conventions and document edits. It
 * also covers which of the four scope kinds take part in reanchoring, the equality rules for
 * annotations, drafts, outputs and their errors, and the state used by AnnotationOutlet's submit
 * when none is given. A shared document identity and a builder that varies only the action and the
 * instruction keep each case focused on the field under test.
 */
#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

namespace lirvex {
namespace {

const DocumentIdentity document{"/work/notes/plan.md", "00ab"};

// The arguments run id, document, scope, instruction, action, agent, attachments, createdAt,
// updatedAt, state. The updated time is left unset here, and Equality shows it then takes the
// created time, 100.5.
Annotation annotationWith(std::optional<AnnotationAction> action, std::string instruction) {
    return Annotation("6F9619FF-8B86-D011-B42D-00C04FC964FF", document, AnnotationScope::document(),
                      std::move(instruction), action, std::nullopt, {}, 100.5, std::nullopt,
                      AnnotationState::delivered);
}

TEST(AnnotationModelTest, DisplayText) {
    struct Case {
        std::optional<AnnotationAction> action;
        std::string instruction;
        std::string displayText;
    };
    // The display text is the action's label, then a full-width colon, then the instruction. With
    // no action it is the instruction alone. An empty instruction drops the colon, but a blank " "
    // keeps it.
    const Case cases[] = {
        {std::nullopt, "", ""},
        {std::nullopt, "改一下措辞", "改一下措辞"},
        {AnnotationAction::explain, " ", "解释： "},
        {AnnotationAction::delete_, "", "删除"},
        {AnnotationAction::refine, "多写两句", "细化：多写两句"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(annotationWith(c.action, c.instruction).displayText(), c.displayText) << c.instruction;
    }
}

TEST(AnnotationModelTest, Vocabularies) {
    // allCases must list the values in exactly this order.
    EXPECT_EQ(allCases<AnnotationState>(),
              (std::vector{AnnotationState::draft, AnnotationState::delivered, AnnotationState::stale}));
    EXPECT_EQ(allCases<AnnotationAction>(),
              (std::vector{AnnotationAction::delete_, AnnotationAction::refine, AnnotationAction::explain}));
    struct ActionCase {
        AnnotationAction action;
        std::string_view raw, label, convention;
        bool edits;
    };
    const ActionCase actions[] = {
        {AnnotationAction::delete_, "delete", "删除", "删掉这段引文，改 .md 即可。", true},
        {AnnotationAction::refine, "refine", "细化", "把这段引文展开、补上细节，改 .md 即可。", true},
        {AnnotationAction::explain, "explain", "解释", "就这段引文向用户解释，直接答复，不要改文件。", false},
    };
    for (const auto& c : actions) {
        EXPECT_EQ(rawValue(c.action), c.raw);
        EXPECT_EQ(fromRawValue<AnnotationAction>(c.raw), c.action);
        EXPECT_EQ(label(c.action), c.label);
        EXPECT_EQ(convention(c.action), c.convention);
        EXPECT_EQ(editsDocument(c.action), c.edits);
    }
    // Raw values match exactly, so any change of case, any surrounding space, or the empty string
    // gives no action.
    for (const char* text : {"Delete", " delete", "delete ", "DELETE", ""}) {
        EXPECT_FALSE(fromRawValue<AnnotationAction>(text)) << text;
    }
    EXPECT_EQ(rawValue(AnnotationState::stale), "stale");
    EXPECT_EQ(fromRawValue<AnnotationState>("delivered"), AnnotationState::delivered);
    EXPECT_FALSE(fromRawValue<AnnotationState>("Draft"));
}

TEST(AnnotationModelTest, Scopes) {
    const auto anchor = *AnnotationAnchor::make(u"some text", 0, 4);
    const AnnotationElementAnchor element{AnnotationElementAnchor::Host::html, "p", "P", {}, {}, {}, {}};
    const AnnotationRegionAnchor region{"s.png", 0, 0, 1, 1, std::nullopt, 3};
    struct Case {
        AnnotationScope scope;
        std::string_view kind;
        bool reanchors;
    };
    const Case cases[] = {
        {AnnotationScope::selection(anchor), "selection", true},
        {AnnotationScope::element(element), "element", true},
        {AnnotationScope::region(region), "region", false},  // even with a page
        {AnnotationScope::document(), "document", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.scope.kind(), c.kind);
        EXPECT_EQ(c.scope.participatesInReanchoring(), c.reanchors) << c.kind;
    }
    EXPECT_EQ(*cases[0].scope.anchor(), anchor);
    EXPECT_FALSE(cases[0].scope.elementAnchor());
    EXPECT_EQ(*cases[1].scope.elementAnchor(), element);
    EXPECT_EQ(*cases[2].scope.regionAnchor(), region);
    EXPECT_FALSE(cases[3].scope.anchor());
    EXPECT_EQ(AnnotationScope::document(), AnnotationScope::document());
    EXPECT_NE(AnnotationScope::document(), AnnotationScope::region(region));
}

// Instructions compare after normalization, but times compare exactly, so a 0.001 shift already
// makes the annotations differ. A missing file ID or an added attachment also breaks equality.
TEST(AnnotationModelTest, Equality) {
    Annotation a = annotationWith(AnnotationAction::refine, "caf\xC3\xA9");
    EXPECT_EQ(a.updatedAt, a.createdAt);
    Annotation b = a;
    b.instruction = "cafe\xCC\x81";  // canonically equivalent
    EXPECT_EQ(a, b);
    b.updatedAt = a.updatedAt + 0.001;
    EXPECT_NE(a, b);
    Annotation c = a;
    c.document.fileID.reset();
    EXPECT_NE(a, c);
    Annotation d = a;
    d.attachments = {"附件/1.png"};
    EXPECT_NE(a, d);
    // An identifier given in lower case is kept in its canonical form.
    Annotation lower("6f9619ff-8b86-d011-b42d-00c04fc964ff", document, AnnotationScope::document(), "caf\xC3\xA9",
                     AnnotationAction::refine, std::nullopt, {}, 100.5, 100.5, AnnotationState::delivered);
    // The constructor upper-cases the id, so this annotation equals a, which was built with the
    // upper-case id.
    EXPECT_EQ(lower.id, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(lower, a);

    AnnotationDraft draft{document, AnnotationScope::document(), "x", std::nullopt, "codex", {}};
    AnnotationDraft other = draft;
    other.agent.reset();
    EXPECT_NE(draft, other);
}

// annotationIDs compares as an ordered list. Errors compare by case and by the text they carry,
// including store errors nested in output errors.
TEST(AnnotationOutputTest, EqualityAndErrors) {
    AnnotationOutput output{"ID", {"/w/out.md", std::nullopt}, "codex", "报告", 5, {"A", "B"}, false};
    AnnotationOutput reordered = output;
    reordered.annotationIDs = {"B", "A"};
    EXPECT_NE(output, reordered);
    EXPECT_EQ(output, output);

    EXPECT_NE(AnnotationOutputError::unknownAnnotation("A"), AnnotationOutputError::unknownAnnotation("B"));
    EXPECT_EQ(AnnotationOutputError::unknownAnnotation("A"), AnnotationOutputError::unknownAnnotation("A"));
    EXPECT_NE(AnnotationOutputError::unidentifiableDocument("x"),
              AnnotationOutputError::store(AnnotationStoreError::writeFailed("x")));
    EXPECT_NE(AnnotationOutputError::store(AnnotationStoreError::writeFailed("a")),
              AnnotationOutputError::store(AnnotationStoreError::writeFailed("b")));
    EXPECT_EQ(AnnotationStoreError::notFound(), AnnotationStoreError::notFound());
    EXPECT_NE(AnnotationStoreError::unavailable("x"), AnnotationStoreError::writeFailed("x"));
}

// An outlet that stores nothing, to show the provided submit.
class RecordingOutlet : public AnnotationOutlet {
public:
    using AnnotationOutlet::submit;
    // The override records the draft under a fresh random id with createdAt 1 and the given state,
    // then calls the completion at once. The using declaration keeps the inherited submit
    // overloads visible; without it the override would hide them.
    void submit(const AnnotationDraft& draft, AnnotationState state, SubmitCompletion completion) override {
        stored.emplace(UUID::random(), draft.document, draft.scope, draft.instruction, draft.action, draft.agent,
                       draft.attachments, 1, std::nullopt, state);
        completion(*stored);
    }
    std::optional<Annotation> stored;
};

// The submit called without a state must hand delivered to the three-argument submit, and an
// explicit state must pass through unchanged.
TEST(AnnotationOutletTest, SubmitWithoutStateDelivers) {
    RecordingOutlet outlet;
    AnnotationDraft draft{document, AnnotationScope::document(), "x", std::nullopt, std::nullopt, {}};
    std::optional<AnnotationState> state;
    outlet.submit(draft, [&](const Result<Annotation, AnnotationStoreError>& result) { state = result->state; });
    EXPECT_EQ(state, AnnotationState::delivered);
    outlet.submit(draft, AnnotationState::draft,
                  [&](const Result<Annotation, AnnotationStoreError>& result) { state = result->state; });
    EXPECT_EQ(state, AnnotationState::draft);
}

}  // namespace
}  // namespace lirvex
