#include "lirvex/install/ClientCommandRunner.h"

#include "LirvexCore/foundation/Unicode.h"
#include "LirvexCore/platform/ChildProcess.h"
#include "LirvexCore/platform/FileOperations.h"

#include <algorithm>

namespace lirvex::ClientCommandRunner {
namespace {

bool isWhitespaceOrNewline(char16_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string limitText(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " 秒";
    return std::to_string(limit.count()) + " 毫秒";
}

// How many bytes at the end of `bytes` begin a UTF-8 character they do not finish.
std::size_t unfinishedCharacter(std::string_view bytes) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(4, bytes.size()); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// One stream as the program runner kept it: one piece when nothing was dropped, else its start
// and its end. A character cut where the bytes were dropped is dropped with them, so that neither
// piece shows half of one.
KeptText keptStream(const std::string& first, std::uint64_t dropped, const std::string& last) {
    if (dropped == 0) return {{{0, first + last}}};
    std::string start = first;
    const std::size_t cut = unfinishedCharacter(start);
    start.resize(start.size() - cut);
    std::size_t skipped = 0;
    while (skipped < std::min<std::size_t>(3, last.size()) && (static_cast<unsigned char>(last[skipped]) & 0xC0) == 0x80) {
        ++skipped;
    }
    return {{{0, std::move(start)}, {dropped + cut + skipped, last.substr(skipped)}}};
}

// `more` after `text`; text written with nothing dropped between joins the piece before it.
void append(KeptText& text, KeptText more) {
    for (auto& piece : more.pieces) {
        if (!text.pieces.empty() && piece.droppedBefore == 0) {
            text.pieces.back().text += piece.text;
        } else {
            text.pieces.push_back(std::move(piece));
        }
    }
}

// A kept text as it may be shown, in UTF-16 for trimming.
struct ShownPiece {
    std::uint64_t droppedBefore = 0;
    std::u16string text;
};

std::vector<ShownPiece> shownPieces(const KeptText& text) {
    std::vector<ShownPiece> pieces;
    for (const auto& piece : text.pieces) pieces.push_back({piece.droppedBefore, Unicode::toUTF16(shownText(piece.text))});
    return pieces;
}

KeptText keptText(const std::vector<ShownPiece>& pieces) {
    KeptText text;
    for (const auto& piece : pieces) text.pieces.push_back({piece.droppedBefore, Unicode::toUTF8(piece.text)});
    return text;
}

// Blanks and line breaks off both ends of the whole: what comes before dropped bytes is not at an
// end.
void trim(std::vector<ShownPiece>& pieces) {
    if (pieces.empty()) return;
    auto& first = pieces.front().text;
    std::size_t begin = 0;
    while (begin < first.size() && isWhitespaceOrNewline(first[begin])) ++begin;
    first.erase(0, begin);
    auto& last = pieces.back().text;
    std::size_t end = last.size();
    while (end > 0 && isWhitespaceOrNewline(last[end - 1])) --end;
    last.resize(end);
}

// Whether the stream said nothing: blanks at most, and nothing dropped.
bool saysNothing(const std::vector<ShownPiece>& pieces) {
    return std::all_of(pieces.begin(), pieces.end(), [](const ShownPiece& piece) {
        return piece.droppedBefore == 0 && std::all_of(piece.text.begin(), piece.text.end(), isWhitespaceOrNewline);
    });
}

// One line: each run of line breaks and the blanks around it becomes one space.
std::u16string oneLine(std::u16string_view text) {
    std::u16string line;
    for (char16_t c : text) {
        if (isWhitespaceOrNewline(c)) {
            if (line.empty() || line.back() != u' ') line.push_back(u' ');
        } else {
            line.push_back(c);
        }
    }
    return line;
}

}  // namespace

namespace {

// A run with what the program printed still at hand.
struct KeptRun {
    MessageRun run;
    ChildProcess::Outcome outcome;
};

KeptRun runKeeping(const std::vector<std::string>& arguments, std::chrono::milliseconds timeLimit,
                   const std::optional<std::string>& workingDirectory) {
    auto outcome = ChildProcess::run({.arguments = arguments,
                                      .environmentOverrides = {},
                                      .output = ChildProcess::Output::capture,
                                      .timeLimit = timeLimit,
                                      .outputLimit = keptBytes,
                                      .outputTailLimit = keptBytes,
                                      .endsWithCaller = true,
                                      .workingDirectory = workingDirectory});
    if (!outcome.started()) {
        MessageRun run;
        if (outcome.folderNotEntered && workingDirectory) {
            run.folderNotEntered =
                "无法进入文件夹 " + *workingDirectory + "：" + FileOperations::errorDescription(outcome.startError);
        }
        return {std::move(run), std::move(outcome)};
    }
    auto said = shownPieces(keptStream(outcome.error, outcome.errorDropped, outcome.errorTail));
    if (saysNothing(said)) said = shownPieces(keptStream(outcome.output, outcome.outputDropped, outcome.outputTail));
    trim(said);
    for (auto& piece : said) piece.text = oneLine(piece.text);
    MessageRun run{.status = outcome.status,
                   .message = elidedMessage(keptText(said), outputLimit),
                   .stopped = outcome.stopped,
                   .timeLimit = timeLimit,
                   .folderNotEntered = std::nullopt};
    return {std::move(run), std::move(outcome)};
}

}  // namespace

MessageRun runClientCommandForMessage(const std::vector<std::string>& arguments, std::chrono::milliseconds timeLimit,
                                      const std::optional<std::string>& workingDirectory) {
    return runKeeping(arguments, timeLimit, workingDirectory).run;
}

ListingRun runClientCommandForListing(const std::vector<std::string>& arguments, std::chrono::milliseconds timeLimit) {
    auto kept = runKeeping(arguments, timeLimit, std::nullopt);
    ListingRun listing{std::move(kept.run), std::nullopt};
    // Only a whole listing tells what is not in it.
    if (kept.outcome.started() && kept.outcome.outputDropped == 0) {
        listing.output = shownText(kept.outcome.output + kept.outcome.outputTail);
    }
    return listing;
}

std::string endingText(const MessageRun& run) {
    if (run.folderNotEntered) return *run.folderNotEntered;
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
        .outputLimit = keptBytes,
        .outputTailLimit = keptBytes,
        .endsWithCaller = true,
    });
    if (!outcome.started() || (outcome.status == 0 && !outcome.stopped)) return std::nullopt;

