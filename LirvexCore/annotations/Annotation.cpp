/*
 * Turns the annotation action vocabulary into the texts shown to people and handed to agents, and
 * gives annotations, drafts and scopes their display form and equality. The constructor
 * canonicalises the id and fills in a missing update time. Equality compares texts through
 * sameText, so canonically equivalent Unicode strings match, while ids, times and states compare
 * exactly.
 */
#include "LirvexCore/annotations/Annotation.h"

#include "LirvexCore/annotations/internal/AnnotationCoding.h"
#include "LirvexCore/foundation/UUID.h"

namespace lirvex {

using namespace annotation_coding;

// The switch covers every enumerator, so the empty view after it is reached only for a value
// outside the enum, such as one cast from an integer.
std::string_view label(AnnotationAction action) {
    switch (action) {
        case AnnotationAction::delete_: return "删除";
        case AnnotationAction::refine: return "细化";
        case AnnotationAction::explain: return "解释";
    }
    return {};
}

// Same fallback as label: a value outside the enum yields an empty view.
std::string_view convention(AnnotationAction action) {
    switch (action) {
        case AnnotationAction::delete_: return "删掉这段引文，改 .md 即可。";
        case AnnotationAction::refine: return "把这段引文展开、补上细节，改 .md 即可。";
        case AnnotationAction::explain: return "就这段引文向用户解释，直接答复，不要改文件。";
    }
    return {};
}

// Only explain returns false; delete_, refine and any other enumerator count as editing the file.
bool editsDocument(AnnotationAction action) { return action != AnnotationAction::explain; }

std::string_view AnnotationScope::kind() const {
    // The table is indexed by the variant's alternative index, so its order must match the
    // variant's order (selection, element, region, document); reordering one without the other
    // mislabels scopes.
    static constexpr std::string_view kinds[] = {"selection", "element", "region", "document"};
    return kinds[value.index()];
}

// An id that UUID::canonical rejects is kept exactly as given rather than refused.
Annotation::Annotation(std::string id, DocumentIdentity document, AnnotationScope scope, std::string instruction,
                       std::optional<AnnotationAction> action, std::optional<std::string> agent,
                       std::vector<std::string> attachments, double createdAt, std::optional<double> updatedAt,
                       AnnotationState state)
    : id(UUID::canonical(id).value_or(id)),
      document(std::move(document)),
      scope(std::move(scope)),
      instruction(std::move(instruction)),
      action(action),
      agent(std::move(agent)),
      attachments(std::move(attachments)),
      createdAt(createdAt),
      updatedAt(updatedAt.value_or(createdAt)),
      state(state) {}

// With no action, the instruction is returned bare even when it is empty; with an action and an
// empty instruction, only the label is returned, without the separator.
std::string Annotation::displayText() const {
    if (!action) return instruction;
    std::string text(label(*action));
    if (!instruction.empty()) {
        text += "：";
        text += instruction;
    }
    return text;
}

bool sameDocument(const DocumentIdentity& a, const DocumentIdentity& b) {
    return sameText(a.path, b.path) && a.fileID == b.fileID;
}

// Ids compare byte for byte, so differently cased forms of one UUID match only because the
// constructor canonicalised both.
bool operator==(const Annotation& a, const Annotation& b) {
    return a.id == b.id && sameDocument(a.document, b.document) && a.scope == b.scope &&
           sameText(a.instruction, b.instruction) && a.action == b.action && sameOptionalText(a.agent, b.agent) &&
           sameTexts(a.attachments, b.attachments) && a.createdAt == b.createdAt && a.updatedAt == b.updatedAt &&
           a.state == b.state;
}

bool operator==(const AnnotationDraft& a, const AnnotationDraft& b) {
    return sameDocument(a.document, b.document) && a.scope == b.scope && sameText(a.instruction, b.instruction) &&
           a.action == b.action && sameOptionalText(a.agent, b.agent) && sameTexts(a.attachments, b.attachments);
}

}  // namespace lirvex
