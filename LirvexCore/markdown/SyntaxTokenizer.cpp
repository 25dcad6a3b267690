/*
 * Splits code into highlighting tokens for a fixed set of languages, each described only by data:
 * comment markers, string rules, a keyword set and a few switches. The table is built once, on
 * first use. A Scanner then walks the UTF-16 units from left to right and tries, at each position,
 * a comment, a string, a word and a number, in that order. Whatever none of them claims collects
 * in a plain run, which is closed when a token is emitted and again at the end. The tokens are
 * therefore contiguous, in order and non-empty, and together they cover the whole text.
 */
#include "LirvexCore/markdown/SyntaxTokenizer.h"

#include <initializer_list>
#include <map>
#include <string>
#include <unordered_set>

namespace lirvex::SyntaxTokenizer {
namespace {

struct BlockComment {
    std::u16string open;
    std::u16string close;
    bool nestable = false;
};

// `escape` makes the unit after it part of the string. Without `spansLines`, a line feed ends the
// string before the feed, whether the string was closed or not.
struct StringRule {
    std::u16string open;
    std::u16string close;
    std::optional<char16_t> escape;
    bool spansLines = false;
};

// `foldsKeywordCase` looks words up lowercased. `identifierExtras` are further units that may
// start and continue a word. `stringsOnlyInsideTags` reads strings and numbers only between a '<'
// and a '>'.
struct SyntaxLanguageSpec {
    std::vector<std::u16string> lineComments;
    std::optional<BlockComment> blockComment;
    std::vector<StringRule> strings;
    std::unordered_set<std::string> keywords;
    bool foldsKeywordCase = false;
    std::u16string identifierExtras;
    bool stringsOnlyInsideTags = false;
};

// Widens each byte to one UTF-16 unit, which keeps the value only for ASCII input; every marker
// given here is ASCII.
std::u16string units(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A string closing with its own opening marker; `esc` makes the backslash its escape unit.
StringRule rule(std::string_view marker, bool esc, bool multi = false) {
    return {units(marker), units(marker), esc ? std::optional<char16_t>(u'\\') : std::nullopt, multi};
}

std::unordered_set<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

std::map<SyntaxLanguage, SyntaxLanguageSpec> makeRules() {
    using L = SyntaxLanguage;
    std::map<L, SyntaxLanguageSpec> r;
    // Built here, with the table, rather than at program start: most runs highlight no code at all.
    const std::vector<std::u16string> slashes{u"//"};
    const std::vector<std::u16string> hash{u"#"};
    const BlockComment cBlock{u"/*", u"*/", false};
    const BlockComment nestingBlock{u"/*", u"*/", true};
    const std::vector<StringRule> doubleAndSingle{rule("\"", true), rule("'", true)};
    const std::vector<StringRule> jsStrings{rule("`", true, true), rule("\"", true), rule("'", true)};

    // A triple-quoted rule comes before the plain one because the first rule whose open marker
    // matches wins. With '"' first, three quotes, abc and three quotes would split into an empty
    // string, a string holding abc and another empty string.
    r[L::swift] = {slashes, nestingBlock, {rule("\"\"\"", true, true), rule("\"", true)},
                   words({"associatedtype", "class", "deinit", "enum", "extension", "fileprivate", "func", "import",
                          "init", "inout", "internal", "let", "open", "operator", "private", "precedencegroup",
                          "protocol", "public", "rethrows", "static", "struct", "subscript", "typealias", "var",
                          "actor", "async", "await", "break", "case", "catch", "continue", "default", "defer", "do",
                          "else", "fallthrough", "for", "guard", "if", "in", "repeat", "return", "throw", "switch",
                          "where", "while", "as", "is", "nil", "self", "Self", "super", "throws", "true", "false",
                          "try", "some", "any", "lazy", "final", "override", "mutating", "nonmutating",
                          "convenience", "required", "weak", "unowned", "indirect"}),
                   false, u"", false};
    r[L::python] = {hash, std::nullopt,
                    {rule("\"\"\"", true, true), rule("'''", true, true), rule("\"", true), rule("'", true)},
                    words({"and", "as", "assert", "async", "await", "break", "class", "continue", "def", "del",
                           "elif", "else", "except", "finally", "for", "from", "global", "if", "import", "in", "is",
                           "lambda", "nonlocal", "not", "or", "pass", "raise", "return", "try", "while", "with",
                           "yield", "None", "True", "False", "match", "case", "self"}),
                    false, u"", false};
    r[L::javascript] = {slashes, cBlock, jsStrings,
                        words({"async", "await", "break", "case", "catch", "class", "const", "continue", "debugger",
                               "default", "delete", "do", "else", "export", "extends", "finally", "for", "function",
                               "get", "if", "import", "in", "instanceof", "let", "new", "of", "return", "set",
                               "static", "super", "switch", "this", "throw", "try", "typeof", "var", "void", "while",
                               "with", "yield", "true", "false", "null", "undefined"}),
                        false, u"$", false};
    r[L::typescript] = {slashes, cBlock, jsStrings,
                        words({"abstract", "any", "as", "async", "await", "boolean", "break", "case", "catch",
                               "class", "const", "continue", "declare", "default", "delete", "do", "else", "enum",
                               "export", "extends", "finally", "for", "from", "function", "get", "if", "implements",
                               "import", "in", "infer", "instanceof", "interface", "is", "keyof", "let", "namespace",
                               "never", "new", "number", "of", "private", "protected", "public", "readonly",
                               "return", "satisfies", "set", "static", "string", "super", "switch", "this", "throw",
                               "try", "type", "typeof", "unknown", "var", "void", "while", "yield", "true", "false",
                               "null", "undefined"}),
                        false, u"$", false};
    // The single-quoted rule has no escape, so a backslash inside single quotes is an ordinary
    // unit; both shell string kinds run across lines.
    r[L::shell] = {hash, std::nullopt, {rule("\"", true, true), rule("'", false, true)},
                   words({"if", "then", "elif", "else", "fi", "for", "while", "until", "do", "done", "case", "esac",
                          "in", "function", "select", "time", "return", "break", "continue", "local", "export",
                          "readonly", "declare", "typeset", "unset", "shift", "source", "exit", "trap", "set"}),
                   false, u"$", false};
    r[L::json] = {{}, std::nullopt, {rule("\"", true)}, words({"true", "false", "null"}), false, u"", false};
    r[L::yaml] = {hash, std::nullopt, {rule("\"", true), rule("'", false)}, words({"true", "false", "null"}), false,
                  u"", false};
    r[L::toml] = {hash, std::nullopt,
                  {rule("\"\"\"", true, true), rule("'''", true, true), rule("\"", true), rule("'", false)},
                  words({"true", "false"}), false, u"", false};
    // SQL is the only language here that folds case, so SELECT and select are both keywords. Its
    // list is written in lowercase, as a lookup of the lowered word requires.
    r[L::sql] = {{u"--"}, cBlock, {rule("'", false)},
                 words({"select", "from", "where", "insert", "into", "values", "update", "set", "delete", "create",
                        "alter", "drop", "table", "view", "index", "join", "inner", "left", "right", "full", "outer",
                        "on", "group", "by", "order", "having", "limit", "offset", "union", "all", "distinct", "as",
                        "and", "or", "not", "null", "is", "in", "like", "between", "case", "when", "then", "else",
                        "end", "primary", "key", "foreign", "references", "default", "constraint", "with",
                        "returning", "begin", "commit", "rollback", "true", "false"}),
                 true, u"", false};
    r[L::go] = {slashes, cBlock, {rule("`", false, true), rule("\"", true), rule("'", true)},
                words({"break", "case", "chan", "const", "continue", "default", "defer", "else", "fallthrough",
                       "for", "func", "go", "goto", "if", "import", "interface", "map", "package", "range", "return",
                       "select", "struct", "switch", "type", "var", "nil", "true", "false", "make", "new"}),
                false, u"", false};
    r[L::rust] = {slashes, nestingBlock, doubleAndSingle,
                  words({"as", "async", "await", "break", "const", "continue", "crate", "dyn", "else", "enum",
                         "extern", "false", "fn", "for", "if", "impl", "in", "let", "loop", "match", "mod", "move",
                         "mut", "pub", "ref", "return", "self", "Self", "static", "struct", "super", "trait", "true",
                         "type", "unsafe", "use", "where", "while", "union"}),
                  false, u"", false};
    r[L::c] = {slashes, cBlock, doubleAndSingle,
               words({"auto", "break", "case", "char", "const", "continue", "default", "do", "double", "else",
                      "enum", "extern", "float", "for", "goto", "if", "inline", "int", "long", "register",
                      "restrict", "return", "short", "signed", "sizeof", "static", "struct", "switch", "typedef",
                      "union", "unsigned", "void", "volatile", "while", "NULL"}),
               false, u"", false};
    r[L::cpp] = {slashes, cBlock, doubleAndSingle,
                 words({"alignas", "alignof", "auto", "bool", "break", "case", "catch", "char", "class", "const",
                        "constexpr", "const_cast", "continue", "decltype", "default", "delete", "do", "double",
                        "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
                        "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept",
                        "nullptr", "operator", "private", "protected", "public", "reinterpret_cast", "return",
                        "short", "signed", "sizeof", "static", "static_cast", "struct", "switch", "template", "this",
                        "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
                        "virtual", "void", "volatile", "while"}),
                 false, u"", false};
    // '@' is an identifier extra so that "@interface" and the other @-words are scanned as one
    // word and can match this list.
    r[L::objectiveC] = {slashes, cBlock, doubleAndSingle,
                        words({"auto", "break", "case", "char", "const", "continue", "default", "do", "double",
                               "else", "enum", "extern", "float", "for", "goto", "if", "inline", "int", "long",
                               "return", "short", "signed", "sizeof", "static", "struct", "switch", "typedef",
                               "union", "unsigned", "void", "volatile", "while", "id", "nil", "Nil", "YES", "NO",
                               "self", "super", "instancetype", "@interface", "@implementation", "@end",
                               "@property", "@synthesize", "@selector", "@class", "@protocol", "@autoreleasepool",
                               "@synchronized"}),
                        false, u"@", false};
    r[L::java] = {slashes, cBlock, doubleAndSingle,
                  words({"abstract", "assert", "boolean", "break", "byte", "case", "catch", "char", "class", "const",
                         "continue", "default", "do", "double", "else", "enum", "extends", "final", "finally",
                         "float", "for", "if", "implements", "import", "instanceof", "int", "interface", "long",
                         "native", "new", "package", "private", "protected", "public", "record", "return", "sealed",
                         "short", "static", "strictfp", "super", "switch", "synchronized", "this", "throw", "throws",
                         "transient", "try", "var", "void", "volatile", "while", "true", "false", "null"}),
                  false, u"", false};
    r[L::kotlin] = {slashes, nestingBlock, {rule("\"\"\"", true, true), rule("\"", true), rule("'", true)},
                    words({"as", "break", "by", "catch", "class", "companion", "const", "continue", "crossinline",
                           "data", "do", "else", "enum", "external", "false", "final", "finally", "for", "fun", "get",
                           "if", "import", "in", "infix", "init", "inline", "inner", "interface", "internal", "is",
                           "lateinit", "null", "object", "open", "operator", "out", "override", "package", "private",
                           "protected", "public", "reified", "return", "sealed", "set", "super", "suspend", "this",
                           "throw", "true", "try", "typealias", "val", "var", "vararg", "when", "where", "while"}),
                    false, u"", false};
    r[L::ruby] = {hash, std::nullopt, {rule("\"", true), rule("'", false)},
                  words({"alias", "and", "begin", "break", "case", "class", "def", "defined?", "do", "else", "elsif",
                         "end", "ensure", "false", "for", "if", "in", "module", "next", "nil", "not", "or", "redo",
                         "rescue", "retry", "return", "self", "super", "then", "true", "unless", "until", "when",
                         "while", "yield", "require", "require_relative", "attr_accessor", "attr_reader",
                         "attr_writer"}),
                  false, u"@$", false};
    r[L::php] = {{u"//", u"#"}, cBlock, doubleAndSingle,
                 words({"abstract", "and", "array", "as", "break", "callable", "case", "catch", "class", "clone",
                        "const", "continue", "declare", "default", "do", "echo", "else", "elseif", "empty",
                        "enddeclare", "endfor", "endforeach", "endif", "endswitch", "endwhile", "enum", "extends",
                        "final", "finally", "fn", "for", "foreach", "function", "global", "goto", "if", "implements",
                        "include", "include_once", "instanceof", "insteadof", "interface", "isset", "list", "match",
                        "namespace", "new", "or", "print", "private", "protected", "public", "readonly", "require",
                        "require_once", "return", "static", "switch", "throw", "trait", "try", "unset", "use", "var",
                        "while", "xor", "yield", "true", "false", "null"}),
                 false, u"$", false};
    r[L::css] = {{}, cBlock, doubleAndSingle, {}, false, u"", false};
    // HTML has no keywords and no line comment. Strings are read only inside tags, so an
    // apostrophe in running text, as in "don't", opens no string.
    r[L::html] = {{}, BlockComment{u"<!--", u"-->", false}, doubleAndSingle, {}, false, u"", true};
    return r;
}

// Built on the first call; initialising a function-local static is thread-safe. A language with no
// entry in the table makes `at` throw std::out_of_range.
const SyntaxLanguageSpec& spec(SyntaxLanguage language) {
    static const std::map<SyntaxLanguage, SyntaxLanguageSpec> rules = makeRules();
    return rules.at(language);
}

// A matched keyword that appears here gets the number slot instead of the keyword slot. The check
// uses the lowered word, so Python's "None" and Objective-C's "YES" both count.
bool isLiteralWord(const std::string& lowered) {
    static const std::unordered_set<std::string> literals{"true", "false", "null",      "nil",
                                                          "none", "undefined", "yes", "no"};
    return literals.count(lowered) != 0;
}

bool isASCIILetter(char16_t u) { return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z'); }
bool isASCIIDigit(char16_t u) { return u >= u'0' && u <= u'9'; }

// One pass over one text. `run` moves the tokens out, so each Scanner runs only once. It keeps
// views of the text and the spec, and both must outlive it.
class Scanner {
public:
    Scanner(std::u16string_view units, const SyntaxLanguageSpec& spec) : units(units), spec(spec) {
        tokens.reserve(units.size() / 8 + 4);
    }

    std::vector<SyntaxToken> run() {
        const std::size_t n = units.size();
        while (index < n) {
            // A scanner that claims the position advances `index` itself and returns true. Only a
            // unit that no scanner claims is stepped over here, and only such units change the tag
            // state. The '<' of "<!--" is taken by the comment scanner first, so an HTML comment
            // never counts as a tag.
            if (scanComment() || scanString() || scanWord() || scanNumber()) continue;
            const char16_t u = units[index];
            if (spec.stringsOnlyInsideTags) {
                if (u == u'<') insideTag = true;
                if (u == u'>') insideTag = false;
            }
            ++index;
        }
        // Closes the plain run that is still open at the end of the text.
        closePlain(n);
        return std::move(tokens);
    }

private:
    bool startsWith(const std::u16string& marker, std::size_t at) const {
        // An empty marker never matches, so a rule with an empty open marker never starts a token.
        return !marker.empty() && units.substr(at).starts_with(marker);
    }

    void closePlain(std::size_t at) {
        if (plainStart < at) {
            tokens.push_back({{static_cast<std::int64_t>(plainStart), static_cast<std::int64_t>(at - plainStart)},
                              SyntaxSlot::plain});
        }
    }

    void emit(std::size_t start, std::size_t end, SyntaxSlot slot) {
        // The plain run ends where the token begins. `plainStart` never moves past `index`, so no
        // unit is left out of the tokens or placed in two of them.
        closePlain(start);
        tokens.push_back({{static_cast<std::int64_t>(start), static_cast<std::int64_t>(end - start)}, slot});
        plainStart = end;
        // Moves the scan past the token, which is why each scanner can return straight after
        // emitting.
        index = end;
    }

    bool scanComment() {
        const std::size_t n = units.size();
        for (const auto& marker : spec.lineComments) {
            if (!startsWith(marker, index)) continue;
            // The comment stops before the line feed, which stays in the plain run; on the last
            // line the comment runs to the end of the text.
            std::size_t end = index + marker.size();
            while (end < n && units[end] != u'\n') ++end;
            emit(index, end, SyntaxSlot::comment);
            return true;
        }
        if (!spec.blockComment || !startsWith(spec.blockComment->open, index)) return false;
        const BlockComment& block = *spec.blockComment;
        std::size_t at = index + block.open.size();
        // Nested opens raise the depth and closes lower it, and the comment ends when the depth
        // reaches zero. An unclosed comment runs to the end of the text, since the loop leaves
        // `at` at n.
        int depth = 1;
        while (at < n) {
            if (block.nestable && startsWith(block.open, at)) {
                at += block.open.size();
                ++depth;
            } else if (startsWith(block.close, at)) {
                at += block.close.size();
                if (--depth == 0) break;
            } else {
                ++at;
            }
        }
        emit(index, at, SyntaxSlot::comment);
        return true;
    }

    bool tagsAllow() const { return !spec.stringsOnlyInsideTags || insideTag; }

    bool scanString() {
        // In HTML, a quote outside a tag does not start a string and ends up stepped over as plain
        // text.
        if (!tagsAllow()) return false;
        const std::size_t n = units.size();
        for (const auto& string : spec.strings) {
            if (!startsWith(string.open, index)) continue;
            std::size_t at = index + string.open.size();
            while (at < n) {
                // The line feed is left out of the string, which ends there even without its close
                // marker.
                if (units[at] == u'\n' && !string.spansLines) break;
                if (string.escape && units[at] == *string.escape) {
                    // An escape also takes the next unit, so an escaped quote does not close the
                    // string. `min` keeps `at` at n when the escape is the last unit of the text.
                    at = std::min(at + 2, n);
                } else if (startsWith(string.close, at)) {
                    at += string.close.size();
                    break;
                } else {
                    ++at;
                }
            }
            emit(index, at, SyntaxSlot::string);
            return true;
        }
        return false;
    }

    bool isExtra(char16_t u) const { return spec.identifierExtras.find(u) != std::u16string::npos; }

    bool scanWord() {
        const char16_t first = units[index];
        // Any unit above 127, surrogates and punctuation included, counts as a word unit.
        if (!(isASCIILetter(first) || first == u'_' || first > 127 || isExtra(first))) return false;
        const std::size_t n = units.size();
        std::size_t end = index + 1;
        while (end < n) {
            const char16_t u = units[end];
            if (!(isASCIILetter(u) || u == u'_' || u > 127 || isExtra(u) || isASCIIDigit(u))) break;
            ++end;
        }
        const std::size_t length = end - index;
        std::string word;
        // Words longer than 24 units, or with a non-ASCII unit, are not looked up. No listed
        // keyword comes near that length.
        bool ascii = length <= 24;
        for (std::size_t i = index; ascii && i < end; ++i) {
            if (units[i] > 127) ascii = false;
            word.push_back(static_cast<char>(units[i]));
        }
        if (ascii) {
            std::string lowered = word;
            for (char& c : lowered) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            // Case-folding languages look up the lowered word and the others the word as written:
            // in Python "None" is a keyword and "none" is not.
            if (spec.keywords.count(spec.foldsKeywordCase ? lowered : word) != 0) {
                emit(index, end, isLiteralWord(lowered) ? SyntaxSlot::number : SyntaxSlot::keyword);
                return true;
            }
        }
        // Consuming the whole word keeps keywords from matching inside longer ones: in Python
        // "format" is one plain word rather than "for" and "mat", and the "1" of "x1" is not a
        // number.
        index = end;  // a plain word stays in the plain run
        return true;
    }

    bool scanNumber() {
        // Only a digit starts a number, so in ".5" the dot stays plain and "5" alone is the
        // number.
        if (!isASCIIDigit(units[index])) return false;
        const std::size_t n = units.size();
        std::size_t end = index + 1;
        while (end < n) {
            const char16_t u = units[end];
            // Letters, dots and underscores continue a number, so "0x1F", "3.14" and "1_000" are
            // each one token.
            if (!(isASCIIDigit(u) || u == u'.' || isASCIILetter(u) || u == u'_')) break;
            ++end;
        }
        if (tagsAllow()) {
            emit(index, end, SyntaxSlot::number);
        } else {
            // Outside a tag in HTML, the number's units are skipped into the plain run.
            index = end;
        }
        return true;
    }

    std::u16string_view units;
    const SyntaxLanguageSpec& spec;
    std::size_t index = 0;
    std::vector<SyntaxToken> tokens;
    // Start of the pending plain run; it is always at or before `index`.
    std::size_t plainStart = 0;
    // Set by a '<' and cleared by a '>' that the run loop steps over; it is read only when strings
    // are limited to tags.
    bool insideTag = false;
};

// More than `maximumLineCount` lines; stops counting as soon as the answer is known.
bool tooManyLines(std::u16string_view text) {
    // A text without a line feed is one line, so k line feeds make k+1 lines. The loop returns at
    // the first line feed past the limit.
    std::int64_t lines = 1;
    for (char16_t unit : text) {
        if (unit == u'\n' && ++lines > maximumLineCount) return true;
    }
    return false;
}

}  // namespace

std::vector<SyntaxToken> tokenize(std::u16string_view text, std::optional<SyntaxLanguage> language) {
    const auto n = static_cast<std::int64_t>(text.size());
    // An empty text gives no tokens at all, rather than one empty plain token.
    if (n == 0) return {};
    // With no language, or with a text past the length or line limit, the whole text becomes one
    // plain token and is never scanned.
    if (!language || n > maximumUTF16Length || tooManyLines(text)) return {{{0, n}, SyntaxSlot::plain}};
    return Scanner(text, spec(*language)).run();
}

}  // namespace lirvex::SyntaxTokenizer
