#pragma once

#include "LirvexCore/platform/ProcessTable.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace lirvex {

// Reads of the kernel's process table that tell which agent client started this program and
// whether a recorded client process still lives.
struct ProcessLiveness {
    using Info = ProcessTable::Process;

    static constexpr int callerDepth = 8;

    static std::optional<Info> info(std::int32_t pid);

    // Walks up from `start` (examined first) for at most `maxDepth` processes: the first whose
    // name begins with `prefix`, ignoring case, else the first that is not a shell; nothing when
    // only shells were seen. Names are the kernel's, so a prefix longer than the stored name
    // cannot match. `maxDepth` must not be negative.
    static std::optional<Info> clientAncestor(std::int32_t start, std::string_view prefix, int maxDepth);
};

}  // namespace lirvex
