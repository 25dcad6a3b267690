#pragma once

#include <string>
#include <utility>

namespace lirvex {

// Which kind of process opened the annotation store: the reader keeps automatic WAL checkpoints
// and is the only one that checkpoints; a command-line process turns them off.
enum class AnnotationStoreRole { app, cli };

// Why an annotation-store operation failed. `message` is the whole text for `unavailable` and
// `writeFailed` (SQLite's message or a fixed text) and empty for `notFound`.
struct AnnotationStoreError {
    enum class Kind { unavailable, writeFailed, notFound };

    Kind kind = Kind::notFound;
    std::string message;

    static AnnotationStoreError unavailable(std::string message) { return {Kind::unavailable, std::move(message)}; }
    static AnnotationStoreError writeFailed(std::string message) { return {Kind::writeFailed, std::move(message)}; }
    static AnnotationStoreError notFound() { return {Kind::notFound, {}}; }

    std::string userMessage() const { return kind == Kind::notFound ? "找不到这条批注" : message; }

    friend bool operator==(const AnnotationStoreError&, const AnnotationStoreError&) = default;
};

}  // namespace lirvex
