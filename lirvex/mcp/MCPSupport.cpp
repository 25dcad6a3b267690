#include "lirvex/mcp/MCPSupport.h"

#include "LirvexCore/annotations/AnnotationStore.h"
#include "LirvexCore/collab-store/CollabStore.h"
#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/PlatformPaths.h"
#include "LirvexCore/providers/ProviderCatalog.h"
#include "lirvex/shared/CommandOptions.h"

#include <nlohmann/json.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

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

std::unique_ptr<CollabStore> openCollabStore(const CommandEnvironment& environment) {
    return std::make_unique<CollabStore>(collabStoreDirectoryURL(environment), CollabStoreRole::cliAppend,
                                         sessionIsAlive);
}

std::string condensedExcerpt(std::string_view text, std::size_t limit) {
    std::string condensed;
    bool pendingSpace = false;
    for (std::int32_t offset = 0, length = static_cast<std::int32_t>(text.size()); offset < length;) {
        const std::int32_t start = offset;
        UChar32 point = 0;
        U8_NEXT(text.data(), offset, length, point);
        if (point >= 0 && u_isUWhiteSpace(point)) {
            pendingSpace = !condensed.empty();
            continue;
        }
        if (pendingSpace) condensed += ' ';
        pendingSpace = false;
        condensed.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
    const std::u16string units = Unicode::toUTF16(condensed);
    const auto boundaries = Unicode::graphemeBoundaries(units);
    // The boundaries hold every character's start plus the end of the text.
    if (boundaries.size() <= limit + 1) return condensed;
    return Unicode::toUTF8(std::u16string_view(units).substr(0, boundaries[limit])) + "…";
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
    auto store = openCollabStore(environment);
    if (!store->databaseExists()) return sessionID;
    std::optional<std::string> provider;
    if (const auto& session = registeredSession()) provider = session->provider;
    try {
        if (auto mapped = store->sessionID(*sessionID, provider)) return mapped;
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
    return value && value->is_boolean() && value->get<bool>();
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
