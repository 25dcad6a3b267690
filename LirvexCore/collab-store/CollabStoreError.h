#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace lirvex {

// The one error of every collaboration-store operation. Each case carries the whole text shown
// to the person: a message of the store's own, or the database's message for `unavailable` and
// `writeFailed`. Equality compares the case and its payload.
class CollabStoreError : public std::exception {
public:
    enum class Kind { unavailable, writeFailed, schemaMismatch, roleViolation, importedTaskReadOnly };

    static CollabStoreError unavailable(std::string message) { return {Kind::unavailable, std::move(message)}; }
    static CollabStoreError writeFailed(std::string message) { return {Kind::writeFailed, std::move(message)}; }
    static CollabStoreError schemaMismatch(std::int32_t stored, std::int32_t supported, std::string hint) {
        CollabStoreError error(Kind::schemaMismatch, std::move(hint));
        error.stored_ = stored;
        error.supported_ = supported;
        return error;
    }
    static CollabStoreError roleViolation(std::string message) { return {Kind::roleViolation, std::move(message)}; }
    static CollabStoreError importedTaskReadOnly(std::string message) {
        return {Kind::importedTaskReadOnly, std::move(message)};
    }

    Kind kind() const { return kind_; }
    // The case's text; for `schemaMismatch` the hint.
    const std::string& message() const { return message_; }
    const std::string& userMessage() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }
    // Only meaningful for `schemaMismatch`.
    std::int32_t stored() const { return stored_; }
    std::int32_t supported() const { return supported_; }

    friend bool operator==(const CollabStoreError& a, const CollabStoreError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_ && a.stored_ == b.stored_ && a.supported_ == b.supported_;
    }

private:
    CollabStoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
    std::int32_t stored_ = 0;
    std::int32_t supported_ = 0;
};

}  // namespace lirvex
