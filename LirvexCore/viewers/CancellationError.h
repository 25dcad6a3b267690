#pragma once

#include <exception>

namespace lirvex {

// Raised when a caller's cancellation predicate answers true: the work stops at once and gives
// no partial result. Deliberately not one of the viewers' own error types, so that a caller can
// tell "asked to stop" from "could not do it".
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

}  // namespace lirvex