    std::string words = run.commandName;
    for (const auto& argument : run.arguments) words += " " + argument;
    KeptText both = keptStream(outcome.output, outcome.outputDropped, outcome.outputTail);
    append(both, keptStream(outcome.error, outcome.errorDropped, outcome.errorTail));
    auto pieces = shownPieces(both);
    trim(pieces);
    const std::string printed = elidedOutput(keptText(pieces), outputLimit);
    if (outcome.stopped) {
        return failureText(words, {.status = outcome.status,
                                   .message = printed,
                                   .stopped = true,
                                   .timeLimit = timeLimit,
                                   .folderNotEntered = std::nullopt});
    }
    return words + " 退出码 " + std::to_string(outcome.status) + "：" + printed;
}

std::string shownText(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    const std::size_t n = text.size();
    auto at = [&](std::size_t i) { return i < n ? static_cast<unsigned char>(text[i]) : 0u; };
    // Where a control string (OSC, DCS, SOS, PM, APC) that starts at `i` ends: after its BEL or
    // string terminator (ESC \ or C1 ST), else at the end of the text, which a terminal would not
    // show either.
    auto controlStringEnd = [&](std::size_t i) {
        for (; i < n; ++i) {
            if (at(i) == 0x07) return i + 1;
            if (at(i) == 0x1B && at(i + 1) == '\\') return i + 2;
            if (at(i) == 0xC2 && at(i + 1) == 0x9C) return i + 2;
        }
        return n;
    };
    std::size_t i = 0;
    while (i < n) {
        const unsigned c = at(i);
        // A C1 control, written as ESC and its 7-bit letter or as the UTF-8 of U+0080…U+009F.
        unsigned c1 = 0;
        if (c == 0x1B && at(i + 1) >= 0x40 && at(i + 1) <= 0x5F) {
            c1 = at(i + 1) + 0x40;
        } else if (c == 0xC2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F) {
            c1 = at(i + 1);
        }
        if (c1 != 0) {
            i += 2;
            if (c1 == 0x9B) {  // CSI: parameters, intermediates, a final byte
                while (at(i) >= 0x30 && at(i) <= 0x3F) ++i;
                while (at(i) >= 0x20 && at(i) <= 0x2F) ++i;
                if (at(i) >= 0x40 && at(i) <= 0x7E) ++i;
            } else if (c1 == 0x9D || c1 == 0x90 || c1 == 0x98 || c1 == 0x9E || c1 == 0x9F) {
                i = controlStringEnd(i);
            } else if (c1 == 0x85) {  // NEL
                shown.push_back('\n');
            }
            continue;
        }
        if (c == 0x1B) {  // any other ESC sequence: intermediates and a final byte; else ESC alone
            ++i;
            while (at(i) >= 0x20 && at(i) <= 0x2F) ++i;
            if (at(i) >= 0x30 && at(i) <= 0x7E) ++i;
            continue;
        }
        if (c == '\r') {
            shown.push_back('\n');
            i += at(i + 1) == '\n' ? 2 : 1;
            continue;
        }
        if (c == 0x0B || c == 0x0C) {
            shown.push_back('\n');
        } else if (c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7F)) {
            shown.push_back(static_cast<char>(c));
        }
        ++i;
    }
    return shown;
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

