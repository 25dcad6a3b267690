// Writing a session's text back to its file: only while the file still holds what the session
// last read or wrote, in the file's own encoding and newline style, through the verified atomic
// replace, with the self-write suppression told beforehand.

#include "LirvexCore/editor/DocumentSession.h"

#include "LirvexCore/foundation/SelfWriteSuppression.h"
#include "LirvexCore/foundation/TextFileWriter.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/foundation/VerifiedAtomicFileWriter.h"

#include <exception>
#include <string>

namespace lirvex {

namespace {

using Outcome = DocumentSession::SaveOutcome;
namespace Writer = VerifiedAtomicFileWriter;

// A lone surrogate has no UTF-8 form; converting it would silently write U+FFFD instead.
bool isWellFormed(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

Outcome unreadableOnDisk(const std::exception& error) {
    if (const auto* writeError = dynamic_cast<const Writer::WriteError*>(&error)) {
        if (auto classified = Writer::classifiedFailureMessage(*writeError)) {
            return {Outcome::IoFailure{*classified + "。读不到磁盘上的现状，本次改动已拒绝覆盖"}};
        }
    }
    return {Outcome::IoFailure{std::string("无法读取磁盘文件，已拒绝覆盖：") + error.what()}};
}

}  // namespace

DocumentSession::SaveOutcome DocumentSession::saveOnQueue(const Snapshot& snapshot,
                                                          const std::vector<std::int64_t>& insertedNewlines) {
    if (!isDirty_ && !needsDurabilityRetry_) return {Outcome::Unchanged{snapshot}};
    const ContentDigest digest(Unicode::toUTF8(snapshot.text));
    if (digest == savedSessionDigest_ && !needsDurabilityRetry_) {
        isDirty_ = false;
        return {Outcome::Unchanged{snapshot}};
    }
    if (!url_ || !url_->isFileURL()) return {Outcome::IoFailure{"编辑会话没有对应文件"}};
    const URL url = *url_;
    const std::string path = url.filePath();

    // Opened without following a link in the file's place; only the identity is kept, so memory
    // stays small however large the file.
    FileRevisionIdentity current;
    try {
        current = Writer::readRevisionIdentity(path);
    } catch (const std::exception& error) {
        return unreadableOnDisk(error);
    }
    if (!savedFileRevision_) return {Outcome::Conflict{"这份文档没有可写回的原始文件身份，改动未写入磁盘"}};
    // Only the bytes count: a file touched, re-owned or moved back with the same content passes.
    if (!current.hasSameContent(*savedFileRevision_)) {
        return {Outcome::Conflict{"文件已被外部修改，本次改动未写入——请先处理外部版本"}};
    }

    std::string prepared;
    std::string bytes;
    const std::u16string restored =
        restoringInsertedNewlines(snapshot.text, insertedNewlines, snapshot.metadata.dominantNewline);
    try {
        if (!isWellFormed(restored)) throw TextFileWriter::EncodingError(TextFileWriter::EncodingError::Case::unrepresentable);
        prepared = Unicode::toUTF8(restored);
        bytes = TextFileWriter::encode(prepared, snapshot.metadata);
    } catch (const TextFileWriter::EncodingError&) {
        return {Outcome::EncodingFailure{"当前编码无法保存新输入的字符，改动未写入磁盘"}};
    }

    // Told before the write, so the file change it causes is already expected when it is seen.
    if (selfWriteSuppression_) selfWriteSuppression_->note(prepared);
    Writer::ReplacementResult result;
    try {
        result = Writer::replace(bytes, path, current);
    } catch (const std::exception& error) {
        if (selfWriteSuppression_) selfWriteSuppression_->cancelIfMatching(prepared);
        const auto* writeError = dynamic_cast<const Writer::WriteError*>(&error);
        if (writeError && writeError->kind() == Writer::WriteError::Kind::targetChanged) {
            return {Outcome::Conflict{"文件在最终写入核验前发生变化，本次改动未覆盖外部版本"}};
        }
        // A write error's own text is its classified message when it has one.
        return {Outcome::IoFailure{error.what()}};
    }

    savedFileRevision_ = result.identity;
    savedSessionDigest_ = digest;
    if (std::holds_alternative<Writer::ReplacementResult::DirectorySyncFailed>(result.durability)) {
        // The bytes are in place but may not survive a crash: stay unsaved and write again next time.
        needsDurabilityRetry_ = true;
        return {Outcome::IoFailure{"内容已写入，但磁盘目录同步失败；将保留未保存状态并重试"}};
    }
    needsDurabilityRetry_ = false;
    isDirty_ = false;
    if (auto persisted = onDidPersist()) persisted(url, bytes);
    Snapshot saved = snapshot;
    saved.fileRevision = result.identity;
    return {Outcome::Saved{std::move(saved)}};
}

}  // namespace lirvex
