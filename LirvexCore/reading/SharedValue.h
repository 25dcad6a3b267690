#pragma once

// An immutable value held in reference-counted storage: copying it copies a reference. Revisions
// carry whole document texts, snapshots and block indexes and are copied into states, actions and
// results several times per commit; none of those copies may copy the document.

#include <concepts>
#include <memory>
#include <utility>

namespace lirvex {

template <class T>
class SharedValue {
public:
    SharedValue()
        requires std::default_initializable<T>
        : value_(std::make_shared<const T>()) {}
    SharedValue(T value) : value_(std::make_shared<const T>(std::move(value))) {}  // NOLINT: implicit by design

    const T& get() const { return *value_; }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_.get(); }
    bool sharesStorageWith(const SharedValue& other) const { return value_ == other.value_; }

    friend bool operator==(const SharedValue& a, const SharedValue& b) {
        return a.value_ == b.value_ || *a.value_ == *b.value_;
    }

private:
    std::shared_ptr<const T> value_;
};

}  // namespace lirvex
