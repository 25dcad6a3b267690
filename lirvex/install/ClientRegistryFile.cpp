#include "lirvex/install/ClientRegistryFile.h"

#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/FileOperations.h"
#include "LirvexCore/platform/JSONReader.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <istream>
#include <optional>
#include <streambuf>
#include <string_view>

namespace lirvex::ClientRegistryFile {
namespace {

using Json = nlohmann::json;

// Lone surrogate escapes in the file's strings ("\ud83d" not followed by a low half, or a lone
// "\udc00"), which the clients' own JSON readers take and the parser refuses. Each is rewritten in
// place to "\ufffd", of the same length, so the parser reads U+FFFD there and the byte offsets it
// reports stay the file's. Only escapes inside strings are touched, and a valid pair is left as it
// is. An escape whose bytes run past the end of a chunk is undecided: the bytes from its backslash
// on wait for the next chunk, at most the 11 bytes before a pair's end.
class LoneSurrogates {
public:
    // Rewrites what is decided in `bytes`, the first bytes not yet handed on, and returns how many
    // of them are decided. At the end of the file nothing more comes, so everything is.
    std::size_t rewrite(char* bytes, std::size_t size, bool end) {
        std::size_t at = 0;
        while (at < size) {
            // Straight to the next quote, or inside a string to its end or next escape.
            const char* from = bytes + at;
            const char* quote = static_cast<const char*>(std::memchr(from, '"', size - at));
            const std::size_t before = quote ? static_cast<std::size_t>(quote - from) : size - at;
            const char* escape = inString_ ? static_cast<const char*>(std::memchr(from, '\\', before)) : nullptr;
            if (!escape) {
                if (!quote) return size;
                inString_ = !inString_;
                at += before + 1;
                continue;
            }
            at = static_cast<std::size_t>(escape - bytes);
            const std::string_view rest(bytes + at, size - at);
            if (rest.size() < 2 && !end) return at;
            if (rest.size() < 2 || rest[1] != 'u') {
                at += 2;  // a one-letter escape, the quote or backslash included
                continue;
            }
            if (rest.size() < 6 && !end) return at;
            const auto unit = codeUnit(rest.substr(2, 4));
            if (!unit) {
                at += 2;  // not an escape the parser takes; it says so
                continue;
            }
            if (*unit >= 0xD800 && *unit <= 0xDBFF) {
                const auto next = lowHalfFollows(rest.substr(6));
                if (next == Follows::undecided && !end) return at;
                if (next == Follows::yes) {
                    at += 12;
                    continue;
                }
            }
            if (*unit >= 0xD800 && *unit <= 0xDFFF) std::memcpy(bytes + at + 2, "fffd", 4);
            at += 6;
        }
        return size;
    }

private:
    enum class Follows { yes, no, undecided };

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    static std::optional<unsigned> codeUnit(std::string_view digits) {
        if (digits.size() < 4) return std::nullopt;
        unsigned unit = 0;
        for (char c : digits) {
            const int digit = hexDigit(c);
            if (digit < 0) return std::nullopt;
            unit = unit * 16 + static_cast<unsigned>(digit);
        }
        return unit;
    }

    // Whether `text` starts with the escape of a low surrogate ("\udc00" to "\udfff"), as far as
    // its bytes tell.
    static Follows lowHalfFollows(std::string_view text) {
        for (std::size_t i = 0; i < 6; ++i) {
            if (i >= text.size()) return Follows::undecided;
            const char c = text[i];
            const int digit = hexDigit(c);
            const bool fits = i == 0   ? c == '\\'
                              : i == 1 ? c == 'u'
                              : i == 2 ? digit == 0xD
                              : i == 3 ? digit >= 0xC
                                       : digit >= 0;
            if (!fits) return Follows::no;
        }
        return Follows::yes;
    }

