/*
 * Expands manifest paths that begin with "~" against a home folder that the caller passes in.
 */
#include "LirvexCore/providers/ProviderPath.h"

namespace lirvex {

bool ProviderPath::isHomeRelative(std::string_view path) { return path == "~" || path.starts_with("~/"); }

std::string ProviderPath::expand(std::string_view path, std::string_view home) {
    if (!isHomeRelative(path)) return std::string(path);
    // Extra slashes on both sides collapse: "~//.codex" with home "/h/" gives "/h/.codex", while
    // "~" or "~/" alone returns the home text as given.
    std::string_view rest = path.substr(1);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.empty()) return std::string(home);
    while (home.ends_with('/')) home.remove_suffix(1);
    std::string result(home);
    result += '/';
    result += rest;
    return result;
}

}  // namespace lirvex
