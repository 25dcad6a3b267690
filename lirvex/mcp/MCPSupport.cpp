#include "lirvex/mcp/MCPSupport.h"

#include "LirvexCore/annotations/AnnotationStore.h"
#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/platform/PlatformPaths.h"
#include "LirvexCore/providers/ProviderCatalog.h"
#include "lirvex/commands/CommandOptions.h"

#include <nlohmann/json.hpp>

namespace lirvex {
namespace {

std::optional<RegisteredSession>& registeredSessionStorage() {
    static std::optional<RegisteredSession> session;
    return session;
}

}  // namespace

std::filesystem::path annotationDatabaseURL(const CommandEnvironment& environment) {
    if (auto file = environment.nonEmptyVariable("LIRVEX_ANNOTATION_DB")) {
        return environment.absolute(environment.expandingTilde(*file));
    }
    return AnnotationStore::defaultDatabaseURL();
}

std::unique_ptr<AnnotationStore> openAnnotationStoreIfPresent(const CommandEnvironment& environment) {
    auto database = annotationDatabaseURL(environment);
    std::error_code error;
    if (!std::filesystem::exists(database, error)) return nullptr;
    return std::make_unique<AnnotationStore>(database, AnnotationStoreRole::cli);
}

std::filesystem::path defaultSocketURL() {
    auto base = PlatformPaths::applicationSupportDirectory().value_or(PlatformPaths::temporaryDirectory());
    return base / "Lirvex" / "mcp.sock";
}

const std::optional<RegisteredSession>& registeredSession() { return registeredSessionStorage(); }

void setRegisteredSession(std::optional<RegisteredSession> session) { registeredSessionStorage() = std::move(session); }

const std::string& defaultActingProvider() {
    static const std::string provider = ProviderCatalog::claudeCode().id;
    return provider;
}

std::string actingProvider() {
    if (const auto& session = registeredSession()) return session->provider;
    return defaultActingProvider();
}

std::optional<std::string> resolveActingSession(const std::optional<std::string>& sessionID,
                                                const CommandEnvironment& environment) {
    if (!sessionID || sessionID->empty()) {
        if (const auto& session = registeredSession()) return session->sessionID;
        return std::nullopt;
    }
    CollabStore store(collabStoreDirectoryURL(environment), CollabStoreRole::cliAppend, sessionIsAlive);
    if (!store.databaseExists()) return sessionID;
    std::optional<std::string> provider;
    if (const auto& session = registeredSession()) provider = session->provider;
    try {
        if (auto mapped = store.sessionID(*sessionID, provider)) return mapped;
    } catch (const std::exception&) {
        // An id the store cannot map stands for itself.
    }
    return sessionID;
}

const nlohmann::json* argumentValue(std::string_view key, const nlohmann::json* arguments) {
    if (!arguments || !arguments->is_object()) return nullptr;
    auto found = arguments->find(key);
    return found == arguments->end() ? nullptr : &*found;
}

std::vector<std::string> stringItems(const nlohmann::json& items) {
    std::vector<std::string> texts;
    if (!items.is_array()) return texts;
    for (const auto& item : items) {
        if (item.is_string()) texts.push_back(item.get<std::string>());
    }
    return texts;
}

std::string hexDigest(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (auto byte : digest) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

}  // namespace lirvex