// What was left out, between `before` and `after`: the characters seen and the bytes dropped
// unseen, each only when there are any; nothing when nothing was left out.
std::string omission(std::string_view before, std::size_t characters, std::uint64_t bytes, std::string_view after) {
    if (characters == 0 && bytes == 0) return {};
    std::string text(before);
    if (characters > 0) text += std::to_string(characters) + " 字符";
    if (characters > 0 && bytes > 0) text += "及 ";
    if (bytes > 0) text += std::to_string(bytes) + " 字节";
    return text + std::string(after);
}

KeptText keptWhole(std::string_view text) { return {{{0, std::string(text)}}}; }

}  // namespace

std::string elidedOutput(std::string_view text, std::size_t limit) { return elidedOutput(keptWhole(text), limit); }

std::string elidedOutput(const KeptText& text, std::size_t limit) {
    std::string shown;
    std::size_t taken = 0, seen = 0;
    std::uint64_t dropped = 0;
    for (auto piece = text.pieces.rbegin(); piece != text.pieces.rend(); ++piece) {
        const Characters characters = charactersOf(piece->text);
        seen += characters.count;
        if (dropped == 0) {
            const std::size_t take = std::min(limit - taken, characters.count);
            shown.insert(0, take == characters.count
                                ? piece->text
                                : Unicode::toUTF8(std::u16string_view(characters.utf16)
                                                      .substr(characters.boundaries[characters.count - take])));
            taken += take;
        }
        dropped += piece->droppedBefore;
    }
    return omission("（前 ", seen - taken, dropped, "已省略）…") + shown;
}

std::string elidedMessage(std::string_view text, std::size_t limit) { return elidedMessage(keptWhole(text), limit); }

std::string elidedMessage(const KeptText& text, std::size_t limit) {
    std::string shown;
    std::size_t taken = 0, seen = 0;
    std::uint64_t dropped = 0;
    for (const auto& piece : text.pieces) {
        dropped += piece.droppedBefore;
        const Characters characters = charactersOf(piece.text);
        seen += characters.count;
        if (dropped == 0) {
            const std::size_t take = std::min(limit - taken, characters.count);
            shown += take == characters.count
                         ? piece.text
                         : Unicode::toUTF8(std::u16string_view(characters.utf16).substr(0, characters.boundaries[take]));
            taken += take;
        }
    }
    return shown + omission("…（后 ", seen - taken, dropped, "已省略）");
}

}  // namespace lirvex::ClientCommandRunner
