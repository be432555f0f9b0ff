#include "ayuda/net/player_reply.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/text.h"

namespace ayuda {

namespace {

// Success, or the text of the first thing that did not decode.
using Decoded = Expected<void>;

// Bounds the parser's work and memory on a hostile reply.
constexpr size_t kMaxNesting = 1024;

Decoded jsonFailure(std::string_view what) { return fail("invalid JSON: " + std::string(what)); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at text[at], or -1 when there is none.
int escapedUnit(std::string_view text, size_t at) {
  if (text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hexDigit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Rewrites the escape at text[at] as \uFFFD if it is a surrogate that is not
// half of a pair, which the parser would refuse; returns the offset of the
// escape's last byte.
size_t replaceLoneSurrogate(std::string& text, size_t at) {
  const int unit = escapedUnit(text, at);
  if (unit < 0) return at + 1;  // the escaped character, a backslash or a quote included
  if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, at + 6))) return at + 11;
  if (isHighSurrogate(unit) || isLowSurrogate(unit)) text.replace(at + 2, 4, "FFFD");
  return at + 5;
}

bool isNumberByte(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether a token is a number as JSON writes it. Checked on the text, not
// converted: a member no field takes may hold any number, 1e400 included.
bool isJsonNumber(std::string_view token) {
  size_t at = 0;
  const auto digitRun = [&] {
    const size_t start = at;
    while (at < token.size() && isDigit(token[at])) ++at;
    return at > start;
  };
  const auto take = [&](std::string_view chars) {
    if (at == token.size() || chars.find(token[at]) == std::string_view::npos) return false;
    ++at;
    return true;
  };
  take("-");
  if (!take("0") && !digitRun()) return false;
  if (take(".") && !digitRun()) return false;
  if (take("eE")) {
    take("+-");
    if (!digitRun()) return false;
  }
  return at == token.size();
}

// The parser refuses a number beyond the range of a double, such as 1e400,
// which a member no field takes may hold. The decoder reads numbers from the
// reply's own bytes, so the parser is given, in place of each valid number
// of three bytes or more, one of the same length and sign that it reads
// without trouble: 0.0, 0.00, ... A shorter number is always in range. A run
// that is no valid number stays for the parser to refuse.
void neutralizeNumber(std::string& text, size_t begin, size_t end) {
  if (!isJsonNumber(std::string_view(text).substr(begin, end - begin))) return;
  if (text[begin] == '-') ++begin;
  if (end - begin < 3) return;
  text[begin] = '0';
  text[begin + 1] = '.';
  std::fill(text.begin() + static_cast<std::ptrdiff_t>(begin + 2),
            text.begin() + static_cast<std::ptrdiff_t>(end), '0');
}

// Takes a string from its opening quote at text[at], with its lone surrogate
// escapes replaced; returns the offset of its closing quote, or the end.
size_t takeString(std::string& text, size_t at) {
  while (++at < text.size()) {
    // A C string: the text holds no NUL byte.
    at += std::strcspn(text.c_str() + at, "\"\\");
    if (at == text.size() || text[at] == '"') return at;
    at = replaceLoneSurrogate(text, at);
  }
  return text.size();
}

// Readies a copy of the reply for the parser, in place and at the same
// length, so that every offset still points at the same token of the reply:
// lone surrogate escapes inside strings, numbers outside them (see above).
// The parser takes a NUL byte for the end of its input; JSON allows none
// outside an escape, so it fails the reply here.
Decoded prepareForParser(std::string& text) {
  if (text.find('\0') != std::string::npos) return jsonFailure("a NUL byte");
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '"') {
      at = takeString(text, at);
    } else if (isNumberByte(text[at])) {
      size_t end = at;
      while (end < text.size() && isNumberByte(text[end])) ++end;
      neutralizeNumber(text, at, end);
      at = end - 1;
    }
  }
  return {};
}

enum class Kind {
  Null,
  Boolean,
  Number,
  String,
  Key,
  ObjectStart,
  ObjectEnd,
  ArrayStart,
  ArrayEnd
};

bool opens(Kind kind) { return kind == Kind::ObjectStart || kind == Kind::ArrayStart; }
bool closes(Kind kind) { return kind == Kind::ObjectEnd || kind == Kind::ArrayEnd; }

struct Token {
  Kind kind;
  std::string_view raw;   // the token's bytes in the reply, as sent
  std::string_view text;  // a string's or a member name's decoded bytes
};

bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':';
}

