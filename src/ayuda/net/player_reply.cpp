#include "ayuda/net/player_reply.h"

#include <simdjson.h>

#include <cstring>

#include "common/text.h"

namespace ayuda {

namespace od = simdjson::ondemand;

namespace {

// Success, or the text of the first thing that did not decode.
using Decoded = Expected<void>;

constexpr std::string_view kJsonSpace = " \t\n\r";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// As deep as the decoder's own default limit.
constexpr size_t kMaxNesting = simdjson::DEFAULT_MAX_DEPTH;

// A scalar's raw token as the decoder hands it runs on over the white space
// behind it.
std::string_view withoutTrailingSpace(std::string_view token) {
  return token.substr(0, token.find_last_not_of(kJsonSpace) + 1);
}

Decoded jsonFailure(simdjson::error_code error) {
  return fail(std::string("invalid JSON: ") + simdjson::error_message(error));
}

std::string_view typeName(od::json_type type) {
  switch (type) {
    case od::json_type::array:
      return "array";
    case od::json_type::object:
      return "object";
    case od::json_type::number:
      return "number";
    case od::json_type::string:
      return "string";
    case od::json_type::boolean:
      return "boolean";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

Decoded wrongType(od::json_type type, std::string_view field, std::string_view expected) {
  return fail("cannot decode a JSON " + std::string(typeName(type)) + " into " +
              std::string(field) + " (" + std::string(expected) + ")");
}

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

// Rewrites each escape of a surrogate that is not half of a pair as \uFFFD,
// which the decoder turns into U+FFFD where it would refuse the string. The
// escapes have the same length, so every other byte keeps its offset. Only
// escapes inside strings count, and an escaped backslash is no escape's
// start.
void replaceLoneSurrogates(char* text, size_t size) {
  const std::string_view view(text, size);
  bool inString = false;
  for (size_t at = 0; at < size; ++at) {
    if (text[at] == '"') {
      inString = !inString;
    } else if (inString && text[at] == '\\') {
      const int unit = escapedUnit(view, at);
      if (unit < 0) {
        ++at;  // the escaped character, a backslash or a quote included
        continue;
      }
      if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(view, at + 6))) {
        at += 11;
      } else {
        // Four hex digits over four: no terminator belongs in the middle of the text.
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
        if (isHighSurrogate(unit) || isLowSurrogate(unit)) std::memcpy(text + at + 2, "FFFD", 4);
        at += 5;
      }
    }
  }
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

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (asciiLower(key[i]) != asciiLower(field[i])) return false;
  }
  return true;
}

// For each offset of the repaired text (and its end), the offset in the
// original where those bytes came from. Repairing copies valid sequences as
// they are and turns each bad byte into U+FFFD, so a U+FFFD that the original
// does not hold at the same place stands for one original byte.
std::vector<size_t> originOffsets(std::string_view original, std::string_view repaired) {
  std::vector<size_t> origin(repaired.size() + 1);
  size_t o = 0;
  size_t r = 0;
  while (r < repaired.size()) {
    const bool replaced =
        repaired.substr(r, 3) == kReplacement && original.substr(o, 3) != kReplacement;
    const size_t width = replaced ? 3 : 1;
    for (size_t i = 0; i < width; ++i) origin[r + i] = o;
    r += width;
    o += 1;
  }
  origin[r] = o;
  return origin;
}

// The reply as the JSON decoder sees it: with invalid UTF-8 repaired and
// lone surrogate escapes replaced, since the decoder refuses both. Raw tokens
// are mapped back to the original bytes.
class ReplyText {
 public:
  explicit ReplyText(std::string_view original) : original_(original) {
    if (isValidUtf8(original)) {
      padded_ = simdjson::padded_string(original);
    } else {
      const std::string repaired = toValidUtf8(original);
      origin_ = originOffsets(original, repaired);
      padded_ = simdjson::padded_string(repaired);
    }
    replaceLoneSurrogates(padded_.data(), padded_.size());
  }

  const simdjson::padded_string& padded() const { return padded_; }

  // The original bytes of a token that points into padded().
  std::string_view originalToken(std::string_view token) const {
    const size_t begin = token.data() - padded_.data();
    const size_t end = begin + token.size();
    if (origin_.empty()) return original_.substr(begin, token.size());
    return original_.substr(origin_[begin], origin_[end] - origin_[begin]);
  }

