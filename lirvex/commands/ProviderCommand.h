#pragma once

#include "lirvex/shared/CommandEnvironment.h"

#include <string>
#include <vector>

namespace lirvex {

// `lirvex provider add | list | remove`: the person's own client manifests, one file per client
// in the provider folder. Writes manifests only; installing is `lirvex install`'s work.
struct ProviderCommand {
    // 0 success, 1 a refusal on content, a failed write or removal, or list warnings, 2 usage.
    static int run(const std::vector<std::string>& arguments, const CommandEnvironment& environment);
    static int add(const std::vector<std::string>& arguments, const CommandEnvironment& environment);
    static int list(const std::vector<std::string>& arguments, const CommandEnvironment& environment);
    static int remove(const std::vector<std::string>& arguments, const CommandEnvironment& environment);
    static std::string usageText();
};

}  // namespace lirvex
