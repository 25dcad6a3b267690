#pragma once

#include <string>
#include <string_view>

namespace lirvex {

// Turns the home-relative paths of manifests into real paths for a given home folder, which need
// not be the user's own (the installer may work in an isolated environment).
struct ProviderPath {
    // "~" gives the home folder; "~/rest" the home folder and rest joined by exactly one "/".
    // Anything else, another user's "~name" included, is returned unchanged.
    static std::string expand(std::string_view path, std::string_view home);
    static bool isHomeRelative(std::string_view path);
};

}  // namespace lirvex
