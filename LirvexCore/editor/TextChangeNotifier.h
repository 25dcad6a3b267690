#pragma once

// How the editor fans its text changes out to the parts that follow them. Observers are held
// weakly: one that goes away without unregistering simply stops receiving notifications. The
// notifier takes no lock; the editor uses it on its user-interface thread and observers are called
// synchronously on the caller's thread.

#include "LirvexCore/editor/ContentEditEvent.h"
#include "LirvexCore/foundation/NSRange.h"
#include "LirvexCore/foundation/WeakObjectTable.h"

#include <cstdint>
#include <memory>
#include <string>

namespace lirvex {

class TextChangeObserving {
public:
    virtual ~TextChangeObserving() = default;

    // The system replaced the whole text.
    virtual void textDidLoadProgrammaticText(const std::u16string& /*text*/, std::uint64_t /*revision*/) {}
    virtual void textDidEditContent(const ContentEditEvent& event) = 0;
    // Display attributes changed in the range; the characters did not.
    virtual void textDidChangeAttributes(NSRange range) = 0;
    virtual void textDidChangeParagraphProperties(std::int64_t characterIndex) = 0;
    virtual void textDidCommitComposition(NSRange /*range*/, std::uint64_t /*revision*/) {}
    virtual void textDidCancelComposition() {}
};

class TextChangeNotifier {
public:
    // Adding an observer twice, or removing one that is not registered, has no effect.
    void add(const std::shared_ptr<TextChangeObserving>& observer) { observers_.add(observer); }
    void remove(const std::shared_ptr<TextChangeObserving>& observer) { observers_.remove(observer.get()); }

    // Each notification goes to the observers alive when it starts: one added meanwhile is not
    // called by it, one removed meanwhile is still called.
    void notifyContentEdit(const ContentEditEvent& event) {
        for (const auto& observer : observers_.allObjects()) observer->textDidEditContent(event);
    }
    void notifyProgrammaticLoad(const std::u16string& text, std::uint64_t revision) {
        for (const auto& observer : observers_.allObjects()) observer->textDidLoadProgrammaticText(text, revision);
    }
    void notifyAttributeChange(NSRange range) {
        for (const auto& observer : observers_.allObjects()) observer->textDidChangeAttributes(range);
    }
    void notifyParagraphPropertyChange(std::int64_t characterIndex) {
        for (const auto& observer : observers_.allObjects()) observer->textDidChangeParagraphProperties(characterIndex);
    }
    void notifyCompositionCommit(NSRange range, std::uint64_t revision) {
        for (const auto& observer : observers_.allObjects()) observer->textDidCommitComposition(range, revision);
    }
    void notifyCompositionCancellation() {
        for (const auto& observer : observers_.allObjects()) observer->textDidCancelComposition();
    }

private:
    WeakObjectTable<TextChangeObserving> observers_;
};

}  // namespace lirvex
