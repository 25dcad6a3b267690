/*
 * Builds the identity of the reader bundle around the running program from its
 * Contents/Info.plist: version strings, the resolved bundle path and the plist's modification
 * time. current() takes the program path from /proc/self/cmdline and hands it to ofProgram, which
 * first tries the bundle whose Contents/MacOS holds the program and otherwise walks up to the
 * nearest ".app" folder; both routes end in fromBundle. jsonObject and fromJSONObject carry a
 * stamp to another process, where the two are compared with ==.
 */
#include "lirvex/shared/BuildStamp.h"

#include "LirvexCore/foundation/URL.h"
#include "LirvexCore/platform/Plist.h"
#include "lirvex/shared/ProgramLocation.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

namespace lirvex {
namespace {

// A missing key, or an entry without a value, gives "0", so two such bundles still compare equal
// on that field.
std::string stringEntry(const Plist::Dictionary& info, const std::string& key) {
    auto entry = info.find(key);
    if (entry == info.end() || !entry->second) return "0";
    return *entry->second;
}

// A file that cannot be stat'ed gives 0, the same value the stamp uses for an unknown time.
std::int64_t modificationSeconds(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return 0;
    // Example: -1.5 s is stored as tv_sec -2 and tv_nsec 500000000, so the result is -1.
    std::int64_t seconds = status.st_mtim.tv_sec;
    // Truncation toward zero: a time before 1970 with a fraction rounds up to the next second.
    if (seconds < 0 && status.st_mtim.tv_nsec > 0) seconds += 1;
    return seconds;
}

// Only the bytes up to the first NUL are kept, which is the first argument; an unreadable file
// gives an empty string.
std::string firstProcessArgument() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    return first;
}

// Example: /A/X.app/Contents/MacOS/x gives /A/X.app; any other layout gives nothing and the caller
// falls back to the upward walk.
std::optional<BuildStamp> ofMainBundle(const std::filesystem::path& executable) {
    // A bundle's main program lives in "<bundle>.app/Contents/MacOS".
    auto macOS = executable.parent_path();
    auto contents = macOS.parent_path();
    auto bundle = contents.parent_path();
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents" ||
        URL::fileURL(bundle).pathExtension() != "app") {
        return std::nullopt;
    }
    return BuildStamp::fromBundle(bundle);
}

}  // namespace

std::optional<BuildStamp> BuildStamp::fromBundle(const std::filesystem::path& bundle) {
    auto plistFile = bundle / "Contents" / "Info.plist";
    auto info = Plist::readDictionary(plistFile);
    if (!info) return std::nullopt;
    BuildStamp stamp;
    stamp.plistModified = modificationSeconds(plistFile);
    stamp.version = stringEntry(*info, "CFBundleShortVersionString");
    stamp.build = stringEntry(*info, "CFBundleVersion");
    stamp.bundlePath = resolvedPath(bundle).string();
    return stamp;
}

std::optional<BuildStamp> BuildStamp::fromExecutablePath(const std::filesystem::path& executable) {
    // The walk stops at the first ".app" folder, whatever it holds.
    auto bundle = enclosingAppFolder(resolvedPath(executable), [](const std::filesystem::path&) { return true; });
    if (!bundle) return std::nullopt;
    return fromBundle(*bundle);
}

std::optional<BuildStamp> BuildStamp::ofProgram(std::string_view firstArgument) {
    auto program = programPath(firstArgument);
    // The resolved path is checked, so a symbolic link that points into a bundle's MacOS folder
    // still finds that bundle.
    if (auto stamp = ofMainBundle(resolvedPath(program))) return stamp;
    return fromExecutablePath(program);
}

const std::optional<BuildStamp>& BuildStamp::current() {
    // Initialized once on first call, even if several threads arrive together; a failed lookup is
    // kept as nothing and never retried.
    static const std::optional<BuildStamp> stamp = ofProgram(firstProcessArgument());
    return stamp;
}

nlohmann::json BuildStamp::jsonObject() const {
    return nlohmann::json{
        {"version", version}, {"build", build}, {"bundle_path", bundlePath}, {"plist_modified", plistModified}};
}

std::optional<BuildStamp> BuildStamp::fromJSONObject(const nlohmann::json& object) {
    if (!object.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> const std::string* {
        auto entry = object.find(key);
        if (entry == object.end() || !entry->is_string()) return nullptr;
        return entry->get_ptr<const std::string*>();
    };
    const std::string* version = text("version");
    const std::string* build = text("build");
    const std::string* bundlePath = text("bundle_path");
    // The three strings are required; plist_modified is optional and stays 0 when it is missing or
    // not a number.
    if (!version || !build || !bundlePath) return std::nullopt;

    BuildStamp stamp{*version, *build, *bundlePath, 0};
    auto modified = object.find("plist_modified");
    if (modified != object.end()) {
        if (modified->is_number_integer()) {
            // Unsigned values above the signed range are clamped, so 18446744073709551615 becomes
            // 9223372036854775807.
            stamp.plistModified = modified->is_number_unsigned()
                                      ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                            modified->get<std::uint64_t>(),
                                            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
                                      : modified->get<std::int64_t>();
        } else if (modified->is_number_float()) {
            // Fractions are dropped toward zero (12.9 gives 12, -3.7 gives -3); NaN, infinities
            // and values beyond about ±9.2e18 leave 0, so the cast cannot overflow.
            double seconds = std::trunc(modified->get<double>());
            if (std::isfinite(seconds) && seconds > -9.2e18 && seconds < 9.2e18) {
                stamp.plistModified = static_cast<std::int64_t>(seconds);
            }
        }
    }
    return stamp;
}

}  // namespace lirvex