 private:
  std::string_view original_;
  std::vector<size_t> origin_;  // empty when nothing needed repair
  simdjson::padded_string padded_;
};

Decoded expectNull(od::value value) {
  bool isNull = false;
  if (auto error = value.is_null().get(isNull)) return jsonFailure(error);
  if (!isNull) return jsonFailure(simdjson::N_ATOM_ERROR);
  return {};
}

// Walks a value that no field takes, so that the whole reply must be valid.
// The walk recurses, so nesting is bounded to keep a hostile reply from
// exhausting the stack.
Decoded checkValue(od::value value, size_t depth = 0) {
  if (depth > kMaxNesting) return jsonFailure(simdjson::DEPTH_ERROR);
  od::json_type type;
  if (auto error = value.type().get(type)) return jsonFailure(error);
  switch (type) {
    case od::json_type::array:
      for (auto element : value.get_array()) {
        od::value v;
        if (auto error = element.get(v)) return jsonFailure(error);
        if (auto decoded = checkValue(v, depth + 1); !decoded) return decoded;
      }
      return {};
    case od::json_type::object:
      for (auto member : value.get_object()) {
        od::field field;
        std::string_view key;
        if (auto error = std::move(member).get(field)) return jsonFailure(error);
        if (auto error = field.unescaped_key().get(key)) return jsonFailure(error);
        if (auto decoded = checkValue(field.value(), depth + 1); !decoded) return decoded;
      }
      return {};
    case od::json_type::number: {
      if (!isJsonNumber(withoutTrailingSpace(value.raw_json_token())))
        return jsonFailure(simdjson::NUMBER_ERROR);
      return {};
    }
    case od::json_type::string: {
      std::string_view text;
      if (auto error = value.get_string().get(text)) return jsonFailure(error);
      return {};
    }
    case od::json_type::boolean: {
      bool flag;
      if (auto error = value.get_bool().get(flag)) return jsonFailure(error);
      return {};
    }
    case od::json_type::null:
      return expectNull(value);
  }
  return jsonFailure(simdjson::TAPE_ERROR);
}

// Calls onMember(key, value) for each member of an object in order; null
// leaves the record as it is.
template <class OnMember>
Decoded decodeRecord(od::value value, std::string_view field, OnMember onMember) {
  od::json_type type;
  if (auto error = value.type().get(type)) return jsonFailure(error);
  if (type == od::json_type::null) return expectNull(value);
  if (type != od::json_type::object) return wrongType(type, field, "an object");
  for (auto member : value.get_object()) {
    od::field f;
    std::string_view key;
    if (auto error = std::move(member).get(f)) return jsonFailure(error);
    if (auto error = f.unescaped_key().get(key)) return jsonFailure(error);
    if (auto decoded = onMember(key, f.value()); !decoded) return decoded;
  }
  return {};
}

Decoded decodeInt64(od::value value, std::string_view field, int64_t& out) {
  od::json_type type;
  if (auto error = value.type().get(type)) return jsonFailure(error);
  if (type == od::json_type::null) return expectNull(value);
  if (type != od::json_type::number) return wrongType(type, field, "a 64-bit integer");
  od::number_type numberType;
  if (auto error = value.get_number_type().get(numberType)) return jsonFailure(error);
  if (numberType != od::number_type::signed_integer)
    return fail("cannot decode the JSON number " + std::string(value.raw_json_token()) + " into " +
                std::string(field) + " (a 64-bit integer)");
  if (auto error = value.get_int64().get(out)) return jsonFailure(error);
  return {};
}

Decoded decodeText(od::value value, std::string_view field, std::string& out) {
  od::json_type type;
  if (auto error = value.type().get(type)) return jsonFailure(error);
  if (type == od::json_type::null) return expectNull(value);
  if (type != od::json_type::string) return wrongType(type, field, "a string");
  std::string_view text;
  if (auto error = value.get_string().get(text)) return jsonFailure(error);
  out = text;
  return {};
}

// The date-time is read from the value's raw token whatever its JSON type,
// so null and numbers fail on their length.
Decoded decodeDateTime(od::value value, const ReplyText& reply, std::chrono::sys_seconds& out) {
  od::json_type type;
  if (auto error = value.type().get(type)) return jsonFailure(error);
  std::string_view token = value.raw_json_token();
  // An object or an array is taken whole, as its raw text.
  if (type == od::json_type::object) {
    od::object object;
    if (auto error = value.get_object().get(object)) return jsonFailure(error);
    if (auto error = object.raw_json().get(token)) return jsonFailure(error);
  } else if (type == od::json_type::array) {
    od::array array;
    if (auto error = value.get_array().get(array)) return jsonFailure(error);
    if (auto error = array.raw_json().get(token)) return jsonFailure(error);
  }
  const Expected<std::chrono::sys_seconds> time =
      parseDateTimeToken(reply.originalToken(withoutTrailingSpace(token)));
  if (!time) return fail(time.error());
  out = *time;
  // The token is a plain quoted string now; consume it.
  std::string_view text;
  if (auto error = value.get_string().get(text)) return jsonFailure(error);
  return {};
}

Decoded decodeDownloadItem(od::value value, DownloadItem& item) {
  return decodeRecord(value, "DownloadItem", [&](std::string_view key, od::value v) -> Decoded {
    if (sameName(key, "FileName")) return decodeText(v, "FileName", item.FileName);
    if (sameName(key, "Type")) return decodeText(v, "Type", item.Type);
    return checkValue(v);
  });
}

Decoded decodeDownloadQueue(od::value value, std::vector<DownloadItem>& queue) {
  od::json_type type;
  if (auto error = value.type().get(type)) return jsonFailure(error);
  // A null list is an empty list, also over an earlier duplicate.
  queue.clear();
  if (type == od::json_type::null) return expectNull(value);
  if (type != od::json_type::array) return wrongType(type, "DownloadQueue", "an array");
  for (auto element : value.get_array()) {
    od::value v;
    if (auto error = element.get(v)) return jsonFailure(error);
    if (auto error = v.type().get(type)) return jsonFailure(error);
    if (type != od::json_type::object && type != od::json_type::null)
      return wrongType(type, "DownloadQueue element", "an object");
    if (auto decoded = decodeDownloadItem(v, queue.emplace_back()); !decoded) return decoded;
  }
  return {};
}

Decoded decodeStatusDetails(od::value value, const ReplyText& reply, AyudaStatusDetails& details) {
  return decodeRecord(value, "Details", [&](std::string_view key, od::value v) -> Decoded {
    if (sameName(key, "LastForwardAndStoreRefreshUtcTime"))
      return decodeDateTime(v, reply, details.LastForwardAndStoreRefreshUtcTime);
    if (sameName(key, "DownloadQueue")) return decodeDownloadQueue(v, details.DownloadQueue);
    return checkValue(v);
  });
}

Decoded decodePlayerDetails(od::value value, AyudaPlayerStatusDetails& details) {
  return decodeRecord(value, "Details", [&](std::string_view key, od::value v) -> Decoded {
    if (sameName(key, "Version")) return decodeText(v, "Version", details.Version);
    return checkValue(v);
  });
}

// Decodes the reply's one value: an object through onMember, or null.
template <class OnMember>
Decoded decodeDocument(const ReplyText& reply, std::string_view record, OnMember onMember) {
  // Room above the walk's own bound for the levels that lead to the walked
  // value, so that the walk's bound is the one that refuses a deep reply.
  od::parser parser;
  if (auto error = parser.allocate(reply.padded().size(), 2 * kMaxNesting))
    return jsonFailure(error);
  od::document document;
  if (auto error = parser.iterate(reply.padded()).get(document)) return jsonFailure(error);
  od::json_type type;
  if (auto error = document.type().get(type)) return jsonFailure(error);
  if (type == od::json_type::null) {
    // Checked on the token: this decoder's own test of a null document
    // refuses one that white space follows. The token runs on over the
    // white space to the next token, so it must reach the end.
    std::string_view token;
    if (auto error = document.raw_json_token().get(token)) return jsonFailure(error);
    const std::string_view text(reply.padded().data(), reply.padded().size());
    if (withoutTrailingSpace(token) != "null") return jsonFailure(simdjson::N_ATOM_ERROR);
    if (token.data() + token.size() != text.data() + text.size())
      return jsonFailure(simdjson::TRAILING_CONTENT);
    return {};
  }
  if (type != od::json_type::object) return wrongType(type, record, "an object");
  od::value root;
  if (auto error = document.get_value().get(root)) return jsonFailure(error);
  if (auto decoded = decodeRecord(root, record, onMember); !decoded) return decoded;
  // Past the end of the document there is no location left.
  if (document.current_location().error() != simdjson::OUT_OF_BOUNDS)
    return jsonFailure(simdjson::TRAILING_CONTENT);
  return {};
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

Expected<void> decodeReply(std::string_view reply, AyudaStatus& output) {
  const ReplyText text(reply);
  return decodeDocument(text, "AyudaStatus", [&](std::string_view key, od::value v) -> Decoded {
    if (sameName(key, "Status")) return decodeInt64(v, "Status", output.Status);
    if (sameName(key, "Details")) return decodeStatusDetails(v, text, output.Details);
    return checkValue(v);
  });
}

Expected<void> decodeReply(std::string_view reply, AyudaPlayerStatus& output) {
  const ReplyText text(reply);
  return decodeDocument(text, "AyudaPlayerStatus",
                        [&](std::string_view key, od::value v) -> Decoded {
                          if (sameName(key, "Status"))
                            return decodeInt64(v, "Status", output.Status);
                          if (sameName(key, "Details"))
                            return decodePlayerDetails(v, output.Details);
                          return checkValue(v);
                        });
}

}  // namespace ayuda
