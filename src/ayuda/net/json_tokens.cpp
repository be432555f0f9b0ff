#include "ayuda/net/json_tokens.h"

#include <charconv>
#include <cstdint>

namespace ayuda {

namespace {

using Checked = Expected<void>;

// Bounds the work and the stack that a hostile reply can take.
constexpr size_t kMaxNesting = 1024;

Failure<std::string> syntaxError(std::string_view what) {
  return fail("invalid JSON: " + std::string(what));
}

void appendUtf8(std::string& out, uint32_t code) {
  static constexpr uint8_t kLead[] = {0, 0xC0, 0xE0, 0xF0};
  if (code < 0x80) {
    out += static_cast<char>(code);
    return;
  }
  const int tail = code < 0x800 ? 1 : code < 0x10000 ? 2 : 3;
  out += static_cast<char>(kLead[tail] | code >> (6 * tail));
  for (int shift = 6 * (tail - 1); shift >= 0; shift -= 6)
    out += static_cast<char>(0x80 | (code >> shift & 0x3F));
}

bool isHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// Where four hex digits were expected and are not: no UTF-16 code unit.
constexpr uint32_t kNoUnit = 0x10000;

// A recursive descent, one call deeper per container. The failure texts
// are those of RapidJSON, the parser this one replaced, so that the log
// lines stay the same.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : text_(text) {}

  Expected<std::vector<JsonToken>> run() {
    // JSON writes a NUL byte only as an escape.
    if (text_.find('\0') != std::string_view::npos) return syntaxError("a NUL byte");
    skipSpace();
    // In RapidJSON's words also a text that begins with a closing bracket, a
    // comma or a colon.
    if (at_ == text_.size() || std::string_view("}],:").find(peek()) != std::string_view::npos)
      return syntaxError("The document is empty.");
    if (Checked root = value(0); !root) return fail(root.error());
    if (skipSpace(); at_ != text_.size())
      return syntaxError("The document root must not be followed by other values.");
    return std::move(tokens_);
  }

 private:
  Checked value(size_t depth) {
    switch (peek()) {
      case '{':
        return container(depth + 1, JsonKind::ObjectStart, JsonKind::ObjectEnd);
      case '[':
        return container(depth + 1, JsonKind::ArrayStart, JsonKind::ArrayEnd);
      case '"':
        return string(JsonKind::String);
      case 'n':
        return literal("null", JsonKind::Null);
      case 't':
        return literal("true", JsonKind::Boolean);
      case 'f':
        return literal("false", JsonKind::Boolean);
      default:
        return number();
    }
  }

  Checked container(size_t depth, JsonKind start, JsonKind end) {
    if (depth > kMaxNesting)
      return syntaxError("The JSON document was too deep (too many nested objects and arrays)");
    const bool isObject = start == JsonKind::ObjectStart;
    const char close = isObject ? '}' : ']';
    bracket(start);
    for (bool first = true;; first = false) {
      if (skipSpace(); first && peek() == close) break;
      if (isObject) {
        if (Checked name = memberName(); !name) return name;
      }
      if (Checked item = value(depth); !item) return item;
      if (skipSpace(); peek() == close) break;
      if (!take(','))
        return syntaxError(isObject ? "Missing a comma or '}' after an object member."
                                    : "Missing a comma or ']' after an array element.");
    }
    bracket(end);
    return {};
  }

  // A member's name and the colon after it.
  Checked memberName() {
    if (peek() != '"') return syntaxError("Missing a name for object member.");
    if (Checked name = string(JsonKind::Key); !name) return name;
    if (skipSpace(); !take(':'))
      return syntaxError("Missing a colon after a name of object member.");
    skipSpace();
    return {};
  }

  Checked literal(std::string_view word, JsonKind kind) {
    if (!text_.substr(at_).starts_with(word)) return syntaxError("Invalid value.");
    at_ += word.size();
    return token(kind, at_ - word.size());
  }

  Checked number() {
    const size_t begin = at_;
    take('-');
    if (!take('0') && !digitRun()) return syntaxError("Invalid value.");
    if (take('.') && !digitRun()) return syntaxError("Miss fraction part in number.");
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digitRun()) return syntaxError("Miss exponent in number.");
    }
    return token(JsonKind::Number, begin);
  }

  // From the opening quote; the token holds the decoded bytes.
  Checked string(JsonKind kind) {
    const size_t begin = at_++;
    std::string decoded;
    for (;;) {
      if (at_ == text_.size()) return syntaxError("Missing a closing quotation mark in string.");
      const char c = text_[at_++];
      if (c == '"') return token(kind, begin, std::move(decoded));
      if (static_cast<unsigned char>(c) < 0x20)
        return syntaxError("Invalid escape character in string.");
      if (c != '\\') {
        decoded += c;
      } else if (Checked escape = unescape(decoded); !escape) {
        return escape;
      }
    }
  }

  // After the backslash.
  Checked unescape(std::string& decoded) {
    constexpr std::string_view kEscaped = "\"\\/bfnrt";
    constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
    if (const size_t which = kEscaped.find(peek()); which != std::string_view::npos) {
      ++at_;
      decoded += kMeant[which];
      return {};
    }
    if (!take('u')) return syntaxError("Invalid escape character in string.");
    uint32_t code = hexUnit(at_);
    if (code == kNoUnit) return syntaxError("Incorrect hex digit after \\u escape in string.");
    at_ += 4;
    // A surrogate that is not half of a pair becomes U+FFFD.
    const uint32_t low = text_.substr(at_).starts_with("\\u") ? hexUnit(at_ + 2) : kNoUnit;
    if (isHighSurrogate(code) && low >= 0xDC00 && low <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      at_ += 6;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    appendUtf8(decoded, code);
    return {};
  }

  // The UTF-16 code unit written by the four hex digits at text_[at].
  uint32_t hexUnit(size_t at) const {
    const std::string_view digits = text_.substr(at, 4);
    uint32_t unit = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), unit, 16);
    const bool whole = error == std::errc() && end == digits.data() + digits.size();
    return whole && digits.size() == 4 ? unit : kNoUnit;
  }

  // The byte at the current place, or NUL at the end (the text has none).
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }

  bool digitRun() {
    const size_t start = at_;
    while (peek() >= '0' && peek() <= '9') ++at_;
    return at_ > start;
  }

  void skipSpace() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++at_;
  }

  // The token from begin to the current place.
  Checked token(JsonKind kind, size_t begin, std::string decoded = {}) {
    tokens_.push_back({kind, text_.substr(begin, at_ - begin), std::move(decoded)});
    return {};
  }

  // The bracket at the current place.
  void bracket(JsonKind kind) { tokens_.push_back({kind, text_.substr(at_++, 1), {}}); }

  std::string_view text_;
  size_t at_ = 0;
  std::vector<JsonToken> tokens_;
};

}  // namespace

Expected<std::vector<JsonToken>> tokenizeJson(std::string_view text) {
  return Tokenizer(text).run();
}

}  // namespace ayuda
