#pragma once

#include "LirvexCore/foundation/URL.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lirvex {

// How a client takes a pushed round: a command line to run, or an HTTP endpoint on this machine.
struct DirectPushSurface {
    struct Command {
        std::vector<std::string> argv;  // the program first
        friend bool operator==(const Command&, const Command&) = default;
    };
    struct LoopbackHTTP {
        std::string url;
        friend bool operator==(const LoopbackHTTP&, const LoopbackHTTP&) = default;
    };

    static constexpr std::string_view sessionPlaceholder = "{session}";
    static constexpr std::string_view vendorSessionPlaceholder = "{vendor_session}";
    static constexpr std::string_view payloadFilePlaceholder = "{payload_file}";

    std::variant<Command, LoopbackHTTP> value;

    static DirectPushSurface command(std::vector<std::string> argv) { return {Command{std::move(argv)}}; }
    static DirectPushSurface loopbackHTTP(std::string url) { return {LoopbackHTTP{std::move(url)}}; }

    // The surface the client ships with; none for every client without one.
    static std::optional<DirectPushSurface> builtin(std::string_view provider);
    // An http or https URL whose host is "localhost", the IPv6 loopback or a canonical 127.x.y.z.
    static bool isLoopback(const URL& url);

    friend bool operator==(const DirectPushSurface&, const DirectPushSurface&) = default;
};

}  // namespace lirvex
