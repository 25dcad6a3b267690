#pragma once

#include "LirvexCore/annotations/Annotation.h"
#include "LirvexCore/annotations/AnnotationOutput.h"
#include "LirvexCore/annotations/AnnotationRelocator.h"
#include "LirvexCore/annotations/AnnotationStoreError.h"
#include "LirvexCore/annotations/DeliveredMark.h"
#include "LirvexCore/foundation/DocumentIdentity.h"
#include "LirvexCore/foundation/Result.h"
#include "LirvexCore/foundation/SQLite.h"
#include "LirvexCore/foundation/SQLiteRuntime.h"
#include "LirvexCore/foundation/SerialQueue.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// The reader-facing operations of the annotation store; completions arrive on the main thread.
class AnnotationLibrary {
public:
    template <class T>
    using Completion = std::function<void(Result<T, AnnotationStoreError>)>;

    virtual ~AnnotationLibrary() = default;

    virtual void annotations(const DocumentIdentity& document, Completion<std::vector<Annotation>> completion) = 0;
    virtual void deliveredCount(const DocumentIdentity& document, Completion<std::int64_t> completion) = 0;
    virtual void updateInstruction(const std::string& id, std::string instruction, double at,
                                   Completion<Unit> completion) = 0;
    // (`delete_` because `delete` is a C++ keyword.)
    virtual void delete_(const std::string& id, Completion<Unit> completion) = 0;
    virtual void drafts(const DocumentIdentity& document, Completion<std::vector<Annotation>> completion) = 0;
    virtual void send(std::vector<std::string> ids, std::optional<std::string> agent,
                      Completion<std::vector<Annotation>> completion) = 0;
};

// The service over `annotations.sqlite`, shared in WAL mode by the reader (role app) and any
// number of command-line processes (role cli). One connection and one serial queue per store;
// every public call enters the queue once. Asynchronous completions go through
// MainCallbackDispatcher; the …Sync twins return directly and must not be called from the
// store's own queue. Identifiers are UUID texts in either case; times are seconds since 1970.
class AnnotationStore final : public AnnotationLibrary, public AnnotationOutlet {
public:
    template <class T>
    using OutputCompletion = std::function<void(Result<T, AnnotationOutputError>)>;

    // The delivered annotations an agent should see, and the identifiers of the others.
    struct DeliveredSelection {
        std::vector<Annotation> inScope;
        std::vector<std::string> outOfScopeIDs;
        friend bool operator==(const DeliveredSelection&, const DeliveredSelection&) = default;
    };

    static constexpr int busyTimeoutMilliseconds = 250;
    static constexpr std::int64_t asynchronousDraftsLimit = 500;

    // No file is touched until the first operation.
    AnnotationStore(std::filesystem::path databaseURL, AnnotationStoreRole role);
    ~AnnotationStore() override;
    AnnotationStore(const AnnotationStore&) = delete;
    AnnotationStore& operator=(const AnnotationStore&) = delete;

    // "Lirvex/annotations.sqlite" under Application Support, or under the temporary folder when
    // there is none.
    static std::filesystem::path defaultDatabaseURL();
    static std::string sqliteLibraryVersion();

    const std::filesystem::path& databaseURL() const { return databaseURL_; }
    AnnotationStoreRole role() const { return role_; }

    // Writes.
    using AnnotationOutlet::submit;
    void submit(const AnnotationDraft& draft, AnnotationState state, SubmitCompletion completion) override;
    void submit(const AnnotationDraft& draft, double at, AnnotationState state, SubmitCompletion completion);
    // Delivers the listed drafts, addressed to the agent (none clears it); others are left out.
    void send(std::vector<std::string> ids, std::optional<std::string> agent,
              Completion<std::vector<Annotation>> completion) override;
    void send(std::vector<std::string> ids, std::optional<std::string> agent, double at,
              Completion<std::vector<Annotation>> completion);
    // Delivers the listed drafts one by one, keeping their agent.
    Result<std::vector<Annotation>, AnnotationStoreError> sendSync(const std::vector<std::string>& ids, double at);
    void setState(AnnotationState state, std::vector<std::string> ids, Completion<Unit> completion = {});
    // Relocated anchors, relocated elements and stale marks in one transaction; drafts never go stale.
    void apply(ReanchorPlan plan, Completion<Unit> completion = {});
    void updateInstruction(const std::string& id, std::string instruction, double at,
                           Completion<Unit> completion) override;
    void delete_(const std::string& id, Completion<Unit> completion) override;

    // Write-ahead-log maintenance; only the app role checkpoints.
    Result<SQLiteWALCheckpoint, AnnotationStoreError> checkpointWALSync();
    Result<std::int64_t, AnnotationStoreError> walAutocheckpointPagesSync();

