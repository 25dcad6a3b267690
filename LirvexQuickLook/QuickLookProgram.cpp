#include "LirvexQuickLook/QuickLookProgram.h"

#include "LirvexQuickLook/PreviewProvider.h"

#include "LirvexCore/platform/SecureRandom.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

namespace lirvex::QuickLookProgram {

namespace {

constexpr std::string_view usage = "usage: lirvex-quicklook FILE [--out FILE.html]";

void report(const Streams& streams, std::string_view message) {
    streams.error("lirvex-quicklook: " + std::string(message) + "\n");
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The page goes to a temporary file beside the target, which takes the target's place in one
// rename once it is complete: an existing page is never left half-written.
std::optional<std::string> writeFileAtomically(const std::filesystem::path& target, std::string_view bytes) {
    const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(SecureRandom::next64()));
    const auto temporary = folder / ("." + target.filename().string() + "." + suffix + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::string(std::strerror(errno));
    const bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = ok ? errno : savedErrno;
        ::unlink(temporary.c_str());
        return std::string(std::strerror(error));
    }
    return std::nullopt;
}

}  // namespace

int run(const std::vector<std::string>& arguments, const Streams& streams) {
    std::optional<std::string> file;
    std::optional<std::string> out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (argument == "--out") {
            if (i + 1 >= arguments.size() || out) {
                report(streams, std::string(usage));
                return 64;
            }
            out = arguments[++i];
        } else if (argument == "-h" || argument == "--help") {
            streams.output(std::string(usage) + "\n");
            return 0;
        } else if (!file && (argument.empty() || argument[0] != '-')) {
            file = argument;
        } else {
            report(streams, std::string(usage));
            return 64;
        }
    }
    if (!file || file->empty() || (out && out->empty())) {
        report(streams, std::string(usage));
        return 64;
    }

    std::optional<PreviewReply> reply;
    PreviewProvider::providePreview(*file, [&](PreviewReply r, std::optional<std::string>) { reply = std::move(r); });
    const std::string page = reply->makeData();
    if (!out) {
        if (!streams.output(page)) {
            report(streams, "cannot write the page to standard output");
            return 74;
        }
        return 0;
    }
    if (const auto error = writeFileAtomically(*out, page)) {
        report(streams, "cannot write " + *out + ": " + *error);
        return 73;
    }
    return 0;
}

}  // namespace lirvex::QuickLookProgram
