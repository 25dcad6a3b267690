#pragma once

#include <exception>

namespace lirvex {

// Raised when work stops because its caller asked it to (a cancellation predicate answered true,
// or the waiting caller cancelled): no partial result comes back. Deliberately not one of the
// subsystems' own error types, so that a caller can tell "asked to stop" from "could not do it".
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

}  // namespace lirvex
