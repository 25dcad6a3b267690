/*
 * Gives the one built-in push surface and decides whether a push URL targets this machine.
 * `isLoopback` accepts http or https with host localhost or ::1, or four dotted decimal parts that
 * begin with 127.
 */
#include "LirvexCore/collaboration/DirectPushSurface.h"

#include "LirvexCore/foundation/Unicode.h"

namespace lirvex {

std::optional<DirectPushSurface> DirectPushSurface::builtin(std::string_view provider) {
    // Only the exact identifier "codex" has a built-in command.
    if (provider != "codex") return std::nullopt;
    return command({"codex", "queue", "--thread", std::string(vendorSessionPlaceholder), "--message-file",
                    std::string(payloadFilePlaceholder)});
}

bool DirectPushSurface::isLoopback(const URL& url) {
    std::string scheme = Unicode::lowercased(url.scheme);
    if (scheme != "http" && scheme != "https") return false;
    if (!url.host) return false;
    std::string host = Unicode::lowercased(*url.host);
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    std::vector<std::string_view> parts;
    std::string_view rest = host;
    // Empty parts are kept, so a trailing or doubled dot fails the part checks.
    for (;;) {
        std::size_t dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (parts.size() != 4 || parts[0] != "127") return false;
    for (std::string_view part : parts) {
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            // At most three digits keeps `value` no higher than 999, so the sum cannot overflow;
            // "256" fails the range test below.
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
    }
    return true;
}

}  // namespace lirvex
