// Requirement language: lexer, recursive-descent parser and evaluator.
#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "platform/codesign/codesign.h"

namespace companion::codesign {

namespace {

enum class Kind : std::uint8_t {
    anyOf,
    allOf,
    negation,
    identifier,
    anchorTrusted,
    leafFieldExists,
    leafSubjectEquals,
    leafSubjectExists,
    notarized,
};

struct Node {
    Kind kind = Kind::allOf;
    std::string key;    // OID or subject key
    std::string value;  // compared text
    std::vector<Node> children;
};

enum class Tok : std::uint8_t { end, lparen, rparen, lbracket, rbracket, equals, bang, quoted, word };

struct Token {
    Tok tok = Tok::end;
    std::string text;
    std::size_t offset = 0;
};

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_'; }

std::string describe(const Token& t) {
    switch (t.tok) {
        case Tok::end:
            return "end of text";
        case Tok::lparen:
            return "'('";
        case Tok::rparen:
            return "')'";
        case Tok::lbracket:
            return "'['";
        case Tok::rbracket:
            return "']'";
        case Tok::equals:
            return "'='";
        case Tok::bang:
            return "'!'";
        case Tok::quoted:
            return "a string";
        case Tok::word:
            return "'" + t.text + "'";
    }
    return "?";
}

std::string at(std::size_t offset) { return " at offset " + std::to_string(offset); }

bool tokenize(std::string_view text, std::vector<Token>& out, std::string& error) {
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            ++i;
            continue;
        }
        Token t;
        t.offset = i;
        switch (c) {
            case '(':
                t.tok = Tok::lparen;
                break;
            case ')':
                t.tok = Tok::rparen;
                break;
            case '[':
                t.tok = Tok::lbracket;
                break;
            case ']':
                t.tok = Tok::rbracket;
                break;
            case '=':
                t.tok = Tok::equals;
                break;
            case '!':
                t.tok = Tok::bang;
                break;
            default:
                break;
        }
        if (t.tok != Tok::end) {
            ++i;
        } else if (c == '"') {
            t.tok = Tok::quoted;
            ++i;
            bool closed = false;
            while (i < text.size()) {
                const char d = text[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\') {
                    if (i == text.size()) break;
                    t.text += text[i++];
                } else {
                    t.text += d;
                }
            }
            if (!closed) {
                error = "unterminated string" + at(t.offset);
                return false;
            }
        } else if (isWordChar(c)) {
            t.tok = Tok::word;
            while (i < text.size() && isWordChar(text[i])) t.text += text[i++];
        } else {
            error = "unexpected character" + at(i);
            return false;
        }
        out.push_back(std::move(t));
    }
    Token end;
    end.offset = text.size();
    out.push_back(std::move(end));
    return true;
}

bool isKeyword(const std::string& w) {
    static const char* const kKeywords[] = {"and",     "or",          "not",  "identifier", "anchor", "apple",
                                            "generic", "certificate", "cert", "leaf",       "exists", "notarized"};
    for (const char* k : kKeywords) {
        if (w == k) return true;
    }
    return false;
}

