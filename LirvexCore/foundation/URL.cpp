/*
 * Splits URL text into scheme, authority, path, query and fragment, percent-encoding each piece as
 * it goes, and rebuilds text from those pieces. `URL::parse` walks the input left to right with
 * one shrinking view: first the scheme, then an authority after "//" handed to `parseAuthority`
 * and `parseHost`, then path, query and fragment. Each of those goes through `encodeComponent`
 * with the character set its component allows. `fileURL` builds a file URL from a file-system path
 * with the path's set. `percentDecode`, `removeDotSegments` and `standardizePath` turn stored
 * forms back into plain paths.
 */
#include "LirvexCore/foundation/URL.h"

#include <unistd.h>

#include <cerrno>

#include <vector>

namespace lirvex {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only called after isHex; OR-ing 0x20 lower-cases 'A'–'F', so 'C' and 'c' both give 12.
int hexValue(char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}

enum class Component { userInfo, host, path, query };

// The host allows only unreserved and sub-delimiter characters. The query adds '?' to the path's
// ':', '@' and '/', and fragments reuse the query set.
bool allowed(char c, Component component) {
    if (isUnreserved(c) || isSubDelim(c)) return true;
    switch (component) {
        case Component::userInfo: return c == ':';
        case Component::host: return false;
        case Component::path: return c == ':' || c == '@' || c == '/';
        case Component::query: return c == ':' || c == '@' || c == '/' || c == '?';
    }
    return false;
}

// Writes '%' and two upper-case digits, so byte 0x2F becomes "%2F".
void appendEscape(std::string& out, unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0xF]);
}

// Keeps valid escapes and allowed characters, percent-encodes everything else.
std::string encodeComponent(std::string_view text, Component component) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // An existing escape is copied as is, so encoding twice leaves it alone: "a%20b" stays
        // "a%20b", while "100%" has no two hex digits after its '%' and becomes "100%25".
        if (c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
            out.append(text.substr(i, 3));
            i += 2;
        } else if (c != '%' && allowed(c, component)) {
            out.push_back(c);
        } else {
            // Each byte of a multi-byte UTF-8 sequence is escaped on its own, as its own %XX.
            appendEscape(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

std::optional<std::string> parseHost(std::string_view text) {
    // A bracketed literal is kept verbatim with its brackets; only its characters are checked.
    if (!text.empty() && text.front() == '[') {
        // An IP literal: hexadecimal digits, dots and colons (or the "v" future form).
        if (text.back() != ']') return std::nullopt;
        for (char c : text.substr(1, text.size() - 2)) {
            if (!(isUnreserved(c) || isSubDelim(c) || c == ':')) return std::nullopt;
        }
        return std::string(text);
    }
    for (char c : text) {
        // Non-ASCII host names are kept, escaped; ASCII characters no host may hold are refused.
        if (static_cast<unsigned char>(c) < 0x80 && c != '%' && !allowed(c, Component::host)) return std::nullopt;
    }
    return encodeComponent(text, Component::host);
}

bool parseAuthority(std::string_view authority, URL& url) {
    // rfind makes the last '@' the separator, so an earlier '@' stays in the user info and is
    // escaped there: "a@b@host" gives user info "a%40b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.userInfo = encodeComponent(authority.substr(0, at), Component::userInfo);
        authority.remove_prefix(at + 1);
    }
    std::size_t hostEnd = authority.size();
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        hostEnd = close + 1;
        // Only a port separator may follow the closing bracket, so "[::1]x" fails.
        if (hostEnd < authority.size() && authority[hostEnd] != ':') return false;
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        hostEnd = colon;
    }
    auto host = parseHost(authority.substr(0, hostEnd));
    if (!host) return false;
    url.host = std::move(*host);
    if (hostEnd < authority.size()) {
        std::string_view digits = authority.substr(hostEnd + 1);
        if (!digits.empty()) {  // "host:" with an empty port means no port
            // Checking after every digit keeps value at most 655359 before the comparison, so the
            // uint32 never overflows. "65536" and "99999" both fail at their fifth digit.
            std::uint32_t value = 0;
            for (char c : digits) {
                if (!isDigit(c)) return false;
                value = value * 10 + static_cast<std::uint32_t>(c - '0');
                if (value > 65535) return false;
            }
            url.port = static_cast<std::uint16_t>(value);
        }
    }
    return true;
}

// Doubles the buffer while getcwd reports ERANGE; any other failure falls back to "/".
std::string currentDirectory() {
    std::vector<char> buffer(4096);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return "/";
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}

}  // namespace