// The parser reads this stream in place, not through a copy of it as it
// does RapidJSON's own string streams, so Tell() is current in every
// callback.
struct ParserInput : rapidjson::InsituStringStream {
  explicit ParserInput(char* text) : rapidjson::InsituStringStream(text) {}
};

// Takes the parser's events as tokens, each with its bytes in the reply:
// between two tokens lie only white space and a comma or a colon.
class TokenCollector : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TokenCollector> {
 public:
  TokenCollector(std::string_view reply, ParserInput& input, std::vector<Token>& tokens)
      : reply_(reply), input_(input), tokens_(tokens) {}

  bool tooDeep() const { return tooDeep_; }

  bool Null() { return add(Kind::Null); }
  bool Bool(bool) { return add(Kind::Boolean); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return add(Kind::Number); }
  bool String(const char* text, rapidjson::SizeType size, bool) {
    return add(Kind::String, {text, size});
  }
  bool Key(const char* text, rapidjson::SizeType size, bool) {
    return add(Kind::Key, {text, size});
  }
  bool StartObject() { return open(Kind::ObjectStart); }
  bool EndObject(rapidjson::SizeType) { return close(Kind::ObjectEnd); }
  bool StartArray() { return open(Kind::ArrayStart); }
  bool EndArray(rapidjson::SizeType) { return close(Kind::ArrayEnd); }

 private:
  bool open(Kind kind) {
    if (++depth_ > kMaxNesting) {
      tooDeep_ = true;
      return false;
    }
    return add(kind);
  }

  bool close(Kind kind) {
    --depth_;
    return add(kind);
  }

  bool add(Kind kind, std::string_view text = {}) {
    size_t begin = end_;
    while (isSeparator(reply_[begin])) ++begin;
    // The parser calls back before or after taking a bracket, depending on
    // its state; a scalar it has always taken.
    end_ = opens(kind) || closes(kind) ? begin + 1 : input_.Tell();
    tokens_.push_back({kind, reply_.substr(begin, end_ - begin), text});
    return true;
  }

  std::string_view reply_;
  ParserInput& input_;
  std::vector<Token>& tokens_;
  size_t end_ = 0;  // where the last token ended
  size_t depth_ = 0;
  bool tooDeep_ = false;
};

// A few dozen in a usual reply: one allocation for them.
constexpr size_t kUsualTokens = 64;

// The reply as tokens, once the parser has found it to be one JSON value
// with only white space around it. Strings are decoded in place in a copy
// of the reply, which therefore lives as long as the tokens.
class ParsedReply {
 public:
  explicit ParsedReply(std::string_view reply) : copy_(reply) {
    if (result_ = prepareForParser(copy_); !result_) return;
    tokens_.reserve(kUsualTokens);
    ParserInput input(copy_.data());
    TokenCollector collector(reply, input, tokens_);
    rapidjson::Reader parser;
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                                rapidjson::kParseNumbersAsStringsFlag;
    const rapidjson::ParseResult parsed = parser.Parse<kFlags>(input, collector);
    if (collector.tooDeep())
      result_ = jsonFailure("The JSON document was too deep (too many nested objects and arrays)");
    else if (parsed.IsError())
      result_ = jsonFailure(rapidjson::GetParseError_En(parsed.Code()));
  }
  ParsedReply(const ParsedReply&) = delete;
  ParsedReply& operator=(const ParsedReply&) = delete;

  const Decoded& result() const { return result_; }

  // The next token; there is one wherever the JSON grammar calls for it.
  const Token& next() { return tokens_[at_++]; }
  const Token& peek() const { return tokens_[at_]; }

