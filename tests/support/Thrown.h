#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace lirvex::test {

// The `Error` that `body` throws, or none when it returns normally; an exception of another type
// goes on to fail the test.
template <class Error, class Body>
std::optional<Error> thrownBy(Body&& body) {
    try {
        std::forward<Body>(body)();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

// For tests that go on to read the error: when `body` throws nothing the test fails and `standIn`
// is given back instead, so that what follows still runs.
template <class Error, class Body>
Error thrownOr(Body&& body, Error standIn) {
    if (auto error = thrownBy<Error>(std::forward<Body>(body))) return std::move(*error);
    ADD_FAILURE() << "nothing thrown";
    return standIn;
}

}  // namespace lirvex::test
