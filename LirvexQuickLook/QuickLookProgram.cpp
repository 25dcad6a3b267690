/*
 * Reads the arguments into one file and an optional --out target, asks the preview provider for
 * the page, and writes it whole to standard output or in place of the named file. Usage errors
 * exit 64, a refused write to standard output 74, a failed file write 73, and success 0.
 */
#include "LirvexQuickLook/QuickLookProgram.h"

#include "LirvexQuickLook/PreviewProvider.h"

#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/FileOperations.h"

#include <optional>

namespace lirvex::QuickLookProgram {

namespace {

constexpr std::string_view usage = "usage: lirvex-quicklook FILE [--out FILE.html]";

void report(const Streams& streams, std::string_view message) {
    streams.error("lirvex-quicklook: " + std::string(message) + "\n");
}

}  // namespace

int run(const std::vector<std::string>& arguments, const Streams& streams) {
    std::optional<std::string> file;
    std::optional<std::string> out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        if (argument == "--out") {
            // A second --out, or --out with nothing after it, is a usage error.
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
    // The reply is read right after this call, so the completion has run by then; its second
    // argument is ignored.
    PreviewProvider::providePreview(*file, [&](PreviewReply r, std::optional<std::string>) { reply = std::move(r); });
    const std::string page = reply->makeData();
    if (!out) {
        if (!streams.output(page)) {
            report(streams, "cannot write the page to standard output");
            return 74;
        }
        return 0;
    }
    // An existing page is never left half-written: the file layer puts the whole page in its place
    // at once, and takes away what a preview killed midway left beside it.
    try {
        FileIO::replace(*out, page);
    } catch (const FileError& error) {
        report(streams, "cannot write " + *out + ": " + FileOperations::errorDescription(error.errorNumber()));
        return 73;
    }
    return 0;
}

}  // namespace lirvex::QuickLookProgram
