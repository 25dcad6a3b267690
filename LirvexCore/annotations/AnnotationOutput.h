#pragma once

#include "LirvexCore/annotations/Annotation.h"
#include "LirvexCore/annotations/AnnotationStoreError.h"
#include "LirvexCore/foundation/DocumentIdentity.h"
#include "LirvexCore/foundation/Result.h"

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace lirvex {

// A file an agent registered as its answer to annotations, as read back from the store.
struct AnnotationOutput {
    std::string id;
    DocumentIdentity document;
    std::string client;
    std::string summary;
    double registeredAt = 0;
    std::vector<std::string> annotationIDs;  // in the order the store returns them
    bool isReachable = false;                // a file stood at the path when the record was read

    friend bool operator==(const AnnotationOutput& a, const AnnotationOutput& b);
};

// What a caller hands in to register an output.
struct AnnotationOutputDraft {
    DocumentIdentity document;
    std::string client;
    std::string summary;
    std::vector<std::string> annotationIDs;

    friend bool operator==(const AnnotationOutputDraft& a, const AnnotationOutputDraft& b);
};

// Why a registration failed. It carries no message text: each caller words the cases itself.
struct AnnotationOutputError {
    struct Store {
        AnnotationStoreError error;
        friend bool operator==(const Store&, const Store&) = default;
    };
    // The document could not be identified; carries the path as given.
    struct UnidentifiableDocument {
        std::string path;
        friend bool operator==(const UnidentifiableDocument&, const UnidentifiableDocument&) = default;
    };
    // A linked annotation is not in the store.
    struct UnknownAnnotation {
        std::string id;
        friend bool operator==(const UnknownAnnotation&, const UnknownAnnotation&) = default;
    };

    std::variant<Store, UnidentifiableDocument, UnknownAnnotation> value;

    static AnnotationOutputError store(AnnotationStoreError error) { return {Store{std::move(error)}}; }
    static AnnotationOutputError unidentifiableDocument(std::string path) {
        return {UnidentifiableDocument{std::move(path)}};
    }
    static AnnotationOutputError unknownAnnotation(std::string id) { return {UnknownAnnotation{std::move(id)}}; }

    friend bool operator==(const AnnotationOutputError&, const AnnotationOutputError&) = default;
};

// The narrow interface through which a draft becomes a stored annotation.
class AnnotationOutlet {
public:
    using SubmitCompletion = std::function<void(Result<Annotation, AnnotationStoreError>)>;

    virtual ~AnnotationOutlet() = default;

    // The implementation gives the annotation its identity, its dates and the state asked for;
    // the completion may run on another thread.
    virtual void submit(const AnnotationDraft& draft, AnnotationState state, SubmitCompletion completion) = 0;
    // Submits as delivered.
    void submit(const AnnotationDraft& draft, SubmitCompletion completion) {
        submit(draft, AnnotationState::delivered, std::move(completion));
    }
};

}  // namespace lirvex
