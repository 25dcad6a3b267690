/*
 * Equality for registered outputs and their drafts: documents, clients and summaries compare by
 * canonical equivalence, while ids, the ordered list of annotation ids, the registration time and
 * reachability compare exactly.
 */
#include "LirvexCore/annotations/AnnotationOutput.h"

#include "LirvexCore/annotations/internal/AnnotationCoding.h"

namespace lirvex {

using namespace annotation_coding;

bool operator==(const AnnotationOutput& a, const AnnotationOutput& b) {
    return a.id == b.id && sameDocument(a.document, b.document) && sameText(a.client, b.client) &&
           sameText(a.summary, b.summary) && a.registeredAt == b.registeredAt && a.annotationIDs == b.annotationIDs &&
           a.isReachable == b.isReachable;
}

bool operator==(const AnnotationOutputDraft& a, const AnnotationOutputDraft& b) {
    return sameDocument(a.document, b.document) && sameText(a.client, b.client) && sameText(a.summary, b.summary) &&
           a.annotationIDs == b.annotationIDs;
}

}  // namespace lirvex
