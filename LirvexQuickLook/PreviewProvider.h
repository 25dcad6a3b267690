#pragma once

// The preview entry: answers at once with a reply whose data is made only when asked for, so the
// host is never held up by reading or rendering. No state is kept between requests.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lirvex {

struct PreviewReply {
    static constexpr const char* contentType = "public.html";
    // Zero by zero: the host sizes the view.
    double width = 0;
    double height = 0;
    std::string title;
    // The page's UTF-8 bytes; every failure is already an error page, so this never fails.
    std::function<std::string()> makeData;
};

struct PreviewProvider {
    using Completion = std::function<void(PreviewReply reply, std::optional<std::string> error)>;
    // Neither sizes nor reads the file; the completion runs before this returns.
    static void providePreview(const std::filesystem::path& file, const Completion& completion);
    // The file's last path component without its last extension.
    static std::string title(const std::filesystem::path& file);
};

}  // namespace lirvex
