#pragma once

#include "LirvexCore/LirvexCore.h"

#include <gtest/gtest.h>

namespace lirvex::test {

// The error a call throws; a test failure and a neutral value when it throws none.
template <class Error, class F>
Error thrownBy(F&& body) {
    try {
        body();
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "nothing thrown";
    if constexpr (std::is_same_v<Error, CollabStoreError>) {
        return CollabStoreError::writeFailed("<nothing thrown>");
    } else {
        return LirvexPackError::invalidName("<nothing thrown>");
    }
}

template <class F>
CollabStoreError storeError(F&& body) {
    return thrownBy<CollabStoreError>(std::forward<F>(body));
}

template <class F>
LirvexPackError packError(F&& body) {
    return thrownBy<LirvexPackError>(std::forward<F>(body));
}

inline std::string importedArchiveText(const std::string& task) {
    return "任务 " + task + " 是导入的只读归档：以它为父派生新任务继续（declare_task 带 parent_task_id）";
}

}  // namespace lirvex::test
