#include "LirvexCore/loading/MarkdownLoadPipeline.h"

#include "LirvexCore/foundation/ContentDigest.h"
#include "LirvexCore/foundation/TextFileReader.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/foundation/VerifiedAtomicFileWriter.h"
#include "LirvexCore/loading/MarkdownTailBatchPolicy.h"
#include "LirvexCore/loading/RenderedBlockPlan.h"
#include "LirvexCore/markdown/MarkdownDialectRepair.h"
#include "LirvexCore/platform/FileIO.h"

#include <sys/stat.h>

#include <new>
#include <utility>

namespace lirvex {
namespace MarkdownLoadPipeline {
namespace {

using Diagnostics = std::shared_ptr<DocumentPipelineDiagnostics>;
using Phase = DocumentPipelinePhase;

std::string loadingMessage(LoadingError::Kind kind, const std::string& message) {
    switch (kind) {
        case LoadingError::Kind::unreadable: return "无法读取文件：" + message;
        case LoadingError::Kind::undecodable: return "无法识别文件编码（已尝试 BOM / UTF-8 / 字节检测 / GB18030）";
        case LoadingError::Kind::payloadEncodingFailed: return "渲染失败：正文批次无法编码";
        case LoadingError::Kind::inconsistentPrefix: return "渲染失败：首屏与全文块身份不一致";
    }
    return {};
}

// Records the time since `start` under `phase` when it goes out of scope, on success or failure.
class PhaseTimer {
public:
    PhaseTimer(const Diagnostics& diagnostics, Phase phase)
        : diagnostics_(diagnostics), phase_(phase), start_(diagnostics->nowNanoseconds()) {}
    ~PhaseTimer() { diagnostics_->record(phase_, elapsed()); }
    PhaseTimer(const PhaseTimer&) = delete;
    PhaseTimer& operator=(const PhaseTimer&) = delete;

