#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirvex {

// A minimal HTTP/1.1 client that talks only to this machine: the host must be "localhost", an
// IPv4 address 127.x.y.z or the IPv6 loopback, and no name is looked up elsewhere. It sends one
// POST and reads the status line; a redirect is reported as its status, never followed.
struct LoopbackHTTP {
    struct Options {
        double connectTimeout = 3;    // seconds to connect
        double responseTimeout = 10;  // seconds from the end of the request to the status line
        std::string contentType = "application/json";
    };

    // The response's status; none when the URL is not a plain-HTTP loopback URL, or no response
    // came in time.
    static std::optional<int> post(std::string_view url, const std::vector<std::uint8_t>& body, const Options& options);
    // Posts on a thread of its own and calls `completion` there.
    static void postAsync(std::string url, std::vector<std::uint8_t> body, Options options,
                          std::function<void(std::optional<int>)> completion);
};

}  // namespace lirvex