// Empty text is rejected here. Any other failure comes only from parseAuthority.
std::optional<URL> URL::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    URL url;
    std::string_view rest = text;

    // A scheme is a letter followed by letters, digits, "+", "-" or ".", ended by ":".
    if (isAlpha(rest.front())) {
        // If no ':' ends the run of scheme characters, nothing is consumed and the text is read as
        // a relative reference. For "a/b:c" the run stops at '/', so the scheme stays empty.
        std::size_t i = 1;
        while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) ++i;
        if (i < rest.size() && rest[i] == ':') {
            url.scheme = std::string(rest.substr(0, i));
            rest.remove_prefix(i + 1);
        }
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t end = rest.find_first_of("/?#");
        if (end == std::string_view::npos) end = rest.size();
        if (!parseAuthority(rest.substr(0, end), url)) return std::nullopt;
        rest.remove_prefix(end);
    }
    std::size_t pathEnd = rest.find_first_of("?#");
    if (pathEnd == std::string_view::npos) pathEnd = rest.size();
    url.path = encodeComponent(rest.substr(0, pathEnd), Component::path);
    rest.remove_prefix(pathEnd);
    if (rest.starts_with('?')) {
        std::size_t end = rest.find('#');
        if (end == std::string_view::npos) end = rest.size();
        // substr(1, end - 1) skips the '?' itself, so "?a=1#f" gives query "a=1".
        url.query = encodeComponent(rest.substr(1, end - 1), Component::query);
        rest.remove_prefix(end);
    }
    // The fragment runs to the end; a second "#" inside it is escaped.
    if (rest.starts_with('#')) url.fragment = encodeComponent(rest.substr(1), Component::query);
    return url;
}

URL URL::fileURL(const std::filesystem::path& path) {
    std::string text = path.string();
    // A relative path is joined to the current directory without resolving dot segments.
    if (text.empty() || text.front() != '/') text = currentDirectory() + "/" + text;
    URL url;
    url.scheme = "file";
    url.host = "";
    std::string encoded;
    encoded.reserve(text.size());
    for (char c : text) {
        // Unlike encodeComponent, existing "%XX" sequences are not kept: every '%' is escaped, so
        // "50%.txt" becomes "50%25.txt".
        if (c != '%' && allowed(c, Component::path)) encoded.push_back(c);
        else appendEscape(encoded, static_cast<unsigned char>(c));
    }
    url.path = std::move(encoded);
    return url;
}

// Components come out in the order parse reads them. User info and port are written only when a
// host is present.
std::string URL::string() const {
    std::string out;
    if (!scheme.empty()) out.append(scheme).push_back(':');
    if (host) {
        out.append("//");
        if (userInfo) out.append(*userInfo).push_back('@');
        out.append(*host);
        if (port) out.append(1, ':').append(std::to_string(*port));
    }
    out.append(path);
    if (query) out.append(1, '?').append(*query);
    if (fragment) out.append(1, '#').append(*fragment);
    return out;
}

namespace {
// Compares case-insensitively in ASCII against a literal that must already be lower case.
bool schemeIs(std::string_view scheme, std::string_view lowerCase) {
    if (scheme.size() != lowerCase.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        if (asciiLower(scheme[i]) != lowerCase[i]) return false;
    }
    return true;
}
}  // namespace

bool URL::isFileURL() const { return schemeIs(scheme, "file"); }

bool URL::isHTTP() const { return schemeIs(scheme, "http") || schemeIs(scheme, "https"); }

std::string URL::filePath() const {
    std::string decoded = percentDecode(path).value_or(path);
    // The size check keeps the root "/" intact, while "/a/b/" becomes "/a/b".
    if (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
    return decoded;
}

std::string URL::pathExtension() const {
    std::string name = filePath();
    if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    auto dot = name.rfind('.');
    // dot == 0 covers names like ".profile", which have no extension; "a.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

URL URL::standardized() const {
    URL copy = *this;
    // Only the path changes; authority, query and fragment are copied unchanged.
    copy.path = removeDotSegments(path);
    return copy;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // A '%' needs two more characters after it, so "%4" or "%zz" makes the whole decode fail.
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
        out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
        i += 2;
    }
    return out;
}

// Consumes input from the front, applying the first matching rule each round. The rules for
// leading "/." and "/.." leave a '/' at the front, so the following segment keeps its separator.
std::string removeDotSegments(std::string_view input) {
    std::string output;
    auto dropLastSegment = [&output] {
        auto slash = output.rfind('/');
        // With no slash left in output the whole output is cleared, so ".." never climbs above the
        // start.
        output.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!input.empty()) {
        // Leading "../" and "./" are simply dropped.
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../")) {
            // Leaves "/rest" and erases the last output segment together with its slash. For
            // "/a/b/../c", output grows to "/a/b", is cut back to "/a", and ends as "/a/c".
            input.remove_prefix(3);
            dropLastSegment();
        } else if (input == "/..") {
            input = "/";
            dropLastSegment();
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            // A segment starting with '/' is copied up to, but not including, the next '/'.
            std::size_t end = input.find('/', input.front() == '/' ? 1 : 0);
            if (end == std::string_view::npos) end = input.size();
            output.append(input.substr(0, end));
            input.remove_prefix(end);
        }
    }
    return output;
}

std::string standardizePath(std::string_view path) {
    // Works on whole segments, unlike removeDotSegments. Empty and "." segments are skipped, which
    // folds "//", and ".." pops the previous segment or is ignored at the root. So "/a//./b/../c/"
    // gives "/a/c".
    std::string absolute = (!path.empty() && path.front() == '/') ? std::string(path) : currentDirectory() + "/" + std::string(path);
    std::vector<std::string_view> segments;
    std::string_view rest = absolute;
    while (!rest.empty()) {
        std::size_t end = rest.find('/');
        std::string_view segment = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    // When every segment cancels out or none is given, the result is the root.
    if (segments.empty()) return "/";
    std::string out;
    for (auto segment : segments) {
        out.push_back('/');
        out.append(segment);
    }
    return out;
}

}  // namespace lirvex