    bool inString_ = false;
};

// The file's bytes in chunks of one buffer, for the parser's stream, with lone surrogate escapes
// rewritten. It also notes what the parser cannot: a NUL byte (the parser takes one for the end of
// the text, JSON allows none), and whether anything but blanks came at all (an empty file holds
// nothing, as the clients read it).
class DescriptorBuffer final : public std::streambuf {
public:
    explicit DescriptorBuffer(int descriptor) : descriptor_(descriptor) {}

    bool sawNul = false;
    bool sawContent = false;
    int readError = 0;

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        // The undecided escape the last chunk ended in comes first.
        std::memmove(buffer_.data(), buffer_.data() + shown_, held_);
        std::size_t filled = held_;
        std::size_t decided = 0;
        bool end = false;
        while (decided == 0 && !end) {
            ssize_t count = 0;
            do {
                count = ::read(descriptor_, buffer_.data() + filled, buffer_.size() - filled);
            } while (count < 0 && errno == EINTR);
            if (count < 0) readError = errno;
            end = count <= 0;
            if (!end) {
                const std::string_view chunk(buffer_.data() + filled, static_cast<std::size_t>(count));
                if (chunk.find('\0') != std::string_view::npos) sawNul = true;
                if (!sawContent && chunk.find_first_not_of(" \t\r\n") != std::string_view::npos) sawContent = true;
                filled += static_cast<std::size_t>(count);
            }
            decided = surrogates_.rewrite(buffer_.data(), filled, end);
        }
        shown_ = decided;
        held_ = filled - decided;
        if (decided == 0) return traits_type::eof();
        setg(buffer_.data(), buffer_.data(), buffer_.data() + decided);
        return traits_type::to_int_type(buffer_[0]);
    }

private:
    int descriptor_;
    LoneSurrogates surrogates_;
    std::size_t shown_ = 0;  // the bytes of the buffer handed to the parser
    std::size_t held_ = 0;   // after them, the bytes of an undecided escape
    std::array<char, 64 * 1024> buffer_{};
};

// The parser's events, turned into the kept values. Every open array and object is one level;
// the names of the open objects make the path of the value that comes next, matched against the
// wanted paths only while it is no longer than the longest of them.
class Collector {
public:
    explicit Collector(const std::vector<KeyPath>& wanted) : wanted_(wanted) {
        for (const auto& path : wanted_) longest_ = std::max(longest_, path.size());
    }

