#include "lirvex/mcp/MCPSupport.h"

#include "LirvexCore/annotations/AnnotationStore.h"
#include "LirvexCore/platform/PlatformPaths.h"

namespace lirvex {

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

}  // namespace lirvex
