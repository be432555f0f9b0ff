#include "ayuda/net/player_reply.h"

#include <algorithm>
#include <charconv>

#include "ayuda/net/json_tokens.h"
#include "common/text.h"

namespace ayuda {

namespace {

// Success, or the text of the first thing that did not decode.
using Decoded = Expected<void>;

bool opens(JsonKind kind) { return kind == JsonKind::ObjectStart || kind == JsonKind::ArrayStart; }
bool closes(JsonKind kind) { return kind == JsonKind::ObjectEnd || kind == JsonKind::ArrayEnd; }

// Hands out the tokens of a reply whose grammar has been checked, so there
// is a token wherever the grammar calls for one.
class TokenCursor {
 public:
  explicit TokenCursor(const std::vector<JsonToken>& tokens) : tokens_(tokens) {}

  const JsonToken& next() { return tokens_[at_++]; }
  const JsonToken& peek() const { return tokens_[at_]; }

  // Takes a whole value, with all that it holds; returns its last token.
  const JsonToken& skipValue() {
    size_t depth = 0;
    for (;;) {
      const JsonToken& token = next();
      if (opens(token.kind)) ++depth;
      if (closes(token.kind)) --depth;
      if (depth == 0) return token;
    }
  }

 private:
  const std::vector<JsonToken>& tokens_;
  size_t at_ = 0;
};

// How a failure names a value by its first token, in JsonKind's order.
constexpr std::string_view kTypeNames[] = {"null",   "boolean", "number", "string", "",
                                           "object", "",        "array",  ""};

Decoded wrongType(JsonKind kind, std::string_view field, std::string_view expected) {
  return fail("cannot decode a JSON " + std::string(kTypeNames[static_cast<size_t>(kind)]) +
              " into " + std::string(field) + " (" + std::string(expected) + ")");
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view key, std::string_view field) {
  return std::ranges::equal(key, field, {}, asciiLower, asciiLower);
}

// A value that no field takes: the tokenizer has already found it valid.
Decoded skipValue(TokenCursor& reply) {
  reply.skipValue();
  return {};
}

// Calls onMember(key) for each member of an object in order, with the
// member's value next in the reply; null leaves the record as it is.
template <class OnMember>
Decoded decodeRecord(TokenCursor& reply, std::string_view field, OnMember onMember) {
  const JsonKind kind = reply.next().kind;
  if (kind == JsonKind::Null) return {};
  if (kind != JsonKind::ObjectStart) return wrongType(kind, field, "an object");
  for (const JsonToken* key = &reply.next(); key->kind == JsonKind::Key; key = &reply.next()) {
    if (auto decoded = onMember(key->text); !decoded) return decoded;
  }
  return {};
}

Decoded decodeInt64(TokenCursor& reply, std::string_view field, int64_t& out) {
  const JsonToken& token = reply.next();
  if (token.kind == JsonKind::Null) return {};
  if (token.kind != JsonKind::Number) return wrongType(token.kind, field, "a 64-bit integer");
  const std::string_view number = token.raw;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size())
    return fail("cannot decode the JSON number " + std::string(number) + " into " +
                std::string(field) + " (a 64-bit integer)");
  out = value;
  return {};
}

Decoded decodeText(TokenCursor& reply, std::string_view field, std::string& out) {
  const JsonToken& token = reply.next();
  if (token.kind == JsonKind::Null) return {};
  if (token.kind != JsonKind::String) return wrongType(token.kind, field, "a string");
  out = toValidUtf8(token.text);
  return {};
}

// The date-time is read from the value's raw bytes whatever its JSON type,
// an object or an array whole, so null and numbers fail on their length.
Decoded decodeDateTime(TokenCursor& reply, std::chrono::sys_seconds& out) {
  const char* begin = reply.peek().raw.data();
  const std::string_view last = reply.skipValue().raw;
  const std::string_view token(begin, static_cast<size_t>(last.data() + last.size() - begin));
  const Expected<std::chrono::sys_seconds> time = parseDateTimeToken(token);
  if (!time) return fail(time.error());
  out = *time;
  return {};
}

Decoded decodeDownloadItem(TokenCursor& reply, DownloadItem& item) {
  return decodeRecord(reply, "DownloadItem", [&](std::string_view key) -> Decoded {
    if (sameName(key, "FileName")) return decodeText(reply, "FileName", item.FileName);
    if (sameName(key, "Type")) return decodeText(reply, "Type", item.Type);
    return skipValue(reply);
  });
}

Decoded decodeDownloadQueue(TokenCursor& reply, std::vector<DownloadItem>& queue) {
  // A null list is an empty list, also over an earlier duplicate.
  queue.clear();
  const JsonKind kind = reply.next().kind;
  if (kind == JsonKind::Null) return {};
  if (kind != JsonKind::ArrayStart) return wrongType(kind, "DownloadQueue", "an array");
  for (JsonKind element = reply.peek().kind; element != JsonKind::ArrayEnd;
       element = reply.peek().kind) {
    if (element != JsonKind::ObjectStart && element != JsonKind::Null)
      return wrongType(element, "DownloadQueue element", "an object");
    if (auto decoded = decodeDownloadItem(reply, queue.emplace_back()); !decoded) return decoded;
  }
  reply.next();
  return {};
}

Decoded decodeDetails(TokenCursor& reply, AyudaStatusDetails& details) {
  return decodeRecord(reply, "Details", [&](std::string_view key) -> Decoded {
    if (sameName(key, "LastForwardAndStoreRefreshUtcTime"))
      return decodeDateTime(reply, details.LastForwardAndStoreRefreshUtcTime);
    if (sameName(key, "DownloadQueue")) return decodeDownloadQueue(reply, details.DownloadQueue);
    return skipValue(reply);
  });
}

Decoded decodeDetails(TokenCursor& reply, AyudaPlayerStatusDetails& details) {
  return decodeRecord(reply, "Details", [&](std::string_view key) -> Decoded {
    if (sameName(key, "Version")) return decodeText(reply, "Version", details.Version);
    return skipValue(reply);
  });
}

// Either reply: one object (or null) with the members "Status" and
// "Details". The whole reply is checked first: a syntax error anywhere wins
// over a wrong type before it.
template <class Reply>
Decoded decodeWhole(std::string_view text, std::string_view record, Reply& output) {
  const Expected<std::vector<JsonToken>> tokens = tokenizeJson(text);
  if (!tokens) return fail(tokens.error());
  TokenCursor reply(*tokens);
  return decodeRecord(reply, record, [&](std::string_view key) -> Decoded {
    if (sameName(key, "Status")) return decodeInt64(reply, "Status", output.Status);
    if (sameName(key, "Details")) return decodeDetails(reply, output.Details);
    return skipValue(reply);
  });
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
    } else if (c < '0' || c > '9') {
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
  return decodeWhole(text, "AyudaStatus", output);
}

Expected<void> decodeReply(std::string_view text, AyudaPlayerStatus& output) {
  return decodeWhole(text, "AyudaPlayerStatus", output);
}

}  // namespace ayuda