    std::vector<Kept> kept;
    bool tooDeep = false;
    bool rootNotObject = false;
    std::optional<std::size_t> errorAt;

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(Json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return scalar(value); }
    bool string(Json::string_t& value) { return scalar(value); }
    bool binary(Json::binary_t&) { return true; }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& name) {
        if (!building_.empty()) {
            pendingKey_ = name;
        } else {
            levels_.back().name = name;
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        errorAt = position;
        return false;
    }

private:
    struct Level {
        bool object = false;
        std::string name;  // of the member being read, in an object
    };

    // Whether the value that starts now sits at a wanted path.
    std::optional<KeyPath> wantedHere() const {
        if (levels_.empty() || levels_.size() > longest_) return std::nullopt;
        for (const auto& path : wanted_) {
            if (path.size() != levels_.size()) continue;
            bool matches = true;
            for (std::size_t i = 0; i < path.size() && matches; ++i) {
                matches = levels_[i].object && (path[i] == anyName || path[i] == levels_[i].name);
            }
            if (!matches) continue;
            KeyPath actual;
            for (const auto& level : levels_) actual.push_back(level.name);
            return actual;
        }
        return std::nullopt;
    }

    void keep(KeyPath path, Json value) {
        std::erase_if(kept, [&](const Kept& earlier) { return earlier.path == path; });
        kept.push_back({std::move(path), std::move(value)});
    }

    // Puts a value into the container being built; the place it took.
    Json* place(Json value) {
        Json& container = *building_.back();
        if (container.is_array()) {
            container.push_back(std::move(value));
            return &container.back();
        }
        Json& member = container[pendingKey_];
        member = std::move(value);
        return &member;
    }

    template <class Value>
    bool scalar(Value&& value) {
        if (levels_.empty()) {
            rootNotObject = true;
            return false;
        }
        if (!building_.empty()) {
            place(Json(std::forward<Value>(value)));
        } else if (auto path = wantedHere()) {
            keep(std::move(*path), Json(std::forward<Value>(value)));
        }
        return true;
    }

    bool open(bool object) {
        if (levels_.size() >= static_cast<std::size_t>(JSONReader::maximumDepth)) {
            tooDeep = true;
            return false;
        }
        if (levels_.empty() && !object) {
            rootNotObject = true;
            return false;
        }
        Json empty = object ? Json::object() : Json::array();
        if (!building_.empty()) {
            building_.push_back(place(std::move(empty)));
        } else if (auto path = wantedHere()) {
            buildingPath_ = std::move(*path);
            buildingRoot_ = std::move(empty);
            building_.push_back(&buildingRoot_);
        }
        levels_.push_back({object, {}});
        return true;
    }

    bool close() {
        levels_.pop_back();
        if (!building_.empty()) {
            building_.pop_back();
            if (building_.empty()) keep(std::move(buildingPath_), std::move(buildingRoot_));
        }
        return true;
    }

    const std::vector<KeyPath>& wanted_;
    std::size_t longest_ = 0;
    std::vector<Level> levels_;
    // The kept value being built: its path, its root, and the open containers inside it.
    KeyPath buildingPath_;
    Json buildingRoot_;
    std::vector<Json*> building_;
    std::string pendingKey_;
};

}  // namespace

Reading read(const std::filesystem::path& file, const std::vector<KeyPath>& wanted) {
    Reading reading;
    FileIO::OpenedFile opened;
    try {
        opened = FileIO::openForReading(file);
    } catch (const FileError& error) {
        if (error.kind() == FileError::Kind::missing) {
            reading.missing = true;
        } else {
            reading.refusal = Refusal{Refusal::Kind::cannotRead, error.reason()};
        }
        return reading;
    }
    DescriptorBuffer buffer(opened.descriptor.get());
    std::istream stream(&buffer);
    Collector collector(wanted);
    const bool parsed = Json::sax_parse(stream, &collector, Json::input_format_t::json, true, false);
    if (buffer.readError != 0) {
        reading.refusal = Refusal{Refusal::Kind::cannotRead, FileOperations::errorDescription(buffer.readError)};
    } else if (collector.tooDeep) {
        reading.refusal = Refusal{Refusal::Kind::tooDeep,
                                  "嵌套超过 " + std::to_string(JSONReader::maximumDepth) + " 层"};
    } else if (!buffer.sawContent) {
        // Nothing but blanks: no servers.
    } else if (collector.rootNotObject) {
        reading.refusal = Refusal{Refusal::Kind::notJSON, "不是 JSON 对象"};
    } else if (!parsed || buffer.sawNul) {
        const auto at = collector.errorAt ? " " + std::to_string(*collector.errorAt) + " " : std::string(" ");
        reading.refusal = Refusal{Refusal::Kind::notJSON, "字节" + at + "处不是合法 JSON"};
        if (buffer.sawNul && parsed) reading.refusal->reason = "含 NUL 字节，不是合法 JSON";
    } else {
        reading.kept = std::move(collector.kept);
    }
    return reading;
}

std::string refusalText(const std::filesystem::path& file, const Refusal& refusal) {
    switch (refusal.kind) {
        case Refusal::Kind::tooDeep: return file.string() + " " + refusal.reason + "，lirvex 读不了";
        case Refusal::Kind::notJSON: return "读不懂 " + file.string() + "：" + refusal.reason;
        case Refusal::Kind::cannotRead: break;
    }
    return "读不了 " + file.string() + "：" + refusal.reason;
}

}  // namespace lirvex::ClientRegistryFile
