// The control-port reply decoder, both records, and the date-time form.
// Reference: whatever a reply decodes to, encoded again as plain JSON, must
// decode to the same; every decoded text is valid UTF-8; a date-time that
// parses prints back as the very token it came from; the tokens of a reply
// lie in order, with only white space, commas and colons around them, and
// a string without escapes holds the bytes between its quotes.

#include <chrono>
#include <cstdio>
#include <string>

#include "ayuda/net/json_tokens.h"
#include "ayuda/net/player_reply.h"
#include "common/text.h"
#include "fuzz_input.h"

namespace {

using namespace std::chrono;

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Prints a quoted YYYY-MM-DDTHH:MM:SS token with no zone. Flooring to days keeps the time of day
// non-negative before 1970: t = -1 s gives the day 1969-12-31 and the time 23:59:59.
std::string dateTimeToken(sys_seconds t) {
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{t - day};
  char text[32];
  std::snprintf(text, sizeof text, "\"%04d-%02u-%02uT%02d:%02d:%02d\"",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return text;
}

// Writes only the fields that same compares, always in the same key order, so the decoder must
// accept this plain form.
std::string encode(const ayuda::AyudaStatus& s) {
  std::string out = "{\"Status\":" + std::to_string(s.Status) +
                    ",\"Details\":{\"LastForwardAndStoreRefreshUtcTime\":" +
                    dateTimeToken(s.Details.LastForwardAndStoreRefreshUtcTime) +
                    ",\"DownloadQueue\":[";
  for (size_t i = 0; i < s.Details.DownloadQueue.size(); ++i) {
    const ayuda::DownloadItem& item = s.Details.DownloadQueue[i];
    out += i ? "," : "";
    out += "{\"FileName\":" + quoted(item.FileName) + ",\"Type\":" + quoted(item.Type) + "}";
  }
  return out + "]}}";
}

std::string encode(const ayuda::AyudaPlayerStatus& s) {
  return "{\"Status\":" + std::to_string(s.Status) +
         ",\"Details\":{\"Version\":" + quoted(s.Details.Version) + "}}";
}

// Compares field by field, including the order and length of the download queue.
bool same(const ayuda::AyudaStatus& a, const ayuda::AyudaStatus& b) {
  if (a.Status != b.Status ||
      a.Details.LastForwardAndStoreRefreshUtcTime != b.Details.LastForwardAndStoreRefreshUtcTime ||
      a.Details.DownloadQueue.size() != b.Details.DownloadQueue.size())
    return false;
  for (size_t i = 0; i < a.Details.DownloadQueue.size(); ++i) {
    if (a.Details.DownloadQueue[i].FileName != b.Details.DownloadQueue[i].FileName ||
        a.Details.DownloadQueue[i].Type != b.Details.DownloadQueue[i].Type)
      return false;
  }
  return true;
}

bool same(const ayuda::AyudaPlayerStatus& a, const ayuda::AyudaPlayerStatus& b) {
  return a.Status == b.Status && a.Details.Version == b.Details.Version;
}

// A reply that does not decode checks nothing. One that does decode must survive encoding and
// decoding again with every compared field unchanged.
template <class Record>
void checkRoundTrip(std::string_view reply) {
  Record decoded;
  if (!ayuda::decodeReply(reply, decoded)) return;
  const std::string again = encode(decoded);
  Record redecoded;
  FUZZ_CHECK(ayuda::decodeReply(again, redecoded));
  FUZZ_CHECK(same(decoded, redecoded));
}

// The date-time is read from the bytes between its tokens' ends.
void checkTokenPlaces(std::string_view reply) {
  const Expected<std::vector<ayuda::JsonToken>> tokens = ayuda::tokenizeJson(reply);
  if (!tokens) return;
  size_t end = 0;
  for (const ayuda::JsonToken& token : *tokens) {
    // Each token must be a non-empty view into reply that starts at or after the end of the
    // previous token, so the tokens are in order and never overlap.
    FUZZ_CHECK(!token.raw.empty() && token.raw.data() >= reply.data() + end);
    const auto begin = static_cast<size_t>(token.raw.data() - reply.data());
    // Between two tokens only white space, commas and colons may appear.
    FUZZ_CHECK(reply.substr(end, begin - end).find_first_not_of(" \t\n\r,:") ==
               std::string_view::npos);
    end = begin + token.raw.size();
    const bool isString =
        token.kind == ayuda::JsonKind::String || token.kind == ayuda::JsonKind::Key;
    // The raw view of a string includes its quotes. Without a backslash there are no escapes, so
    // the text is exactly the bytes between the quotes.
    if (isString && token.raw.find('\\') == std::string_view::npos)
      FUZZ_CHECK(token.text == token.raw.substr(1, token.raw.size() - 2));
  }
  // Only white space may follow the last token.
  FUZZ_CHECK(end <= reply.size() &&
             reply.substr(end).find_first_not_of(" \t\n\r") == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  checkRoundTrip<ayuda::AyudaStatus>(reply);
  checkRoundTrip<ayuda::AyudaPlayerStatus>(reply);
  checkTokenPlaces(reply);

  ayuda::AyudaPlayerStatus player;
  // The UTF-8 check applies only when decoding succeeds.
  if (ayuda::decodeReply(reply, player)) FUZZ_CHECK(isValidUtf8(player.Details.Version));
  ayuda::AyudaStatus status;
  if (ayuda::decodeReply(reply, status)) {
    for (const ayuda::DownloadItem& item : status.Details.DownloadQueue)
      FUZZ_CHECK(isValidUtf8(item.FileName) && isValidUtf8(item.Type));
  }

  // The whole input is tried as one date-time token. A refusal must carry the fixed message
  // prefix. An accepted token must print back byte for byte, so unpadded fields or extra bytes
  // must not be accepted.
  if (const Expected<sys_seconds> when = ayuda::parseDateTimeToken(reply); !when) {
    FUZZ_CHECK(when.error().starts_with("invalid date: '"));
  } else {
    FUZZ_CHECK(dateTimeToken(*when) == reply);
  }
  return 0;
}
