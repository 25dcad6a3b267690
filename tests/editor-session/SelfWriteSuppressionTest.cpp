#include "tests/editor-session/SessionTestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace lirvex {
namespace {

using test::loadIntoSession;
using test::saveLatestNow;
using test::sessionEdit;
using test::TempDir;

TEST(SelfWriteSuppressionTest, OneExpectationConsumedOnce) {
    SelfWriteSuppression suppression;
    EXPECT_FALSE(suppression.consumeIfMatching("A"));

    // A different change drops the expectation: the noted text no longer matches afterwards.
    suppression.note("A");
    EXPECT_FALSE(suppression.consumeIfMatching("B"));
    EXPECT_FALSE(suppression.consumeIfMatching("A"));

    // Withdrawing another text keeps it; the matching change is recognised once.
    suppression.note("A");
    suppression.cancelIfMatching("B");
    EXPECT_TRUE(suppression.consumeIfMatching("A"));
    EXPECT_FALSE(suppression.consumeIfMatching("A"));

    suppression.note("A");
    suppression.cancelIfMatching("A");
    EXPECT_FALSE(suppression.consumeIfMatching("A"));

    // A later note replaces an earlier one; a digest and its text are the same expectation.
    suppression.note("A");
    suppression.note(ContentDigest("C"));
    EXPECT_TRUE(suppression.consumeIfMatching(std::string_view("C")));
    suppression.note("D");
    EXPECT_TRUE(suppression.consumeIfMatching(ContentDigest("D")));
}

// The part of the reader that handles file changes, reduced to what suppression decides: each
// change of the document is read; our own write is recognised, content already shown is ignored,
// anything else is reloaded.
class DocumentChangeHandler {
public:
    DocumentChangeHandler(std::filesystem::path document, std::shared_ptr<SelfWriteSuppression> suppression,
                          std::string shown)
        : document_(std::move(document)), suppression_(std::move(suppression)), shown_(std::move(shown)) {}

    void handle(const std::vector<std::string>& paths) {
        if (std::find(paths.begin(), paths.end(), document_.string()) == paths.end()) return;
        auto loaded = TextFileReader::readPreservingMetadata(document_);
        if (!loaded) return;
        std::lock_guard lock(mutex_);
        if (suppression_->consumeIfMatching(loaded->text)) {
            ++suppressed_;
            shown_ = loaded->text;
        } else if (loaded->text != shown_) {
            reloads_.push_back(loaded->text);
            shown_ = loaded->text;
        }
        changed_.notify_all();
    }

    // Waits until the document shows the text (the limit only keeps a broken build from hanging).
    bool waitUntilShowing(const std::string& text) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return shown_ == text; });
    }
    int suppressed() {
        std::lock_guard lock(mutex_);
        return suppressed_;
    }
    std::vector<std::string> reloads() {
        std::lock_guard lock(mutex_);
        return reloads_;
    }

private:
    std::filesystem::path document_;
    std::shared_ptr<SelfWriteSuppression> suppression_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string shown_;
    int suppressed_ = 0;
    std::vector<std::string> reloads_;
};

TEST(SelfWriteSuppressionTest, OurSaveIsNotReloadedButAForeignWriteRightAfterIs) {
    TempDir dir;
    const auto file = dir.write("watched.md", "first\r\n");
    auto suppression = std::make_shared<SelfWriteSuppression>();
    DocumentSession session(suppression);
    loadIntoSession(session, file, 1);
    DocumentChangeHandler handler(file, suppression, "first\r\n");
    FileWatcher watcher({dir.path().string()}, [&](std::vector<std::string> paths) { handler.handle(paths); });
    ASSERT_TRUE(watcher.isRunning());

    // Typed line feeds are written as the file's CR LF: the note is for the text as written.
    session.apply(sessionEdit(7, 0, u"second\n", 2), 1);
    const auto outcome = saveLatestNow(session, 1);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(std::holds_alternative<DocumentSession::SaveOutcome::Saved>(outcome->value)) << outcome->message();
    ASSERT_TRUE(handler.waitUntilShowing("first\r\nsecond\r\n"));
    EXPECT_EQ(handler.suppressed(), 1);
    EXPECT_TRUE(handler.reloads().empty());

    // Replaced whole, so that the handler never reads a half-written file.
    ASSERT_TRUE(test::writeFromAnotherProcess(file, "first\r\nsecond\r\nagent\r\n", true));
    ASSERT_TRUE(handler.waitUntilShowing("first\r\nsecond\r\nagent\r\n"));
    watcher.stop();
    EXPECT_EQ(handler.suppressed(), 1);
    EXPECT_EQ(handler.reloads(), std::vector<std::string>{"first\r\nsecond\r\nagent\r\n"});
}

}  // namespace
}  // namespace lirvex
