#include "LirvexCore/platform/Plist.h"

#include "LirvexCore/platform/FileIO.h"
#include "LirvexCore/platform/TextEncoding.h"

#include <cstdint>
#include <utility>
#include <vector>

// Both forms are read here rather than by an outside library: only the top-level dictionary and
// the kind of each value are needed, and the property-list library at hand comes only as a shared
// library, which would keep the program from linking statically. Neither reader recurses, so
// hostile nesting cannot exhaust the stack.
namespace lirvex {
namespace {

// ---------------------------------------------------------------------------------------------
// XML: a well-formed UTF-8 document whose root is <plist> holding exactly one value. Elements are
// checked for their names, nesting and key/value pairing; the texts of numbers, dates and data
// are not read. A document type with an internal subset is refused (it could declare entities).

class XMLPlistReader {
public:
    explicit XMLPlistReader(std::string_view text) : text_(text) {}

    std::optional<Plist::Dictionary> read() {
        if (!TextConversion::isWellFormedUTF8(text_)) return std::nullopt;
        if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
        if (!readDeclaration() || !readMisc(true)) return std::nullopt;
        Token root = next();
        if (root.kind != Token::start || root.name != "plist" || root.empty) return std::nullopt;
        if (!readContent() || !readMisc(false) || at_ != text_.size()) return std::nullopt;
        if (!topIsDictionary_) return std::nullopt;
        return std::move(entries_);
    }

private:
    struct Token {
        enum Kind { start, end, text, fault } kind = fault;
        std::string_view name;  // start and end
        bool empty = false;     // a start tag that closes itself ("<dict/>")
        std::string content;    // text: character data, references resolved, CDATA included
    };

    enum class Element { plist, dict, array, key, string, scalar, flag };

    struct Frame {
        Element element;
        bool expectsKey = true;  // in a dictionary: the next child is a key
    };

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool isNameChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == ':' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
    }

    static std::optional<Element> elementNamed(std::string_view name) {
        if (name == "dict") return Element::dict;
        if (name == "array") return Element::array;
        if (name == "key") return Element::key;
        if (name == "string") return Element::string;
        if (name == "data" || name == "date" || name == "integer" || name == "real") return Element::scalar;
        if (name == "true" || name == "false") return Element::flag;
        return std::nullopt;
    }

    bool skipSpace() {
        std::size_t from = at_;
        while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
        return at_ > from;
    }

    bool consume(std::string_view literal) {
        if (!text_.substr(at_).starts_with(literal)) return false;
        at_ += literal.size();
        return true;
    }

    // Moves past `terminator`; false when it never comes.
    bool skipPast(std::string_view terminator) {
        auto found = text_.find(terminator, at_);
        if (found == std::string_view::npos) return false;
        at_ = found + terminator.size();
        return true;
    }

    std::string_view readName() {
        std::size_t from = at_;
        while (at_ < text_.size() && isNameChar(text_[at_])) ++at_;
        return text_.substr(from, at_ - from);
    }

    // Attributes up to the end of a tag, which the caller consumes. Their values are not used
    // except the declaration's encoding, handed to `encoding` when asked for.
    bool readAttributes(std::string_view* encoding = nullptr) {
        while (true) {
            bool spaced = skipSpace();
            if (at_ >= text_.size()) return false;
            char c = text_[at_];
            if (c == '>' || c == '/' || c == '?') return true;
            if (!spaced) return false;
            std::string_view name = readName();
            if (name.empty()) return false;
            skipSpace();
            if (!consume("=")) return false;
            skipSpace();
            if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) return false;
            char quote = text_[at_++];
            auto close = text_.find(quote, at_);
            if (close == std::string_view::npos) return false;
            std::string_view value = text_.substr(at_, close - at_);
            if (value.find('<') != std::string_view::npos) return false;
            if (encoding && name == "encoding") *encoding = value;
            at_ = close + 1;
        }
    }

    // "<?xml version=… encoding=…?>" at the very start; only UTF-8 is read.
    bool readDeclaration() {
        if (!text_.substr(at_).starts_with("<?xml") || at_ + 5 >= text_.size() || !isSpace(text_[at_ + 5])) {
            return true;
        }
        at_ += 5;
        std::string_view encoding = "UTF-8";
        if (!readAttributes(&encoding) || !consume("?>")) return false;
        if (encoding.size() != 5) return false;
        for (std::size_t i = 0; i < 5; ++i) {
            char c = encoding[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != "UTF-8"[i]) return false;
        }
        return true;
    }

