#pragma once

// The two rich-content libraries the reading page loads on first need, shipped as resources in
// one folder and served on the asset scheme under the host "rich"; only the closed set of files
// below may be served from that folder.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace lirvex {

struct RichContentAssets {
    static constexpr std::string_view directoryName = "RichContent";
    static constexpr std::string_view host = "rich";
    static constexpr std::string_view mermaidVersion = "11.16.1";
    static constexpr std::string_view katexVersion = "0.18.4";
    static constexpr std::string_view mermaidScript = "mermaid/mermaid.min.js";
    static constexpr std::string_view katexScript = "katex/katex.min.js";
    static constexpr std::string_view katexStyle = "katex/katex.min.css";

    // Relative to the folder; built once.
    static const std::set<std::string, std::less<>>& allowedPaths();

    // "lirvex-asset://rich/" and the path, unchanged: neither checked nor escaped.
    static std::string url(std::string_view path);
    // The bundle's resources folder with "RichContent" appended; none without a resources folder.
    static std::optional<std::filesystem::path> directory(const std::optional<std::filesystem::path>& resources);
};

}  // namespace lirvex
