/*
 * Keeps the session this server registered and gives tool handlers small readers for call
 * arguments. The session lives in one function-local optional: setRegisteredSession replaces it
 * and every other function reads it through registeredSession. actingProvider and
 * resolveActingSession fall back to that session when the caller gives nothing. The argument
 * readers all go through argumentValue, so absent arguments, a non-object, a missing key and a
 * value of the wrong kind all come out as absent.
 */
#include "lirvex/mcp/MCPSupport.h"

#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/providers/ProviderCatalog.h"
#include "lirvex/shared/CommandSupport.h"

#include <nlohmann/json.hpp>

namespace lirvex {
namespace {

// A function-local static is built on first use, so its construction never depends on the order in
// which other files' statics are initialized.
std::optional<RegisteredSession>& registeredSessionStorage() {
    static std::optional<RegisteredSession> session;
    return session;
}

}  // namespace

const std::optional<RegisteredSession>& registeredSession() { return registeredSessionStorage(); }

void setRegisteredSession(std::optional<RegisteredSession> session) { registeredSessionStorage() = std::move(session); }

const std::string& defaultActingProvider() {
    // Looked up once on the first call; the returned reference stays valid for the life of the
    // program.
    static const std::string provider = ProviderCatalog::claudeCode().id;
    return provider;
}

std::string actingProvider() {
    // A registered session's provider is used as it stands, even when it is empty.
    if (const auto& session = registeredSession()) return session->provider;
    return defaultActingProvider();
}

std::optional<std::string> resolveActingSession(const std::optional<std::string>& sessionID,
                                                const CommandEnvironment& environment) {
    // An absent id and an empty one are treated alike: both give the registered session's id, or
    // nothing.
    if (!sessionID || sessionID->empty()) {
        if (const auto& session = registeredSession()) return session->sessionID;
        return std::nullopt;
    }
    auto store = openCollabStore(environment);
    // Without a database the given id passes through unmapped, and no lookup runs against a
    // database that is not there.
    if (!store->databaseExists()) return sessionID;
    std::optional<std::string> provider;
    // The provider narrows the lookup only when a session is registered; otherwise it stays
    // nullopt.
    if (const auto& session = registeredSession()) provider = session->provider;
    try {
        // A mapped id wins; when the store finds none, or throws, the given id is returned
        // unchanged.
        if (auto mapped = store->sessionID(*sessionID, provider)) return mapped;
    } catch (const std::exception&) {
        // An id the store cannot map stands for itself.
    }
    return sessionID;
}

const nlohmann::json* argumentValue(std::string_view key, const nlohmann::json* arguments) {
    if (!arguments || !arguments->is_object()) return nullptr;
    auto found = arguments->find(key);
    // Points into `arguments`, so it is valid only while that JSON lives and is not changed.
    return found == arguments->end() ? nullptr : &*found;
}

std::optional<std::string> stringArgument(std::string_view key, const nlohmann::json* arguments) {
    const nlohmann::json* value = argumentValue(key, arguments);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::string> nonEmptyStringArgument(std::string_view key, const nlohmann::json* arguments) {
    auto text = stringArgument(key, arguments);
    if (text && text->empty()) return std::nullopt;
    return text;
}

bool booleanArgument(std::string_view key, const nlohmann::json* arguments) {
    const nlohmann::json* value = argumentValue(key, arguments);
    // A string "true" or the number 1 gives false.
    return value && value->is_boolean() && value->get<bool>();
}

std::vector<std::string> stringItems(const nlohmann::json& items) {
    std::vector<std::string> texts;
    if (!items.is_array()) return texts;
    for (const auto& item : items) {
        // For example ["a", 2, "b"] gives {"a", "b"}.
        if (item.is_string()) texts.push_back(item.get<std::string>());
    }
    return texts;
}

std::string hexDigest(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (auto byte : digest) {
        // Each byte gives two digits, high half first: 0xAB gives "ab", so 32 bytes give the 64
        // characters reserved above.
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

}  // namespace lirvex