    // Space, comments and processing instructions outside the root; before it also one document
    // type declaration.
    bool readMisc(bool beforeRoot) {
        bool sawDoctype = false;
        while (true) {
            skipSpace();
            if (consume("<!--")) {
                if (!skipPast("-->")) return false;
            } else if (consume("<?")) {
                if (!skipPast("?>")) return false;
            } else if (beforeRoot && !sawDoctype && consume("<!DOCTYPE")) {
                sawDoctype = true;
                if (!skipDoctype()) return false;
            } else {
                return true;
            }
        }
    }

    bool skipDoctype() {
        char quote = 0;
        for (; at_ < text_.size(); ++at_) {
            char c = text_[at_];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                return false;
            } else if (c == '>') {
                ++at_;
                return true;
            }
        }
        return false;
    }

    // Raw character data: line ends become "\n", as every XML reader sees them.
    static void appendCharacters(std::string& out, std::string_view raw) {
        while (true) {
            auto carriageReturn = raw.find('\r');
            out += raw.substr(0, carriageReturn);
            if (carriageReturn == std::string_view::npos) return;
            out += '\n';
            raw.remove_prefix(carriageReturn + (raw.substr(carriageReturn).starts_with("\r\n") ? 2 : 1));
        }
    }

    // "&…;" at `at_`: one of the five predefined entities or a character reference naming a
    // Unicode scalar value other than U+0000.
    bool appendReference(std::string& out) {
        auto semicolon = text_.find(';', at_);
        if (semicolon == std::string_view::npos || semicolon - at_ > 12) return false;
        std::string_view body = text_.substr(at_ + 1, semicolon - at_ - 1);
        at_ = semicolon + 1;
        static constexpr std::pair<std::string_view, char> predefined[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto& [name, character] : predefined) {
            if (body == name) {
                out += character;
                return true;
            }
        }
        if (body.size() < 2 || body[0] != '#') return false;
        const bool hex = body[1] == 'x';
        std::string_view digits = body.substr(hex ? 2 : 1);
        if (digits.empty()) return false;
        char32_t value = 0;
        for (char c : digits) {
            int digit;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (hex && c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (hex && c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                return false;
            }
            value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
            if (value > 0x10FFFF) return false;
        }
        if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return false;
        TextConversion::appendUTF8(out, value);
        return true;
    }

    // A comment, CDATA section or processing instruction, which may stand inside text.
    bool atMarkupInText() const {
        if (at_ + 1 >= text_.size() || text_[at_] != '<') return false;
        if (text_[at_ + 1] == '?') return true;
        if (text_[at_ + 1] != '!') return false;
        return text_.substr(at_).starts_with("<!--") || text_.substr(at_).starts_with("<![CDATA[");
    }

    // The next tag, or the text up to it (comments and processing instructions left out, CDATA
    // sections taken in).
    Token next() {
        Token token;
        if (at_ >= text_.size()) return token;
        if (text_[at_] == '<' && !atMarkupInText()) {
            ++at_;
            const bool closing = consume("/");
            token.name = readName();
            if (token.name.empty()) return token;
            if (closing) {
                skipSpace();
                if (!consume(">")) return token;
                token.kind = Token::end;
                return token;
            }
            if (!readAttributes()) return token;
            token.empty = consume("/");
            if (!consume(">")) return token;
            token.kind = Token::start;
            return token;
        }
        while (at_ < text_.size()) {
            char c = text_[at_];
            if (c == '&') {
                if (!appendReference(token.content)) return Token{};
            } else if (c != '<') {
                std::size_t stop = at_;
                while (stop < text_.size() && text_[stop] != '&' && text_[stop] != '<') ++stop;
                appendCharacters(token.content, text_.substr(at_, stop - at_));
                at_ = stop;
            } else if (consume("<!--")) {
                if (!skipPast("-->")) return Token{};
            } else if (consume("<![CDATA[")) {
                auto close = text_.find("]]>", at_);
                if (close == std::string_view::npos) return Token{};
                appendCharacters(token.content, text_.substr(at_, close - at_));
                at_ = close + 3;
            } else if (consume("<?")) {
                if (!skipPast("?>")) return Token{};
            } else {
                break;
            }
        }
        token.kind = Token::text;
        return token;
    }

    static bool isBlank(std::string_view text) {
        for (char c : text) {
            if (!isSpace(c)) return false;
        }
        return true;
    }

    // The text of an element that holds only text, up to and including its end tag.
    std::optional<std::string> readTextElement(const Token& start) {
        if (start.empty) return std::string();
        Token token = next();
        std::string content;
        if (token.kind == Token::text) {
            content = std::move(token.content);
            token = next();
        }
        if (token.kind != Token::end || token.name != start.name) return std::nullopt;
        return content;
    }

    // Everything inside the root up to its end tag. The frames stand for the open containers:
    // the root, then dictionaries and arrays; a value directly in the top dictionary is recorded
    // under its key, anything deeper is only checked.
    bool readContent() {
        std::vector<Frame> open{{Element::plist}};
        bool rootHasValue = false;
        std::string key;
        while (!open.empty()) {
            Token token = next();
            Frame& frame = open.back();
            if (token.kind == Token::text) {
                if (!isBlank(token.content)) return false;
                continue;
            }
            if (token.kind == Token::end) {
                const bool matches = frame.element == Element::plist ? token.name == "plist"
                                     : frame.element == Element::dict ? token.name == "dict"
                                                                      : token.name == "array";
                if (!matches || (frame.element == Element::dict && !frame.expectsKey)) return false;
                if (frame.element == Element::plist && !rootHasValue) return false;
                open.pop_back();
                continue;
            }
            if (token.kind != Token::start) return false;
            auto element = elementNamed(token.name);
            if (!element) return false;
            if (frame.element == Element::plist) {
                if (rootHasValue) return false;
                rootHasValue = true;
                topIsDictionary_ = element == Element::dict;
            }
            const bool inTop = open.size() == 2 && topIsDictionary_;
            if (frame.element == Element::dict) {
                if (frame.expectsKey != (element == Element::key)) return false;
                frame.expectsKey = !frame.expectsKey;
            } else if (element == Element::key) {
                return false;
            }
            std::optional<std::string> value;
            if (element == Element::dict || element == Element::array) {
                if (!token.empty) open.push_back({*element});
            } else {
                auto content = readTextElement(token);
                if (!content || (element == Element::flag && !isBlank(*content))) return false;
                if (element == Element::key) {
                    key = std::move(*content);
                    continue;
                }
                if (element == Element::string) value = std::move(content);
            }
            // A later entry under the same key replaces an earlier one.
            if (inTop) entries_.insert_or_assign(key, std::move(value));
        }
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    bool topIsDictionary_ = false;
    Plist::Dictionary entries_;
};

// ---------------------------------------------------------------------------------------------
// Binary: "bplist00", objects, an offset table, and a 32-byte trailer at the end naming the
// offset and reference sizes, the object count, the top object and the table's offset. Only the
// top dictionary and the objects it refers to are read; each of those is checked to lie whole
// between the header and the offset table.

class BinaryPlistReader {
public:
    explicit BinaryPlistReader(std::string_view bytes) : bytes_(bytes) {}

    std::optional<Plist::Dictionary> read() {
        if (!readTrailer()) return std::nullopt;
        auto top = object(topObject_);
        if (!top || top->type != 0xD) return std::nullopt;
        Plist::Dictionary entries;
        for (std::uint64_t i = 0; i < top->count; ++i) {
            auto keyObject = object(reference(top->payload + i * referenceSize_));
            auto valueObject = object(reference(top->payload + (top->count + i) * referenceSize_));
            if (!keyObject || !valueObject) return std::nullopt;
            auto key = text(*keyObject);
            if (!key) return std::nullopt;
            // The first entry under a key stays; a later one under the same key is passed over.
            entries.emplace(std::move(*key), text(*valueObject));
        }
        return entries;
    }

private:
    static constexpr std::uint64_t headerSize = 8;
    static constexpr std::uint64_t trailerSize = 32;

    struct Object {
        unsigned type = 0;  // the high half of the marker byte
        std::uint64_t payload = 0;  // where the bytes after the marker (and length) begin
        std::uint64_t count = 0;  // elements: bytes, characters, code units, references or entries
    };

    std::uint64_t bigEndian(std::uint64_t at, unsigned size) const {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(bytes_[at + i]);
        return value;
    }

    bool readTrailer() {
        if (bytes_.size() < headerSize + trailerSize + 1 || !bytes_.starts_with("bplist00")) return false;
        const std::uint64_t trailer = bytes_.size() - trailerSize;
        offsetSize_ = static_cast<unsigned char>(bytes_[trailer + 6]);
        referenceSize_ = static_cast<unsigned char>(bytes_[trailer + 7]);
        objectCount_ = bigEndian(trailer + 8, 8);
        topObject_ = bigEndian(trailer + 16, 8);
        tableOffset_ = bigEndian(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || referenceSize_ < 1 || referenceSize_ > 8) return false;
        if (tableOffset_ <= headerSize || tableOffset_ > trailer) return false;
        if (objectCount_ == 0 || objectCount_ > (trailer - tableOffset_) / offsetSize_) return false;
        return topObject_ < objectCount_;
    }

    // The object reference at `at`, inside an object already checked; `object` checks its range.
    std::uint64_t reference(std::uint64_t at) const { return bigEndian(at, referenceSize_); }

    // Object `ref`'s marker, length and payload, the payload checked to end before the offset
    // table. References out of range, unknown markers and malformed lengths give nothing.
    std::optional<Object> object(std::uint64_t ref) const {
        if (ref >= objectCount_) return std::nullopt;
        std::uint64_t at = bigEndian(tableOffset_ + ref * offsetSize_, offsetSize_);
        if (at < headerSize || at >= tableOffset_) return std::nullopt;
        const unsigned marker = static_cast<unsigned char>(bytes_[at]);
        Object found{marker >> 4, at + 1, marker & 0xF};
        std::uint64_t unit = 1;
        switch (found.type) {
            case 0x0:  // null, false, true, fill
                if (found.count != 0x0 && found.count != 0x8 && found.count != 0x9 && found.count != 0xF) return std::nullopt;
                found.count = 0;
                break;
            case 0x1:  // integer of 1, 2, 4, 8 or 16 bytes
                if (found.count > 4) return std::nullopt;
                found.count = std::uint64_t{1} << found.count;
                break;
            case 0x2:  // real of 1, 2, 4 or 8 bytes
                if (found.count > 3) return std::nullopt;
                found.count = std::uint64_t{1} << found.count;
                break;
            case 0x3:  // date: an 8-byte real
                if (found.count != 3) return std::nullopt;
                found.count = 8;
                break;
            case 0x8:  // UID of 1 to 16 bytes
                found.count += 1;
                break;
            case 0x4:  // data
            case 0x5:  // ASCII string
            case 0x6:  // UTF-16BE string, counted in code units
            case 0xA:  // array
            case 0xC:  // set
            case 0xD:  // dictionary: the key references, then the value references
                if (found.type == 0x6) unit = 2;
                if (found.type >= 0xA) unit = found.type == 0xD ? 2 * referenceSize_ : referenceSize_;
                if (found.count == 0xF && !readLength(found)) return std::nullopt;
                break;
            default:
                return std::nullopt;
        }
        if (found.count > (tableOffset_ - found.payload) / unit) return std::nullopt;
        return found;
    }

    // A length of 15 or more: an integer object of 1 to 8 bytes after the marker.
    bool readLength(Object& found) const {
        if (found.payload >= tableOffset_) return false;
        const unsigned marker = static_cast<unsigned char>(bytes_[found.payload]);
        if (marker >> 4 != 0x1 || (marker & 0xF) > 3) return false;
        const unsigned size = 1u << (marker & 0xF);
        if (size > tableOffset_ - found.payload - 1) return false;
        found.count = bigEndian(found.payload + 1, size);
        found.payload += 1 + size;
        return true;
    }

    // The text of a string object; nothing for other objects, for an ASCII string holding a byte
    // above 0x7F, and for a UTF-16 string with an unpaired surrogate.
    std::optional<std::string> text(const Object& found) const {
        if (found.type == 0x5) {
            std::string ascii(bytes_.substr(found.payload, found.count));
            for (char c : ascii) {
                if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
            }
            return ascii;
        }
        if (found.type != 0x6) return std::nullopt;
        return TextConversion::decode(bytes_.substr(found.payload, 2 * found.count), TextEncoding::utf16BigEndian);
    }

    std::string_view bytes_;
    unsigned offsetSize_ = 0;
    unsigned referenceSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t topObject_ = 0;
    std::uint64_t tableOffset_ = 0;
};

}  // namespace

std::optional<Plist::Dictionary> Plist::parseDictionary(std::string_view bytes) {
    if (bytes.starts_with("bplist")) return BinaryPlistReader(bytes).read();
    return XMLPlistReader(bytes).read();
}

std::optional<Plist::Dictionary> Plist::readDictionary(const std::filesystem::path& file) {
    FileIO::ReadOptions options;
    options.budget = FileIO::configurationFileBudget;
    try {
        return parseDictionary(FileIO::read(file, options));
    } catch (const FileError&) {
        return std::nullopt;
    }
}

}  // namespace lirvex
