/*
 * Test helpers that run a body and return the store or pack error it throws, or a placeholder
 * error when nothing is thrown, plus the expected message text for imported tasks.
 */
#pragma once

#include "LirvexCore/LirvexCore.h"
#include "tests/support/Thrown.h"

#include <gtest/gtest.h>

namespace lirvex::test {

template <class F>
CollabStoreError storeError(F&& body) {
    return thrownOr(std::forward<F>(body), CollabStoreError::writeFailed("<nothing thrown>"));
}

template <class F>
LirvexPackError packError(F&& body) {
    return thrownOr(std::forward<F>(body), LirvexPackError::invalidName("<nothing thrown>"));
}

inline std::string importedArchiveText(const std::string& task) {
    return "任务 " + task + " 是导入的只读归档：以它为父派生新任务继续（declare_task 带 parent_task_id）";
}

}  // namespace lirvex::test
