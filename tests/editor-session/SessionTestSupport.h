#pragma once

// Shared by the session tests: waiting for a session's answers on the main queue, loading a real
// file into a session the way the reader does, and building the editor's edit events.

#include "LirvexCore/LirvexCore.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lirvex::test {

// Makes the call with a completion and runs main-queue work until the answer arrives (the
// deadline only keeps a broken build from hanging).
template <class Answer>
Answer awaitSessionAnswer(const std::function<void(std::function<void(Answer)>)>& call) {
    std::optional<Answer> received;
    call([&received](Answer answer) { received = std::move(answer); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!received && std::chrono::steady_clock::now() < deadline) MainQueue::drainWaiting(0.05);
    EXPECT_TRUE(received.has_value()) << "no answer";
    return received ? std::move(*received) : Answer{};
}

inline std::optional<DocumentSession::SaveOutcome> saveLatestNow(DocumentSession& session, std::uint64_t generation) {
    return awaitSessionAnswer<std::optional<DocumentSession::SaveOutcome>>(
        [&](auto done) { session.saveLatest(generation, std::move(done)); });
}

inline std::optional<DocumentSession::SaveOutcome> saveCommittedNow(DocumentSession& session,
                                                                    std::uint64_t generation) {
    return awaitSessionAnswer<std::optional<DocumentSession::SaveOutcome>>(
        [&](auto done) { session.saveLatestCommitted(generation, std::move(done)); });
}

inline std::optional<DocumentSession::Snapshot> snapshotNow(DocumentSession& session, std::uint64_t generation) {
    return awaitSessionAnswer<std::optional<DocumentSession::Snapshot>>(
        [&](auto done) { session.snapshot(generation, std::move(done)); });
}

// Reads the file as the reader opens a document and configures the session with it.
inline void loadIntoSession(DocumentSession& session, const std::filesystem::path& file, std::uint64_t generation) {
    const auto revision = VerifiedAtomicFileWriter::readRevision(file);
    auto loaded = TextFileReader::readPreservingMetadata(std::string_view(revision.data));
    ASSERT_TRUE(loaded);
    session.configure(URL::fileURL(file), Unicode::toUTF16(loaded->text), loaded->metadata.encoding, 1, generation,
                      loaded->metadata, revision.identity);
}

// The editor's report of replacing `range` (UTF-16 units of the old text) by `text`.
inline ContentEditEvent sessionEdit(std::int64_t location, std::int64_t length, std::u16string text,
                                    std::uint64_t revision, bool provisional = false) {
    ContentEditEvent event;
    event.replacedRange = {location, length};
    event.characterEditedRange = {location, static_cast<std::int64_t>(text.size())};
    event.changeInLength = static_cast<std::int64_t>(text.size()) - length;
    event.replacementText = std::move(text);
    event.revision = revision;
    event.isTransientComposition = provisional;
    return event;
}

// Another program writes the file: in place (truncating it first), or by replacing it whole with a
// file written beside it, so that no half-written state can be seen. Gives whether it succeeded.
inline bool writeFromAnotherProcess(const std::filesystem::path& file, const std::string& bytes,
                                    bool replacingWhole = false) {
    const int code = exitCodeInChild([&] {
        const std::string target = replacingWhole ? file.string() + ".other" : file.string();
        FILE* stream = std::fopen(target.c_str(), "wb");
        if (!stream) return 1;
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
        if (std::fclose(stream) != 0 || !written) return 1;
        return !replacingWhole || std::rename(target.c_str(), file.c_str()) == 0 ? 0 : 1;
    });
    return code == 0;
}

}  // namespace lirvex::test
