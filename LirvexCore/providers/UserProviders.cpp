#include "LirvexCore/providers/UserProviders.h"

#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/PlatformPaths.h"
#include "LirvexCore/platform/PrivateFolders.h"
#include "LirvexCore/providers/ManifestDecodingError.h"
#include "LirvexCore/providers/ProviderPath.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace lirvex {
namespace {

std::filesystem::path homeFolder() {
    // Without any home folder the provider folder lands somewhere that holds nothing and cannot
    // be written by an ordinary user, rather than relative to the working directory.
    return PlatformPaths::homeDirectory().value_or(std::filesystem::path("/"));
}

// The manifest file of an identifier that `isValidID` accepted; refuses any other before it can
// become part of a path.
std::filesystem::path manifestFile(std::string_view id, const std::filesystem::path& folder) {
    if (!UserProviders::isValidID(id)) {
        throw std::filesystem::filesystem_error("invalid file name", std::filesystem::path(std::string(id) + ".json"),
                                                std::make_error_code(std::errc::invalid_argument));
    }
    return folder / (std::string(id) + ".json");
}

bool hasJSONExtension(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return extension == ".json";
}

}  // namespace

std::filesystem::path UserProviders::directoryURL() {
    const char* value = std::getenv(std::string(directoryEnvironmentKey).c_str());
    if (value != nullptr && *value != '\0') {
        return std::filesystem::path(ProviderPath::expand(value, homeFolder().string()));
    }
    return homeFolder() / ".lirvex" / "providers";
}

bool UserProviders::isValidID(std::string_view id) {
    auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    return !id.empty() && lowerOrDigit(id.front()) &&
           std::all_of(id.begin(), id.end(), [&](char c) { return lowerOrDigit(c) || c == '-'; });
}

UserProviders::Load UserProviders::load(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return {};
    for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
        if (error) return {};
        const auto& path = entries->path();
        if (path.filename().string().starts_with('.') || !hasJSONExtension(path)) continue;
        files.push_back(path);
    }
    if (error) return {};
    // Byte order of UTF-8 names is their code point order.
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });

    Load result;
    std::set<std::string> seen;
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        AgentProviderManifest manifest;
        try {
            // Opened without blocking and within a budget, so that a named pipe or a link to an
            // endless file with a ".json" name cannot hang the caller.
            manifest = parseAgentProviderManifest(FileIO::read(file, {.budget = FileIO::configurationFileBudget}));
        } catch (const FileError& failure) {
            result.warnings.push_back(name + "：读不出 manifest（" + failure.reason() + "），已跳过");
            continue;
        } catch (const std::exception& failure) {
            result.warnings.push_back(name + "：读不出 manifest（" + failure.what() + "），已跳过");
            continue;
        }
        if (!isValidID(manifest.id) || manifest.displayName.empty()) {
            result.warnings.push_back(name + "：id 必须为小写字母、数字或连字符，displayName 不能为空，已跳过");
            continue;
        }
        if (!seen.insert(manifest.id).second) {
            result.warnings.push_back(name + "：id 「" + manifest.id + "」重复，已跳过");
            continue;
        }
        result.manifests.push_back(std::move(manifest));
    }
    return result;
}

std::filesystem::path UserProviders::write(const AgentProviderManifest& manifest, const std::filesystem::path& folder) {
    auto file = manifestFile(manifest.id, folder);
    // The descriptions say which files install edits; the folder (by default in ~/.lirvex, beside
    // the shim every hook runs) is made so that nobody else can write in it, whatever the umask.
    std::error_code error;
    PrivateFolders::createDirectories(folder, error);
    if (error) throw std::filesystem::filesystem_error("create_directories", folder, error);
    FileIO::replace(file, JSONWriter::pretty(manifest));
    return file;
}

bool UserProviders::remove(std::string_view id, const std::filesystem::path& folder) {
    auto file = manifestFile(id, folder);
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        throw std::filesystem::filesystem_error("remove", file, std::error_code(errno, std::generic_category()));
    }
    return std::filesystem::remove(file);
}

AgentProviderManifest UserProviders::templateManifest(std::string id, std::string displayName,
                                                      std::set<ProviderRegion> regions,
                                                      std::optional<MCPRegistration> mcpRegistration,
                                                      std::vector<std::string> skillRoots,
                                                      std::optional<HookSurface> hookSurface) {
    std::set<PromptSurface> promptSurfaces{PromptSurface::serverInstructions};
    if (!skillRoots.empty()) promptSurfaces.insert(PromptSurface::skill);
    return AgentProviderManifest{
        .id = std::move(id),
        .displayName = std::move(displayName),
        .regions = std::move(regions),
        .forms = {ProviderForm::cli, ProviderForm::desktop},
        .promptSurfaces = std::move(promptSurfaces),
        .skillRoots = std::move(skillRoots),
        .mcpRegistration = std::move(mcpRegistration),
        .hookSurface = std::move(hookSurface),
        .hookDialect = HookDialect::generic,
        .evidence = "用户自定义（#705）：能力只按用户声明，未实测不推断",
    };
}

}  // namespace lirvex
