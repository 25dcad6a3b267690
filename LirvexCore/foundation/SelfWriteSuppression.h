#pragma once

// How the file-change handling tells the system's own saves from other programs' writes. A save
// notes the text it is about to write; the first file change examined afterwards either has that
// content (ours: not reloaded) or not (someone else's: handled as usual). It lives this low
// because the writer (the document session) and the file-change handling above it both use it.

#include "LirvexCore/foundation/ContentDigest.h"

#include <mutex>
#include <optional>
#include <string_view>

namespace lirvex {

// What a document session sees of the suppression: it is told the text (UTF-8) of each write it
// is about to make, and the same text again when that write failed. Called from the session's queue.
class DocumentSelfWriteSuppressing {
public:
    virtual ~DocumentSelfWriteSuppressing() = default;
    virtual void note(std::string_view text) = 0;
    virtual void cancelIfMatching(std::string_view text) = 0;
};

// Keeps one expected digest; a later note replaces an earlier one. Safe from any thread: digests
// are computed outside the lock, which guards only the expectation.
class SelfWriteSuppression final : public DocumentSelfWriteSuppressing {
public:
    void note(std::string_view text) override;
    void note(const ContentDigest& digest);
    // Withdraws the expectation only when it was for this text.
    void cancelIfMatching(std::string_view text) override;
    // One-shot: true when the expectation was for this content; either way it is gone afterwards.
    bool consumeIfMatching(std::string_view text);
    bool consumeIfMatching(const ContentDigest& digest);

private:
    std::mutex mutex_;
    std::optional<ContentDigest> expectedDigest_;
};

}  // namespace lirvex
