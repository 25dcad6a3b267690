/*
 * Implements `lirvex provider`. `add` checks an id and strict flag/value pairs, builds a template
 * manifest through `UserProviders` and writes it into the user provider folder. `list` loads that
 * folder and prints the manifests as text or JSON, and `remove` deletes one manifest. Exit status
 * 2 marks usage errors; 1 marks content refusals, failed writes or removals, and load warnings; 0
 * is success. Exceptions thrown by `UserProviders` writes and removals are caught and reported
 * through `description` instead of escaping.
 */
#include "lirvex/commands/ProviderCommand.h"

#include "lirvex/commands/ProviderDisplayName.h"
#include "lirvex/shared/CommandOptions.h"

#include "LirvexCore/foundation/JSONWriter.h"
#include "LirvexCore/providers/ProviderCatalog.h"
#include "LirvexCore/providers/UserProviders.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <system_error>

namespace lirvex {
namespace {


// What the file system said, without the library's own wording around it.
std::string description(const std::exception& error) {
    // For a `std::system_error` only its error code's message is shown; any other exception falls
    // back to `what()`.
    if (auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
    return error.what();
}

// Used by `list` to flag a user manifest whose id equals a built-in one.
bool isBuiltinID(const std::string& id) {
    const auto& builtin = ProviderCatalog::builtin();
    return std::any_of(builtin.begin(), builtin.end(), [&](const auto& manifest) { return manifest.id == id; });
}

}  // namespace

// The usage text names the real provider folder, computed each time it is built.
std::string ProviderCommand::usageText() {
    return "用法：\n"
           "  lirvex provider add <id> --name <显示名> [--mcp-json <配置文件> --key <a.b.c>]\n"
           "                           [--skill-root <目录>] [--hook-json <配置文件>] [--region global|cn|both]\n"
           "  lirvex provider list [--json]\n"
           "  lirvex provider remove <id>\n"
           "\n"
           "写进 " + UserProviders::directoryURL().string() + "/<id>.json；缺省能力等同 MCP 兜底档\n"
           "（只有 MCP、没有 hook 与唤醒），能力只按你声明的填，未实测不推断。\n";
}

int ProviderCommand::run(const std::vector<std::string>& arguments, const CommandEnvironment& environment) {
    // No subcommand at all is a usage error with status 2, as is an unknown one below.
    if (arguments.empty()) {
        environment.error->write(usageText());
        return 2;
    }
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (arguments[0] == "add") return add(rest, environment);
    if (arguments[0] == "list") return list(rest, environment);
    if (arguments[0] == "remove") return remove(rest, environment);
    environment.report(CommandEnvironment::programPrefix, "未知子命令：" + arguments[0]);
    environment.error->write(usageText());
    return 2;
}

int ProviderCommand::add(const std::vector<std::string>& arguments, const CommandEnvironment& environment) {
    // The id must come first and must not look like an option, so `add --name X` reports a missing
    // id instead of taking "--name" as the id.
    if (arguments.empty() || arguments[0].starts_with("-")) {
        environment.report(CommandEnvironment::programPrefix, "需要 provider id");
        return 2;
    }
    const auto& id = arguments[0];
    if (!UserProviders::isValidID(id)) {
        environment.report(CommandEnvironment::programPrefix, "id 只能用小写字母、数字与连字符：" + id);
        return 2;
    }
    std::map<std::string, std::string> options;
    // Arguments after the id are read strictly in pairs: each flag must start with "--" and be
    // followed by a value, even a value that itself starts with "--". A repeated flag keeps its
    // last value, and unknown flag names are accepted and ignored. Example: `foo --name Bar
    // --region cn` gives {name: Bar, region: cn}.
    for (std::size_t i = 1; i < arguments.size(); i += 2) {
        if (!arguments[i].starts_with("--")) {
            environment.report(CommandEnvironment::programPrefix, "认不出的参数：" + arguments[i]);
            return 2;
        }
        if (i + 1 >= arguments.size()) {
            environment.report(CommandEnvironment::programPrefix, arguments[i] + " 缺少取值");
            return 2;
        }
        // The map key drops the leading "--", so `--mcp-json` is stored as "mcp-json".
        options[arguments[i].substr(2)] = arguments[i + 1];
    }
    auto option = [&](const char* name) -> std::optional<std::string> {
        auto found = options.find(name);
        return found == options.end() ? std::nullopt : std::optional(found->second);
    };

    auto name = option("name");
    if (!name || name->empty()) {
        environment.report(CommandEnvironment::programPrefix, "需要 --name <显示名>");
        return 2;
    }
    // The region defaults to both and must match one of the three words exactly, case included.
    auto region = option("region").value_or("both");
    std::set<ProviderRegion> regions;
    if (region == "both") {
        regions = {ProviderRegion::global, ProviderRegion::cn};
    } else if (region == "global") {
        regions = {ProviderRegion::global};
    } else if (region == "cn") {
        regions = {ProviderRegion::cn};
    } else {
        environment.report(CommandEnvironment::programPrefix, "--region 只能是 global / cn / both，收到：" + region);
        return 2;
    }
    // The blocked-word check runs whenever cn is among the regions, the default included; a hit is
    // a content refusal (1), not a usage error.
    if (regions.contains(ProviderRegion::cn)) {
        if (auto word = displayNameBlockedWord(*name, ProviderRegion::cn)) {
            environment.report(CommandEnvironment::programPrefix, "显示名「" + *name + "」含 cn 构建的禁用词「" + *word + "」；换个名字，或用 --region global");
            return 1;
        }
    }
    std::optional<MCPRegistration> registration;
    if (auto file = option("mcp-json")) {
        auto key = option("key");
        // `--mcp-json` requires `--key`; a `--key` given without `--mcp-json` is ignored.
        if (!key || key->empty()) {
            environment.report(CommandEnvironment::programPrefix, "--mcp-json 要配 --key <到 mcpServers 那一层的键路径>");
            return 2;
        }
        // The key path is split at dots into its non-empty pieces, so "a..b" names two levels, not
        // three.
        registration = MCPRegistration::JSONFile{*file, nonEmptyPieces(*key, '.')};
    }
    std::optional<HookSurface> hookSurface;
    // Each of these options is a single flag, and a repeated flag overwrites the earlier one, so
    // at most one hook file and one skill root can be declared.
    if (auto file = option("hook-json")) hookSurface = HookSurface{HookSurface::Kind::jsonHooksFile, *file};
    std::vector<std::string> skillRoots;
    if (auto root = option("skill-root")) skillRoots.push_back(*root);

    auto manifest = UserProviders::templateManifest(id, *name, regions, registration, skillRoots, hookSurface);
    // Only the write can throw here; a failure is reported with status 1 and nothing is printed to
    // standard output.
    try {
        auto written = UserProviders::write(manifest, UserProviders::directoryURL());
        environment.print("✓ 已写入 " + written.string());
        environment.print("  下次 lirvex install / Lirvex 启动即生效；能力只按你声明的填，未实测不推断。");
        return 0;
    } catch (const std::exception& error) {
        environment.report(CommandEnvironment::programPrefix, "写入失败：" + description(error));
        return 1;
    }
}

int ProviderCommand::list(const std::vector<std::string>& arguments, const CommandEnvironment& environment) {
    auto folder = UserProviders::directoryURL();
    auto load = UserProviders::load(folder);
    // `--json` is recognised anywhere in the arguments; every other argument is ignored.
    bool json = std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
    if (json) {
        auto providers = nlohmann::json::array();
        for (const auto& manifest : load.manifests) {
            // The JSON lists only id and display name per manifest, beside the folder and the load
            // warnings.
            providers.push_back({{"id", manifest.id}, {"display_name", manifest.displayName}});
        }
        nlohmann::json document = {{"directory", folder.string()}, {"providers", providers}, {"warnings", load.warnings}};
        environment.print(JSONWriter::write(document));
    } else if (load.manifests.empty()) {
        environment.print("没有用户自定义 provider（目录：" + folder.string() + "）");
    } else {
        environment.print("用户自定义 provider（" + folder.string() + "）：");
        for (const auto& manifest : load.manifests) {
            environment.print("  " + manifest.id + "  " + manifest.displayName + (isBuiltinID(manifest.id) ? "（覆盖内置）" : ""));
        }
    }
    // In text mode warnings go to standard error; in JSON mode they are already inside the
    // document. Either way, any warning makes the status 1 even when manifests loaded.
    if (!json) {
        for (const auto& warning : load.warnings) environment.error->write("  \u26A0\uFE0E " + warning + "\n");
    }
    return load.warnings.empty() ? 0 : 1;
}

int ProviderCommand::remove(const std::vector<std::string>& arguments, const CommandEnvironment& environment) {
    // Only the first argument is used; the id is not validated here before it reaches
    // `UserProviders::remove`.
    if (arguments.empty()) {
        environment.report(CommandEnvironment::programPrefix, "需要 provider id");
        return 2;
    }
    const auto& id = arguments[0];
    try {
        // A false result means no user manifest had that id (a built-in id included); that is
        // reported but still exits 0.
        if (UserProviders::remove(id, UserProviders::directoryURL())) {
            environment.print("✓ 已移除 " + id);
        } else {
            environment.print("没有这份用户 manifest：" + id + "（内置的家不能移除，只能在设置里拆除接入）");
        }
        return 0;
    } catch (const std::exception& error) {
        environment.report(CommandEnvironment::programPrefix, "移除失败：" + description(error));
        return 1;
    }
}

}  // namespace lirvex
