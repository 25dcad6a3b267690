/*
 * Turns item statuses into the short labels shown to the person and into and out of their raw JSON
 * names, using the RawValueTable cases declared with the enum.
 */
#include "LirvexCore/providers/ProviderItemStatus.h"

#include "LirvexCore/providers/internal/RawValueJSON.h"

namespace lirvex {

std::string_view label(ProviderItemStatus status) {
    switch (status) {
        case ProviderItemStatus::ok: return "✓";
        case ProviderItemStatus::stale: return "旧路径";
        case ProviderItemStatus::outdated: return "旧版";
        case ProviderItemStatus::missing: return "缺";
        case ProviderItemStatus::conflict: return "冲突";
        case ProviderItemStatus::unsupported: return "不适用";
        case ProviderItemStatus::unknown: return "未知";
    }
    // Reached only for a value outside the seven enumerators, such as one cast from an integer; it
    // shares the "?" that an unrecognised raw text gets.
    return "?";
}

std::string_view providerItemStatusLabel(std::string_view rawText) {
    auto status = fromRawValue<ProviderItemStatus>(rawText);
    return status ? label(*status) : "?";
}

const std::set<ProviderItemStatus>& blockingProviderItemStatuses() {
    static const std::set<ProviderItemStatus> blocking{ProviderItemStatus::stale, ProviderItemStatus::outdated,
                                                       ProviderItemStatus::missing, ProviderItemStatus::conflict};
    return blocking;
}

// Writes the raw name from the table, so ProviderItemStatus::outdated becomes the JSON string
// "outdated"; from_json reads the same names back through readRawValue.
void to_json(nlohmann::json& out, ProviderItemStatus value) { out = rawValue(value); }

void from_json(const nlohmann::json& in, ProviderItemStatus& value) {
    value = providers_json::readRawValue<ProviderItemStatus>(in);
}

}  // namespace lirvex