    std::uint64_t elapsed() const {
        std::uint64_t now = diagnostics_->nowNanoseconds();
        return now > start_ ? now - start_ : 0;
    }

private:
    const Diagnostics& diagnostics_;
    Phase phase_;
    std::uint64_t start_;
};

// The largest file whose text could still fit the bytes the source pool has left.
std::int64_t readableBound(const Diagnostics& diagnostics) {
    std::int64_t available =
        std::max<std::int64_t>(hardLimitBytes(DocumentPipelineResource::source) - diagnostics->snapshot().sourceBytes, 0);
    return available * largestFileBytesPerTextByte + largestByteOrderMark;
}

// The refusal of a file of `size` bytes, in the words of the pool it cannot fit.
[[noreturn]] void refuseSize(const Diagnostics& diagnostics, std::int64_t size) {
    std::int64_t available =
        std::max<std::int64_t>(hardLimitBytes(DocumentPipelineResource::source) - diagnostics->snapshot().sourceBytes, 0);
    throw DocumentPipelineBudgetError(DocumentPipelineResource::source, size, available);
}

void checkSize(const Diagnostics& diagnostics, std::size_t size) {
    if (static_cast<std::uint64_t>(size) > static_cast<std::uint64_t>(readableBound(diagnostics))) {
        refuseSize(diagnostics, static_cast<std::int64_t>(size));
    }
}

TextFileReader::LoadedText decode(std::string_view data) {
    auto decoded = TextFileReader::readPreservingMetadata(data);
    if (decoded) return std::move(*decoded);
    if (const auto* unreadable = std::get_if<TextFileReader::Unreadable>(&decoded.error())) {
        throw LoadingError::unreadable(unreadable->message);
    }
    throw LoadingError::undecodable();
}

struct ReadBytes {
    std::string data;
    std::optional<FileRevisionIdentity> fileRevision;
};

// Our own no-follow read with a file revision; none when the open or the read fails, so that the
// caller falls back to a plain read. A regular file too large for the pool is refused here,
// before any of it is read.
std::optional<ReadBytes> readNoFollow(const std::filesystem::path& url, const Diagnostics& diagnostics) {
    FileIO::OpenedFile file;
    try {
        file = FileIO::openForReading(url, {.links = FileIO::Links::refuseLast, .regularFileOnly = false});
    } catch (const FileError&) {
        return std::nullopt;
    }
    if (S_ISREG(file.status.st_mode)) checkSize(diagnostics, static_cast<std::size_t>(file.status.st_size));
    try {
        VerifiedAtomicFileWriter::Revision revision = VerifiedAtomicFileWriter::readRevision(file.descriptor.get());
        return ReadBytes{std::move(revision.data), revision.identity};
    } catch (const VerifiedAtomicFileWriter::WriteError&) {
        return std::nullopt;
    }
}

// A plain read that follows links, bounded like the no-follow read.
std::string readPlain(const std::filesystem::path& url, const Diagnostics& diagnostics) {
    struct stat status {};
    if (::stat(url.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        checkSize(diagnostics, static_cast<std::size_t>(status.st_size));
    }
    auto bound = static_cast<std::uint64_t>(readableBound(diagnostics));
    try {
        return FileIO::read(url, FileIO::ReadOptions{.links = FileIO::Links::follow, .budget = bound});
    } catch (const FileError& error) {
        // The file grew past the bound between the status and the read.
        if (error.kind() == FileError::Kind::tooLarge) refuseSize(diagnostics, static_cast<std::int64_t>(bound) + 1);
        throw LoadingError::unreadable(error.reason());
    }
}

struct DecodedSource {
    TextFileReader::LoadedText loaded;
    std::optional<FileRevisionIdentity> fileRevision;
};

DecodedSource readAndDecode(const SourceRequest& request, const Diagnostics& diagnostics) {
    if (request.secureRead) {
        SecureReadOutcome outcome;
        {
            PhaseTimer read(diagnostics, Phase::fileRead);
            try {
                outcome = request.secureRead(request.url);
            } catch (const std::exception& error) {
                throw LoadingError::unreadable(error.what());
            }
        }
        checkSize(diagnostics, outcome.data.size());
        PhaseTimer decoding(diagnostics, Phase::decode);
        return {decode(outcome.data), std::move(outcome.fileRevision)};
    }
    if (request.initialData) {
        checkSize(diagnostics, request.initialData->size());
        PhaseTimer decoding(diagnostics, Phase::decode);
        return {decode(*request.initialData), std::nullopt};
    }
    std::optional<ReadBytes> bytes;
    {
        PhaseTimer read(diagnostics, Phase::fileRead);
        bytes = readNoFollow(request.url, diagnostics);
    }
    if (bytes) {
        PhaseTimer decoding(diagnostics, Phase::decode);
        return {decode(bytes->data), std::move(bytes->fileRevision)};
    }
    // A link, or a file that changed while it was read: read it plainly, without a revision.
    PhaseTimer readingAndDecoding(diagnostics, Phase::decode);
    return {decode(readPlain(request.url, diagnostics)), std::nullopt};
}

PreparedSource leasedSource(std::string text, TextEncodingMetadata metadata,
                            std::optional<FileRevisionIdentity> fileRevision, const Diagnostics& diagnostics) {
    auto lease = diagnostics->acquire(DocumentPipelineResource::source, static_cast<std::int64_t>(text.size()));
    return PreparedSource{std::move(text), std::move(metadata), std::move(fileRevision), std::move(lease)};
}

// The first screen of a text whose digest is in hand; with `refused`, that of a text whose render
// is refused: no block, no snapshot, an empty batch, as the render gives a text past its allowance.
PreparedDocument firstScreen(const PreparedSource& source, const ContentDigest& digest,
                             const MarkdownDocumentEpoch& documentEpoch, std::uint64_t logicalRevision,
                             std::int64_t firstBatchByteBudget, std::int64_t minimumSourceLines,
                             std::int64_t maximumPrefixBlocks, const Diagnostics& diagnostics, bool refused) {
    std::optional<RenderedBlockPlan::Prefix> prefix;
    if (refused) {
        prefix.emplace();
    } else {
        PhaseTimer timer(diagnostics, Phase::prefixRender);
        prefix = RenderedBlockPlan::renderPrefix(*source.text, std::nullopt, documentEpoch, logicalRevision,
                                                 minimumSourceLines, maximumPrefixBlocks, firstBatchByteBudget);
    }
    diagnostics->record(Phase::cmarkParse, prefix->parseNanoseconds);
    diagnostics->record(Phase::firstScreenBlockGeneration, prefix->blockGenerationNanoseconds);

    std::optional<ProgressiveRenderSession::Batch> batch;
    {
        PhaseTimer timer(diagnostics, Phase::payloadEncode);
        std::optional<std::string> payload = MarkdownDOMPayload::jsonArray(prefix->plan.htmlBlocks());
        if (!payload) throw LoadingError::payloadEncodingFailed();
        auto encodedBytes = static_cast<std::int64_t>(payload->size());
        std::shared_ptr<DocumentPipelineResourceLease> lease;
        try {
            lease = diagnostics->acquire(DocumentPipelineResource::payload, encodedBytes);
        } catch (const DocumentPipelineBudgetError&) {
            throw LoadingError::payloadEncodingFailed();
        }
        auto blockCount = static_cast<std::int64_t>(prefix->plan.blocks.size());
        batch = ProgressiveRenderSession::Batch{std::move(*payload), blockCount, encodedBytes, !prefix->hasMoreBlocks,
                                                std::move(lease)};
    }

    CommittedMarkdownRevision revision = prefix->plan.committedRevision(
        source.text, source.metadata, digest, source.fileRevision, documentEpoch, logicalRevision);
    return PreparedDocument{std::move(revision), std::move(*batch),
                            static_cast<std::int64_t>(prefix->plan.blocks.size()), source.sourceLease};
}

// Running out of memory on the first screen refuses the text, as a render past its allowance does.
// The refusal needs nothing that can have failed: the digest is made once, ahead of the render,
// and a text that could not be hashed is refused without one (ContentDigest::unhashed) rather
// than hashed again. Everything the render made is gone by then, leases included; the refusal
// holds little more than the text, which is already held.
PreparedDocument firstScreenOrRefusal(const PreparedSource& source, const MarkdownDocumentEpoch& documentEpoch,
                                      std::uint64_t logicalRevision, std::int64_t firstBatchByteBudget,
                                      std::int64_t minimumSourceLines, std::int64_t maximumPrefixBlocks,
                                      const Diagnostics& diagnostics) {
    std::optional<ContentDigest> digest;
    try {
        PhaseTimer timer(diagnostics, Phase::contentDigest);
        digest.emplace(*source.text);
    } catch (const std::bad_alloc&) {
    }
    if (digest) {
        try {
            return firstScreen(source, *digest, documentEpoch, logicalRevision, firstBatchByteBudget,
                               minimumSourceLines, maximumPrefixBlocks, diagnostics, false);
        } catch (const std::bad_alloc&) {
        }
    }
    return firstScreen(source, digest ? *digest : ContentDigest::unhashed(), documentEpoch, logicalRevision,
                       firstBatchByteBudget, minimumSourceLines, maximumPrefixBlocks, diagnostics, true);
}

// The bytes a request brings or names, for the refusal of a source that cannot be held.
std::int64_t requestedBytes(const SourceRequest& request) {
    if (request.initialData) return static_cast<std::int64_t>(request.initialData->size());
    struct stat status {};
    if (::stat(request.url.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return status.st_size;
    return 0;
}

}  // namespace

LoadingError::LoadingError(Kind kind, std::string message)
    : std::runtime_error(loadingMessage(kind, message)), kind_(kind), message_(std::move(message)) {}

PreparedSource prepareSource(const SourceRequest& request, const Diagnostics& diagnostics) {
    // A text the process cannot hold while it is read, decoded or repaired is refused as one the
    // source pool cannot hold, with nothing of it left behind; there was no room for it at all.
    try {
        DecodedSource decoded;
        {
            PhaseTimer materialize(diagnostics, Phase::materialize);
            decoded = readAndDecode(request, diagnostics);
        }
        std::string text = std::move(decoded.loaded.text);
        if (auto repair = MarkdownDialectRepair::repairQuoteAdjacentTables(text)) text = std::move(repair->text);
        return leasedSource(std::move(text), decoded.loaded.metadata, std::move(decoded.fileRevision), diagnostics);
    } catch (const std::bad_alloc&) {
    }
    throw DocumentPipelineBudgetError(DocumentPipelineResource::source, requestedBytes(request), 0);
}

PreparedDocument prepare(const SourceRequest& request, const MarkdownDocumentEpoch& documentEpoch,
                         std::uint64_t logicalRevision, std::int64_t firstBatchByteBudget,
                         std::int64_t minimumSourceLines, std::int64_t maximumPrefixBlocks,
                         const Diagnostics& diagnostics) {
    return firstScreenOrRefusal(prepareSource(request, diagnostics), documentEpoch, logicalRevision,
                                firstBatchByteBudget, minimumSourceLines, maximumPrefixBlocks, diagnostics);
}

PreparedDocument prepare(const DocumentSession::Snapshot& snapshot, const MarkdownDocumentEpoch& documentEpoch,
                         std::int64_t firstBatchByteBudget, std::int64_t minimumSourceLines,
                         std::int64_t maximumPrefixBlocks, const Diagnostics& diagnostics) {
    PreparedSource source =
        leasedSource(Unicode::toUTF8(snapshot.text), snapshot.metadata, snapshot.fileRevision, diagnostics);
    return firstScreenOrRefusal(source, documentEpoch, snapshot.revision, firstBatchByteBudget, minimumSourceLines,
                                maximumPrefixBlocks, diagnostics);
}

namespace {

// The tail of a text whose render was refused: no block, no snapshot, nothing left to send, the
// whole revision in the first screen's place.
PreparedTail refusedTail(const RenderedBlockPlan& refused, const CommittedMarkdownRevision& revision) {
    const MarkdownSourceArtifact& source = revision.sourceArtifact;
    const MarkdownContentVersion& version = source.contentVersion;
    return PreparedTail{refused.committedRevision(source.text, source.metadata, version.identity.digest,
                                                  version.fileRevision, revision.semanticIdentity.documentEpoch,
                                                  version.identity.logicalRevision),
                        nullptr};
}

PreparedTail tailOf(const CommittedMarkdownRevision& revision, std::int64_t prefixBlockCount,
                    const Diagnostics& diagnostics) {
    const MarkdownSourceArtifact& source = revision.sourceArtifact;
    const MarkdownDocumentEpoch& documentEpoch = revision.semanticIdentity.documentEpoch;
    const MarkdownContentVersion& version = source.contentVersion;
    const std::uint64_t logicalRevision = version.identity.logicalRevision;

    std::optional<RenderedBlockPlan> full;
    {
        PhaseTimer timer(diagnostics, Phase::fullSemanticRender);
        full = RenderedBlockPlan::render(*source.text, std::nullopt, documentEpoch, logicalRevision);
    }

    const auto& shown = *revision.semanticArtifact.blockIndex;
    if (prefixBlockCount < 0 || static_cast<std::size_t>(prefixBlockCount) != shown.size()) {
        throw LoadingError::inconsistentPrefix();
    }
    // Only a refused text renders without a snapshot. The first screen weighs the whole document's
    // snapshot lines but cannot weigh the later blocks without rendering them, so a text close to
    // its allowance can pass the first screen and be refused here. That is the refusal any refused
    // text gets (no block, no snapshot, nothing left to send), and the whole revision takes the
    // first screen's place; the blocks shown so far were the document's own, not a mismatch.
    if (!full->semanticSnapshot) return refusedTail(*full, revision);
    if (static_cast<std::size_t>(prefixBlockCount) > full->blocks.size()) throw LoadingError::inconsistentPrefix();
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const RenderedBlockPlan::Entry& entry = full->blocks[i].entry;
        if (!detail::sameText(entry.key, shown[i].key) || entry.signature != shown[i].signature ||
            entry.lineNumbers != shown[i].lineNumbers) {
            throw LoadingError::inconsistentPrefix();
        }
    }

    std::shared_ptr<ProgressiveRenderSession> session;
    if (full->blocks.size() > shown.size()) {
        std::vector<std::string> rest;
        rest.reserve(full->blocks.size() - shown.size());
        for (std::size_t i = shown.size(); i < full->blocks.size(); ++i) rest.push_back(std::move(full->blocks[i].html));
        session = std::make_shared<ProgressiveRenderSession>(std::move(rest), nullptr, diagnostics);
    }

    CommittedMarkdownRevision whole = full->committedRevision(source.text, source.metadata, version.identity.digest,
                                                              version.fileRevision, documentEpoch, logicalRevision);
    return PreparedTail{std::move(whole), std::move(session)};
}

}  // namespace

PreparedTail prepareTail(const CommittedMarkdownRevision& revision, std::int64_t prefixBlockCount,
                         const Diagnostics& diagnostics) {
    // Running out of memory on the tail refuses the text whole, as a render past its allowance
    // does (see tailOf); what the first try made is gone by then.
    try {
        return tailOf(revision, prefixBlockCount, diagnostics);
    } catch (const std::bad_alloc&) {
    }
    const auto& shown = *revision.semanticArtifact.blockIndex;
    if (prefixBlockCount < 0 || static_cast<std::size_t>(prefixBlockCount) != shown.size()) {
        throw LoadingError::inconsistentPrefix();
    }
    return refusedTail(RenderedBlockPlan{}, revision);
}

}  // namespace MarkdownLoadPipeline
}  // namespace lirvex