  // Takes a whole value, with all that it holds; returns its last token.
  const Token& skipValue() {
    size_t depth = 0;
    for (;;) {
      const Token& token = next();
      if (opens(token.kind)) ++depth;
      if (closes(token.kind)) --depth;
      if (depth == 0) return token;
    }
  }

 private:
  std::string copy_;
  std::vector<Token> tokens_;
  size_t at_ = 0;
  Decoded result_;
};

std::string_view typeName(Kind kind) {
  switch (kind) {
    case Kind::ArrayStart:
      return "array";
    case Kind::ObjectStart:
      return "object";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Boolean:
      return "boolean";
    case Kind::Null:
      return "null";
    default:
      return "value";
  }
}

Decoded wrongType(Kind kind, std::string_view field, std::string_view expected) {
  return fail("cannot decode a JSON " + std::string(typeName(kind)) + " into " +
              std::string(field) + " (" + std::string(expected) + ")");
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (asciiLower(key[i]) != asciiLower(field[i])) return false;
  }
  return true;
}

// A value that no field takes: the parser has already found it valid.
Decoded skipValue(ParsedReply& reply) {
  reply.skipValue();
  return {};
}

// Calls onMember(key) for each member of an object in order, with the
// member's value next in the reply; null leaves the record as it is.
template <class OnMember>
Decoded decodeRecord(ParsedReply& reply, std::string_view field, OnMember onMember) {
  const Kind kind = reply.next().kind;
  if (kind == Kind::Null) return {};
  if (kind != Kind::ObjectStart) return wrongType(kind, field, "an object");
  for (const Token* key = &reply.next(); key->kind == Kind::Key; key = &reply.next()) {
    if (auto decoded = onMember(key->text); !decoded) return decoded;
  }
  return {};
}

Decoded decodeInt64(ParsedReply& reply, std::string_view field, int64_t& out) {
  const Token& token = reply.next();
  if (token.kind == Kind::Null) return {};
  if (token.kind != Kind::Number) return wrongType(token.kind, field, "a 64-bit integer");
  const std::string_view number = token.raw;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size())
    return fail("cannot decode the JSON number " + std::string(number) + " into " +
                std::string(field) + " (a 64-bit integer)");
  out = value;
  return {};
}

Decoded decodeText(ParsedReply& reply, std::string_view field, std::string& out) {
  const Token& token = reply.next();
  if (token.kind == Kind::Null) return {};
  if (token.kind != Kind::String) return wrongType(token.kind, field, "a string");
  out = isValidUtf8(token.text) ? std::string(token.text) : toValidUtf8(token.text);
  return {};
}

// The date-time is read from the value's raw bytes whatever its JSON type,
// an object or an array whole, so null and numbers fail on their length.
Decoded decodeDateTime(ParsedReply& reply, std::chrono::sys_seconds& out) {
  const char* begin = reply.peek().raw.data();
  const std::string_view last = reply.skipValue().raw;
  const std::string_view token(begin, static_cast<size_t>(last.data() + last.size() - begin));
  const Expected<std::chrono::sys_seconds> time = parseDateTimeToken(token);
  if (!time) return fail(time.error());
  out = *time;
  return {};
}

Decoded decodeDownloadItem(ParsedReply& reply, DownloadItem& item) {
  return decodeRecord(reply, "DownloadItem", [&](std::string_view key) -> Decoded {
    if (sameName(key, "FileName")) return decodeText(reply, "FileName", item.FileName);
    if (sameName(key, "Type")) return decodeText(reply, "Type", item.Type);
    return skipValue(reply);
  });
}

Decoded decodeDownloadQueue(ParsedReply& reply, std::vector<DownloadItem>& queue) {
  // A null list is an empty list, also over an earlier duplicate.
  queue.clear();
  const Kind kind = reply.next().kind;
  if (kind == Kind::Null) return {};
  if (kind != Kind::ArrayStart) return wrongType(kind, "DownloadQueue", "an array");
  for (Kind element = reply.peek().kind; element != Kind::ArrayEnd; element = reply.peek().kind) {
    if (element != Kind::ObjectStart && element != Kind::Null)
      return wrongType(element, "DownloadQueue element", "an object");
    if (auto decoded = decodeDownloadItem(reply, queue.emplace_back()); !decoded) return decoded;
  }
  reply.next();
  return {};
}

