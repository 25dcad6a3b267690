#pragma once

// The viewers' errors whose cases carry nothing but a fixed user-facing message: one kind per
// case, equal when the kinds are. Each error type derives its own class, so callers catch them
// apart.

#include <stdexcept>
#include <string>

namespace lirvex {

template <class KindType>
class ViewerCaseError : public std::runtime_error {
public:
    using Kind = KindType;

    Kind kind() const { return kind_; }
    std::string errorDescription() const { return what(); }
    std::string userMessage() const { return what(); }
    friend bool operator==(const ViewerCaseError& a, const ViewerCaseError& b) { return a.kind_ == b.kind_; }

protected:
    ViewerCaseError(Kind kind, const char* message) : std::runtime_error(message), kind_(kind) {}

private:
    Kind kind_;
};

}  // namespace lirvex