// Dotted decimal: digits separated by single dots.
bool isOid(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

bool isLetters(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (std::isalpha(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    std::optional<Node> parse() {
        if (peek().tok == Tok::end) return fail("empty requirement");
        auto node = parseAnyOf(0);
        if (!node) return std::nullopt;
        if (peek().tok == Tok::rparen) return fail("unbalanced ')'" + at(peek().offset));
        if (peek().tok != Tok::end) return fail("unexpected " + describe(peek()) + at(peek().offset));
        return node;
    }

    const std::string& error() const { return error_; }

private:
    const Token& peek() const { return tokens_[pos_]; }
    const Token& next() {
        const Token& t = tokens_[pos_];
        if (t.tok != Tok::end) ++pos_;
        return t;
    }
    bool peekWord(const char* w) const { return peek().tok == Tok::word && peek().text == w; }

    std::nullopt_t fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return std::nullopt;
    }
    std::nullopt_t expected(const std::string& what) {
        return fail("expected " + what + ", found " + describe(peek()) + at(peek().offset));
    }

    std::optional<Node> parseAnyOf(int depth) { return parseList(depth, "or", Kind::anyOf, &Parser::parseAllOf); }
    std::optional<Node> parseAllOf(int depth) { return parseList(depth, "and", Kind::allOf, &Parser::parseUnary); }

    // Operands joined by `op` become one n-ary node, so long chains do not
    // deepen the tree.
    std::optional<Node> parseList(int depth, const char* op, Kind kind, std::optional<Node> (Parser::*operand)(int)) {
        auto first = (this->*operand)(depth);
        if (!first) return std::nullopt;
        if (!peekWord(op)) return first;
        Node list;
        list.kind = kind;
        list.children.push_back(std::move(*first));
        while (peekWord(op)) {
            next();
            auto more = (this->*operand)(depth);
            if (!more) return std::nullopt;
            list.children.push_back(std::move(*more));
        }
        return list;
    }

    std::optional<Node> parseUnary(int depth) {
        if (peek().tok == Tok::bang || peekWord("not")) {
            if (depth >= kMaxRequirementDepth) return fail("requirement nested too deeply" + at(peek().offset));
            next();
            auto operand = parseUnary(depth + 1);
            if (!operand) return std::nullopt;
            Node n;
            n.kind = Kind::negation;
            n.children.push_back(std::move(*operand));
            return n;
        }
        if (peek().tok == Tok::lparen) {
            if (depth >= kMaxRequirementDepth) return fail("requirement nested too deeply" + at(peek().offset));
            const std::size_t open = next().offset;
            auto inner = parseAnyOf(depth + 1);
            if (!inner) return std::nullopt;
            if (peek().tok != Tok::rparen) {
                if (peek().tok == Tok::end) return fail("unbalanced '('" + at(open));
                return expected("'and', 'or' or ')'");
            }
            next();
            return inner;
        }
        return parseTerm();
    }

    std::optional<std::string> parseString() {
        const Token& t = peek();
        if (t.tok == Tok::quoted || (t.tok == Tok::word && !isKeyword(t.text))) return next().text;
        return expected("a string");
    }

    bool expectWord(const char* w) {
        if (peekWord(w)) {
            next();
            return true;
        }
        expected(std::string("'") + w + "'");
        return false;
    }

    std::optional<Node> parseTerm() {
        const Token& t = peek();
        if (t.tok != Tok::word) return expected("a requirement term");
        const std::string word = t.text;
        const std::size_t offset = t.offset;
        Node n;
        if (word == "identifier") {
            next();
            if (peek().tok == Tok::equals) next();
            auto value = parseString();
            if (!value) return std::nullopt;
            n.kind = Kind::identifier;
            n.value = std::move(*value);
            return n;
        }
        if (word == "anchor") {
            next();
            if (!expectWord("apple") || !expectWord("generic")) return std::nullopt;
            n.kind = Kind::anchorTrusted;
            return n;
        }
        if (word == "notarized") {
            next();
            n.kind = Kind::notarized;
            return n;
        }
        if (word == "certificate" || word == "cert") {
            next();
            if (!peekWord("leaf")) {
                if (peek().tok == Tok::word) return fail("only the leaf certificate is supported" + at(peek().offset));
                return expected("'leaf'");
            }
            next();
            if (peek().tok != Tok::lbracket) return expected("'['");
            next();
            if (peek().tok != Tok::word) return expected("a certificate key");
            const Token key = next();
            if (peek().tok != Tok::rbracket) return expected("']'");
            next();
            const std::string_view k = key.text;
            if (k.substr(0, 6) == "field.") {
                n.key = std::string(k.substr(6));
                if (!isOid(n.key)) return fail("malformed field identifier" + at(key.offset));
                if (!peekWord("exists")) return expected("'exists'");
                next();
                n.kind = Kind::leafFieldExists;
                return n;
            }
            if (k.substr(0, 8) == "subject.") {
                n.key = std::string(k.substr(8));
                if (!isLetters(n.key)) return fail("malformed subject key" + at(key.offset));
                if (peekWord("exists")) {
                    next();
                    n.kind = Kind::leafSubjectExists;
                    return n;
                }
                if (peek().tok != Tok::equals) return expected("'=' or 'exists'");
                next();
                auto value = parseString();
                if (!value) return std::nullopt;
                n.kind = Kind::leafSubjectEquals;
                n.value = std::move(*value);
                return n;
            }
            return fail("unknown certificate key '" + key.text + "'" + at(key.offset));
        }
        if (isKeyword(word)) return expected("a requirement term");
        return fail("unknown term '" + word + "'" + at(offset));
    }

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    std::string error_;
};

bool eval(const Node& n, const CodeFacts& facts) {
    switch (n.kind) {
        case Kind::anyOf:
            for (const Node& c : n.children) {
                if (eval(c, facts)) return true;
            }
            return false;
        case Kind::allOf:
            for (const Node& c : n.children) {
                if (!eval(c, facts)) return false;
            }
            return true;
        case Kind::negation:
            return !eval(n.children.front(), facts);
        case Kind::identifier:
            return facts.identifier == n.value;
        case Kind::anchorTrusted:
            return facts.anchoredToTrustedRoot;
        case Kind::leafFieldExists:
            return facts.leafFields.count(n.key) != 0;
        case Kind::leafSubjectEquals: {
            auto it = facts.leafSubject.find(n.key);
            return it != facts.leafSubject.end() && it->second == n.value;
        }
        case Kind::leafSubjectExists:
            return facts.leafSubject.count(n.key) != 0;
        case Kind::notarized:
            return facts.notarized;
    }
    return false;
}

}  // namespace

struct Requirement {
    std::string text;
    Node root;
};

std::optional<std::shared_ptr<const Requirement>> requirementCreateWithString(std::string_view text,
                                                                              std::string* error) {
    std::string message;
    std::optional<Node> root;
    if (text.size() > kMaxRequirementLength) {
        message = "requirement text too long";
    } else {
        std::vector<Token> tokens;
        if (tokenize(text, tokens, message)) {
            Parser parser(std::move(tokens));
            root = parser.parse();
            if (!root) message = parser.error();
        }
    }
    if (!root) {
        if (error != nullptr) *error = message;
        return std::nullopt;
    }
    auto requirement = std::make_shared<Requirement>();
    requirement->text = std::string(text);
    requirement->root = std::move(*root);
    return std::shared_ptr<const Requirement>(std::move(requirement));
}

const std::string& requirementText(const Requirement& requirement) { return requirement.text; }

bool evaluate(const Requirement& requirement, const CodeFacts& facts) { return eval(requirement.root, facts); }

}  // namespace companion::codesign
