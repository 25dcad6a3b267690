/*
 * Answers a preview request at once with a reply titled from the path and a closure that captures
 * the path by value, so the page is rendered only when the host calls it.
 */
#include "LirvexQuickLook/PreviewProvider.h"

#include "LirvexQuickLook/QuickLookPreviewHTML.h"

namespace lirvex {

std::string PreviewProvider::title(const std::filesystem::path& file) {
    auto name = file.filename();
    if (name.empty()) name = file.parent_path().filename();  // "notes.md/" names notes.md
    return name.stem().string();
}

void PreviewProvider::providePreview(const std::filesystem::path& file, const Completion& completion) {
    PreviewReply reply;
    reply.title = title(file);
    reply.makeData = [file] { return QuickLookPreviewHTML::document(file); };
    completion(std::move(reply), std::nullopt);
}

}  // namespace lirvex