Decoded decodeStatusDetails(ParsedReply& reply, AyudaStatusDetails& details) {
  return decodeRecord(reply, "Details", [&](std::string_view key) -> Decoded {
    if (sameName(key, "LastForwardAndStoreRefreshUtcTime"))
      return decodeDateTime(reply, details.LastForwardAndStoreRefreshUtcTime);
    if (sameName(key, "DownloadQueue")) return decodeDownloadQueue(reply, details.DownloadQueue);
    return skipValue(reply);
  });
}

Decoded decodePlayerDetails(ParsedReply& reply, AyudaPlayerStatusDetails& details) {
  return decodeRecord(reply, "Details", [&](std::string_view key) -> Decoded {
    if (sameName(key, "Version")) return decodeText(reply, "Version", details.Version);
    return skipValue(reply);
  });
}

// Decodes the reply's one value: an object through onMember, or null.
template <class OnMember>
Decoded decodeDocument(ParsedReply& reply, std::string_view record, OnMember onMember) {
  if (!reply.result()) return reply.result();
  return decodeRecord(reply, record, onMember);
}

int digits(std::string_view text) {
  int n = 0;
  for (char c : text) n = n * 10 + (c - '0');
  return n;
}

std::string_view formReason(std::string_view token) {
  if (token.size() != 21) return "invalid length";
  if (token.front() != '"' || token.back() != '"') return "not a quoted string";
  const std::string_view inner = token.substr(1, 19);
  for (size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (i == 4 || i == 7) {
      if (c != '-') return "missing hyphens";
    } else if (i == 10) {
      if (c != 'T') return "missing T";
    } else if (i == 13 || i == 16) {
      if (c != ':') return "missing colons";
    } else if (!isDigit(c)) {
      return "invalid digit";
    }
  }
  return {};
}

}  // namespace

Expected<std::chrono::sys_seconds> parseDateTimeToken(std::string_view token) {
  using namespace std::chrono;
  if (const std::string_view reason = formReason(token); !reason.empty()) {
    return fail("invalid date: '" + std::string(token) +
                "' did not match yyyy-MM-ddThh:mm:ss format: " + std::string(reason));
  }
  const std::string_view text = token.substr(1, 19);
  const year_month_day date{year{digits(text.substr(0, 4))},
                            month{static_cast<unsigned>(digits(text.substr(5, 2)))},
                            day{static_cast<unsigned>(digits(text.substr(8, 2)))}};
  const int hour = digits(text.substr(11, 2));
  const int minute = digits(text.substr(14, 2));
  const int second = digits(text.substr(17, 2));
  const char* fault = !date.month().ok() ? "month out of range"
                      : !date.ok()       ? "day out of range"
                      : hour > 23        ? "hour out of range"
                      : minute > 59      ? "minute out of range"
                      : second > 59      ? "second out of range"
                                         : nullptr;
  if (fault) return fail("invalid date: '" + std::string(text) + "': " + fault);
  return sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
}

Expected<void> decodeReply(std::string_view text, AyudaStatus& output) {
  ParsedReply reply(text);
  return decodeDocument(reply, "AyudaStatus", [&](std::string_view key) -> Decoded {
    if (sameName(key, "Status")) return decodeInt64(reply, "Status", output.Status);
    if (sameName(key, "Details")) return decodeStatusDetails(reply, output.Details);
    return skipValue(reply);
  });
}

Expected<void> decodeReply(std::string_view text, AyudaPlayerStatus& output) {
  ParsedReply reply(text);
  return decodeDocument(reply, "AyudaPlayerStatus", [&](std::string_view key) -> Decoded {
    if (sameName(key, "Status")) return decodeInt64(reply, "Status", output.Status);
    if (sameName(key, "Details")) return decodePlayerDetails(reply, output.Details);
    return skipValue(reply);
  });
}

}  // namespace ayuda
