/*
 * Finds the app bundle, opens URLs in it, and installs a symlink to the command it carries.
 * locateApp tries these in order: the LIRVEX_APP_PATH variable, the bundle around the running
 * program, the workspace's registration for the bundle identifier, and then two applications
 * folders. installCommandLineTool builds on locateApp and embeddedCommand. It then tries its link
 * folders in turn, and the first one where a link is made ends the search.
 */
#include "lirvex/shared/AppLauncher.h"

#include "LirvexCore/foundation/URL.h"
#include "LirvexCore/platform/Workspace.h"
#include "lirvex/shared/ProgramLocation.h"

#include <sys/stat.h>
#include <unistd.h>

namespace lirvex {
namespace {


// stat follows symlinks, so a dangling link counts as nothing; any stat failure, permission errors
// included, counts as absent.
bool somethingExists(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

// A relative path is made absolute through the environment before it is standardized.
std::filesystem::path standardized(const CommandEnvironment& environment, const std::filesystem::path& path) {
    return std::filesystem::path(standardizePath(environment.absolute(path).string()));
}

std::optional<std::filesystem::path> enclosingBundle(const CommandEnvironment& environment) {
    // Without a first argument there is no program path to look around.
    if (environment.arguments.empty()) return std::nullopt;
    auto program = resolvedPath(environment.absolute(programPath(environment.arguments.front())));
    // A folder is matched by its bundle identifier, not by its name, so a renamed bundle is still
    // found.
    return enclosingAppFolder(program, [](const std::filesystem::path& folder) {
        return Workspace::bundleIdentifier(folder) == std::string(AppLauncher::bundleIdentifier);
    });
}

}  // namespace

std::filesystem::path AppLauncher::embeddedCommand(const std::filesystem::path& bundle) {
    return bundle / "Contents" / "SharedSupport" / "bin" / "lirvex";
}

std::optional<std::filesystem::path> AppLauncher::locateApp(const CommandEnvironment& environment) {
    // A set variable, even an empty one, is the only source: no other place is tried, whatever the
    // outcome.
    if (auto configured = environment.variable("LIRVEX_APP_PATH")) {
        auto path = standardized(environment, *configured);
        // An empty value is refused outright, whatever its standardized form points at.
        if (!configured->empty() && somethingExists(path)) return path;
        environment.report(CommandEnvironment::programPrefix, "LIRVEX_APP_PATH 指向的路径不存在：" + *configured);
        return std::nullopt;
    }
    if (auto bundle = enclosingBundle(environment)) return bundle;
    if (auto registered = Workspace::urlForApplication(std::string(bundleIdentifier))) return registered;
    // The environment's applications folder is tried before the one in the home directory.
    for (const auto& folder : {environment.applicationsFolder, environment.homeDirectory() / "Applications"}) {
        auto candidate = standardized(environment, folder / "Lirvex.app");
        if (somethingExists(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> AppLauncher::open(const std::vector<std::string>& urls, const std::filesystem::path& bundle) {
    // No URLs gives a failure text, and Workspace is never called.
    if (urls.empty()) return "参数为空";
    Workspace::OpenConfiguration configuration;
    configuration.activates = true;
    for (const auto& text : urls) {
        auto url = URL::parse(text);
        // Only file URLs add launch arguments; other URLs are still opened, and text that fails to
        // parse adds nothing.
        if (url && url->isFileURL()) configuration.arguments.push_back(url->filePath());
    }
    return Workspace::open(urls, bundle, configuration);
}

std::optional<std::string> AppLauncher::searchPathHint(const std::string& folder, const std::string& searchPath) {
    // There is no hint for a folder under "/usr/local" or for one whose text appears anywhere in
    // the PATH string.
    if (folder.starts_with("/usr/local") || searchPath.find(folder) != std::string::npos) return std::nullopt;
    return "提示：" + folder + " 不在 PATH 中，请在 shell 配置里加：export PATH=\"" + folder + ":$PATH\"";
}

int AppLauncher::installCommandLineTool(const CommandEnvironment& environment) {
    auto bundle = locateApp(environment);
    if (!bundle) {
        environment.report(CommandEnvironment::programPrefix, "找不到 Lirvex.app");
        return 1;
    }
    auto target = embeddedCommand(*bundle);
    if (!somethingExists(target)) {
        environment.report(CommandEnvironment::programPrefix, "app 内未找到 lirvex 可执行文件");
        return 1;
    }
    // The system folder is tried first, then ~/.local/bin. A folder that fails at any step is
    // skipped for the next one.
    for (const auto& folder : {environment.systemCommandFolder, environment.homeDirectory() / ".local" / "bin"}) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) continue;
        auto link = folder / "lirvex";
        // A file or a link (dangling or not) is ours to replace; a folder of the person's is
        // never removed, and this place is skipped.
        auto status = std::filesystem::symlink_status(link, error);
        if (std::filesystem::is_directory(status)) continue;
        // exists() on symlink_status is true for a dangling link, so such a link is removed too; a
        // failed removal skips this folder.
        if (std::filesystem::exists(status) && !std::filesystem::remove(link, error)) continue;
        // create_symlink fails when the name is taken, which is why any old entry is removed
        // first.
        std::filesystem::create_symlink(target, link, error);
        if (error) continue;

        environment.print("已安装：" + link.string() + " → " + target.string());
        // An unset PATH counts as empty, so the hint is shown in that case.
        if (auto hint = searchPathHint(folder.string(), environment.variable("PATH").value_or(""))) {
            environment.print(*hint);
        }
        return 0;
    }
    // This is reached only when every folder failed.
    environment.report(CommandEnvironment::programPrefix, "无写权限，试试 sudo lirvex --install");
    return 1;
}

}  // namespace lirvex
