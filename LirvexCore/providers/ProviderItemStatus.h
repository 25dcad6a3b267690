#pragma once

#include "LirvexCore/foundation/RawValue.h"

#include <nlohmann/json_fwd.hpp>

#include <set>
#include <string_view>

namespace lirvex {

// The state of one installed item of a client (its MCP entry, its hook entries, its Skill file),
// assigned by the verifier and shown to the person by its label.
enum class ProviderItemStatus { ok, stale, outdated, missing, conflict, unsupported, unknown };

template <>
struct RawValueTable<ProviderItemStatus> {
    static constexpr std::array cases{
        std::pair{ProviderItemStatus::ok, std::string_view("ok")},
        std::pair{ProviderItemStatus::stale, std::string_view("stale")},
        std::pair{ProviderItemStatus::outdated, std::string_view("outdated")},
        std::pair{ProviderItemStatus::missing, std::string_view("missing")},
        std::pair{ProviderItemStatus::conflict, std::string_view("conflict")},
        std::pair{ProviderItemStatus::unsupported, std::string_view("unsupported")},
        std::pair{ProviderItemStatus::unknown, std::string_view("unknown")},
    };
};

std::string_view label(ProviderItemStatus status);
// The label of the status named by a raw text, or "?" when the text names none.
std::string_view providerItemStatusLabel(std::string_view rawText);
// The states that keep a client from being ready: stale, outdated, missing and conflict.
const std::set<ProviderItemStatus>& blockingProviderItemStatuses();

void to_json(nlohmann::json& out, ProviderItemStatus value);
void from_json(const nlohmann::json& in, ProviderItemStatus& value);

}  // namespace lirvex
