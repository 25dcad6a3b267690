#include "lirvex/install/ClientCommandRunner.h"

#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/ChildProcess.h"

namespace lirvex::ClientCommandRunner {
namespace {

bool isWhitespaceOrNewline(char16_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u16string trimmed(std::u16string text) {
    size_t end = text.size();
    while (end > 0 && isWhitespaceOrNewline(text[end - 1])) --end;
    size_t begin = 0;
    while (begin < end && isWhitespaceOrNewline(text[begin])) ++begin;
    return text.substr(begin, end - begin);
}

std::string limitText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " 秒";
    return std::to_string(limit.count()) + " 毫秒";
}

}  // namespace

MessageRun runClientCommandForMessage(const std::vector<std::string>& arguments, std::chrono::milliseconds timeLimit,
                                      const std::optional<std::string>& workingDirectory) {
    auto outcome = ChildProcess::run({.arguments = arguments,
                                      .environmentOverrides = {},
                                      .output = ChildProcess::Output::capture,
                                      .timeLimit = timeLimit,
                                      .endsWithCaller = true,
                                      .workingDirectory = workingDirectory});
    if (!outcome.started()) return {};
    auto said = trimmed(Unicode::toUTF16(outcome.error));
    if (said.empty()) said = trimmed(Unicode::toUTF16(outcome.output));
    // One line: each run of line breaks and the blanks around it becomes one space.
    std::u16string line;
    for (char16_t c : said) {
        if (isWhitespaceOrNewline(c)) {
            if (line.empty() || line.back() != u' ') line.push_back(u' ');
        } else {
            line.push_back(c);
        }
    }
    return {.status = outcome.status,
            .message = elidedMessage(Unicode::toUTF8(line), outputLimit),
            .stopped = outcome.stopped,
            .timeLimit = timeLimit};
}

std::string endingText(const MessageRun& run) {
    if (run.stopped) return "超过 " + limitText(run.timeLimit) + "没有结束，已被停止";
    return "退出码 " + std::to_string(run.status);
}

std::string failureText(std::string_view words, const MessageRun& run) {
    std::string text = std::string(words) + " " + endingText(run);
    return run.message.empty() ? text : text + "：" + run.message;
}

int runClientCommand(const std::vector<std::string>& arguments, std::chrono::milliseconds timeLimit) {
    return runClientCommandForMessage(arguments, timeLimit).status;
}

std::optional<std::string> runVerifyCommand(const VerifyRun& run, std::chrono::milliseconds timeLimit) {
    std::vector<std::string> arguments{run.executable};
    arguments.insert(arguments.end(), run.arguments.begin(), run.arguments.end());
    auto outcome = ChildProcess::run({
        .arguments = arguments,
        .environmentOverrides = run.environment,
        .output = ChildProcess::Output::capture,
        .timeLimit = timeLimit,
        .endsWithCaller = true,
    });
    if (!outcome.started() || (outcome.status == 0 && !outcome.stopped)) return std::nullopt;

    std::string words = run.commandName;
    for (const auto& argument : run.arguments) words += " " + argument;
    auto printed = Unicode::toUTF8(trimmed(Unicode::toUTF16(outcome.output + outcome.error)));
    if (outcome.stopped) {
        return failureText(words, {.status = outcome.status,
                                   .message = elidedOutput(printed, outputLimit),
                                   .stopped = true,
                                   .timeLimit = timeLimit});
    }
    return words + " 退出码 " + std::to_string(outcome.status) + "：" + elidedOutput(printed, outputLimit);
}

namespace {

// A text's characters (grapheme clusters) and where each begins in its UTF-16 form.
struct Characters {
    std::u16string utf16;
    std::vector<std::size_t> boundaries;
    std::size_t count = 0;
};

Characters charactersOf(std::string_view text) {
    Characters characters{Unicode::toUTF16(text), {}, 0};
    characters.boundaries = Unicode::graphemeBoundaries(characters.utf16);
    characters.count = characters.boundaries.empty() ? 0 : characters.boundaries.size() - 1;
    return characters;
}

}  // namespace

std::string elidedOutput(std::string_view text, std::size_t limit) {
    const Characters characters = charactersOf(text);
    if (characters.count <= limit) return std::string(text);
    const std::size_t omitted = characters.count - limit;
    return "（前 " + std::to_string(omitted) + " 字符已省略）…" +
           Unicode::toUTF8(std::u16string_view(characters.utf16).substr(characters.boundaries[omitted]));
}

std::string elidedMessage(std::string_view text, std::size_t limit) {
    const Characters characters = charactersOf(text);
    if (characters.count <= limit) return std::string(text);
    return Unicode::toUTF8(std::u16string_view(characters.utf16).substr(0, characters.boundaries[limit])) + "…（后 " +
           std::to_string(characters.count - limit) + " 字符已省略）";
}

}  // namespace lirvex::ClientCommandRunner