    // Reads. Directory queries match the directory itself and paths below it.
    void drafts(const DocumentIdentity& document, Completion<std::vector<Annotation>> completion) override;
    // Every annotation of the document, newest first, repairing a moved file or a changed file
    // identifier on the way.
    void annotations(const DocumentIdentity& document, Completion<std::vector<Annotation>> completion) override;
    void deliveredCount(const DocumentIdentity& document, Completion<std::int64_t> completion) override;
    Result<std::vector<Annotation>, AnnotationStoreError> draftsSync(const DocumentIdentity& document,
                                                                     std::int64_t limit);
    // A draft counts as not found.
    Result<Annotation, AnnotationStoreError> annotationSync(const std::string& id);
    Result<std::vector<Annotation>, AnnotationStoreError> annotationsForAgentSync(const std::string& agent,
                                                                                  std::int64_t limit);
    Result<std::vector<Annotation>, AnnotationStoreError> deliveredAnnotationsForAgentSync(const std::string& agent,
                                                                                           std::int64_t limit);
    Result<std::vector<Annotation>, AnnotationStoreError> annotationsUnderDirectorySync(std::string_view directory,
                                                                                        std::int64_t limit);
    Result<std::vector<Annotation>, AnnotationStoreError> deliveredAnnotationsUnderDirectorySync(
        std::string_view directory, std::int64_t limit);
    // In scope: addressed to the agent wherever it lies, or addressed to nobody and under the
    // directory. Without an agent only unaddressed annotations are in scope.
    Result<DeliveredSelection, AnnotationStoreError> deliveredSelectionSync(std::string_view directory,
                                                                            const std::optional<std::string>& agent,
                                                                            std::int64_t candidateLimit,
                                                                            std::int64_t otherLimit);

    // A walk over delivered annotations, oldest first, that reads on page by page until enough
    // of them are kept. The scope is one of the three delivered reads above: the agent's
    // selection (`directory` and `agent`), everything under `directory`, or what is addressed to
    // `agent`.
    struct DeliveredPaging {
        enum class Scope { selection, underDirectory, forAgent };
        Scope scope = Scope::selection;
        std::string directory;
        std::optional<std::string> agent;
        std::int64_t pageSize = 500;  // identifiers handed to `keep` first (at least 1); later pages are larger
        std::int64_t wanted = 1;      // the walk stops once this many are kept (at least 1)
        std::int64_t otherLimit = 0;  // identifiers outside a selection to look at as well
        // Rows `keep` is known to drop: the walk starts after the mark when the delivered rows
        // at or before it are still the ones its digest sums, and at the start otherwise.
        std::optional<DeliveredMark> resumeAfter;
    };
    struct DeliveredPages {
        std::vector<Annotation> kept;  // oldest first, at most `wanted`
        // Those `keep` kept of the first `otherLimit` identifiers outside a selection.
        std::vector<std::string> outOfScopeIDs;
        // The end of the leading run of delivered rows that `keep` dropped (through the honoured
        // mark, if any); none when that run is empty. A row `keep` was not asked about ends it.
        std::optional<DeliveredMark> settledThrough;
        std::int64_t rowsWalked = 0;  // delivered rows read one by one (a mark's check aside)
        friend bool operator==(const DeliveredPages&, const DeliveredPages&) = default;
    };
    // Answers which identifiers of a page to keep, in their order. It runs on this store's queue
    // and must not call this store.
    using DeliveredPageFilter = std::function<std::vector<std::string>(const std::vector<std::string>& page)>;
    // One read snapshot for the whole walk, the mark's check included; only kept rows are
    // decoded. A selection's pages hold the identifiers outside its scope too.
    Result<DeliveredPages, AnnotationStoreError> deliveredPagesSync(const DeliveredPaging& paging,
                                                                    const DeliveredPageFilter& keep);

    // Outputs.
    Result<AnnotationOutput, AnnotationOutputError> registerOutputSync(const AnnotationOutputDraft& draft, double at);
    Result<std::vector<AnnotationOutput>, AnnotationOutputError> outputsUnderDirectorySync(std::string_view directory,
                                                                                           std::int64_t limit);
    Result<std::vector<AnnotationOutput>, AnnotationOutputError> outputsForAnnotationSync(const std::string& id);
    Result<std::vector<Annotation>, AnnotationOutputError> annotationsForOutputSync(const std::string& outputID);
    void outputs(const std::string& annotationID, OutputCompletion<std::vector<AnnotationOutput>> completion);
    void outputClient(const DocumentIdentity& document, std::function<void(std::optional<std::string>)> completion);

    // The directory as an absolute standardized path ending in "/".
    static std::string directoryPrefix(std::string_view directory);

private:
    friend struct AnnotationStoreInspector;  // tests look at the open connection

    template <class T>
    Result<T, AnnotationStoreError> withDatabase(
        const std::function<Result<T, AnnotationStoreError>(SQLiteDatabase&)>& body);
    std::optional<AnnotationStoreError> openDatabase();
    template <class T>
    void runAsync(Completion<T> completion, std::function<Result<T, AnnotationStoreError>(SQLiteDatabase&)> body);

    std::filesystem::path databaseURL_;
    AnnotationStoreRole role_;
    SQLiteDatabase database_;  // used only on the queue
    SerialQueue queue_;        // declared last: it finishes its work before the connection closes
};

}  // namespace lirvex
