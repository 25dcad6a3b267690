#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lirvex {

struct AgentProviderManifest;

// A skill folder belongs to the person: they may have written their own SKILL.md there or edited
// ours. Only files recognisably written by this program are ever replaced or removed.
class ManagedSkillRefusal : public std::runtime_error {
public:
    static constexpr std::string_view errorDomain = "lirvex";
    static constexpr int errorCode = 3;

    explicit ManagedSkillRefusal(std::string path);

    std::string_view domain() const { return errorDomain; }
    int code() const { return errorCode; }
    const std::string& path() const { return path_; }
    // The path followed by " 已有非 Lirvex 内容，拒绝覆盖或删除".
    const char* userMessage() const { return what(); }

private:
    std::string path_;
};

struct ManagedSkillFile {
    // The entries of the "---" block that opens the text on its very first line; none when the
    // text does not start with one. A repeated key keeps its last value.
    static std::optional<std::map<std::string, std::string>> parseSkillFrontMatter(std::string_view text);

    // Whether the text is one this program wrote (possibly edited by the person since): a known
    // rendering up to newlines at either end, or front matter named lirvex that carries the
    // marker or one of the program's own descriptions.
    static bool isManagedSkillText(std::string_view text);

    // Whether the text is the current rendering for the provider, newlines at either end aside.
    static bool sameTextIgnoringEdgeNewlines(std::string_view text, const AgentProviderManifest& provider);

    // Puts `content` at `file`, creating missing folders. A new file is created whole or not at
    // all and never takes the place of one that appears meanwhile; an existing file is replaced
    // only while it is still the revision that was judged to be ours. Returns false, writing
    // nothing, when the file already holds the content up to newlines at either end. Throws
    // ManagedSkillRefusal for a file that is not ours, and the file layer's errors
    // (FileError, VerifiedAtomicFileWriter::WriteError) unchanged.
    static bool writeManagedSkill(std::string_view content, const std::filesystem::path& file);

    // Removes the file when it is ours, and the temporary files that killed writes of it left
    // beside it (not those of live ones), then its folder when nothing but a ".DS_Store" is left
    // in it (best effort). Without a file, only those temporary files go, and the folder with
    // them when they were all it held. Returns false when there was no file. Throws like
    // writeManagedSkill.
    static bool removeManagedSkill(const std::filesystem::path& file);
};

}  // namespace lirvex
