/*
 * Checks decodeReply, which fills an AyudaStatus or AyudaPlayerStatus from one JSON reply and
 * returns an Expected<void> whose error text is compared whole. Accepted replies are checked
 * through three fields: Status, the LastForwardAndStoreRefreshUtcTime date-time as Unix seconds,
 * and the DownloadQueue length, or through Details.Version for the player form. Rejected replies
 * are grouped by the kind of error text they produce: JSON syntax, a value of the wrong type,
 * nesting too deep, a badly formed date-time, and a date-time naming no real time. Further cases
 * cover case-insensitive member names, duplicate members, unknown members, invalid UTF-8 and lone
 * surrogate escapes.
 */
#include "ayuda/net/player_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ayuda;

namespace {

// The Unix time of 0001-01-01T00:00:00, as the range cases below show. It is also what a fresh
// AyudaStatus reads when no date-time member was decoded, so kZero in a case means the date was
// absent or its parent was null.
constexpr int64_t kZero = -62135596800;
constexpr int64_t kMarch4 = 1614834367;  // 2021-03-04T05:06:07

// The date field is a sys_seconds, so it is reduced to plain signed seconds since 1970 for
// comparison; 1969-12-31T23:59:59 gives -1.
int64_t unixTime(std::chrono::sys_seconds t) { return t.time_since_epoch().count(); }

// Takes a raw JSON token, not a string: callers add the quotes themselves, so null, arrays,
// numbers or bad escapes can be placed where the date-time goes inside Details.
std::string withTime(const std::string& token) {
  return R"({"Details":{"LastForwardAndStoreRefreshUtcTime":)" + token + "}}";
}

// One accepted reply with its expected Status, its date-time as Unix seconds, and its
// DownloadQueue length.
struct StatusCase {
  std::string reply;
  int64_t status;
  int64_t lastRun;
  size_t queue;
};

TEST(DecodeNetworkInfo, AcceptedReplies) {
  const std::vector<StatusCase> cases = {
      {R"({"Status":0,"Details":{"LastForwardAndStoreRefreshUtcTime":"2021-03-04T05:06:07",)"
       R"("DownloadQueue":[{"FileName":"a.mp4","Type":"video"},{"FileName":"b.png","Type":"image"}]}})"
       "\n",
       0, kMarch4, 2},
      // Member names without regard to case, and with escapes in them.
      {R"({"status":5,"details":{"lastforwardandstorerefreshutctime":"2021-03-04T05:06:07",)"
       R"("downloadqueue":[{}]}})",
       5, kMarch4, 1},
      {R"({"STATUS":6,"DETAILS":{"LASTFORWARDANDSTOREREFRESHUTCTIME":"2021-03-04T05:06:07",)"
       R"("DOWNLOADQUEUE":[{"FILENAME":"x","TYPE":"y"}]}})",
       6, kMarch4, 1},
      {R"({"sTaTuS":7,"St\u0061tus":8})", 8, kZero, 0},
      // null and absent members leave zero values.
      {"null", 0, kZero, 0},
      {" \t\r\n null \r\n", 0, kZero, 0},
      {"null\n", 0, kZero, 0},
      {"null\t", 0, kZero, 0},
      {R"({"Status":null ,"Details":{"DownloadQueue":[null , null	]} })", 0, kZero, 2},
      {"{}", 0, kZero, 0},
      {R"({"Status":null,"Details":null})", 0, kZero, 0},
      {R"({"Details":{"DownloadQueue":null}})", 0, kZero, 0},
      {R"({"Details":{"DownloadQueue":[]}})", 0, kZero, 0},
      // Every element counts, whatever it holds.
      {R"({"Details":{"DownloadQueue":[{"FileName":"a"},null,{"Other":[1,{}]}]}})", 0, kZero, 3},
      {R"({"Details":{"DownloadQueue":[{"FileName":null,"Type":null}]}})", 0, kZero, 1},
      // A later duplicate is decoded over the earlier one.
      {R"({"Status":1,"Status":2})", 2, kZero, 0},
      {R"({"Details":{"DownloadQueue":[{},{}],"DownloadQueue":[{}]}})", 0, kZero, 1},
      {R"({"Details":{"DownloadQueue":[{},{}],"DownloadQueue":null}})", 0, kZero, 0},
      {withTime(
           R"("2020-01-01T00:00:00","lastForwardAndStoreRefreshUtcTime":"2021-03-04T05:06:07")"),
       0, kMarch4, 0},
      {R"({"Details":{"DownloadQueue":[{}]},"Details":{"LastForwardAndStoreRefreshUtcTime":)"
       R"("2021-03-04T05:06:07"}})",
       0, kMarch4, 1},
      {R"({"Status":3,"Status":null})", 3, kZero, 0},
      // Members no field knows are ignored, whatever their type.
      {R"({"Status":1,"Details":{"LastDownloadUtcTime":"yesterday","Extra":[true,false,null,)"
       R"(-1.5e-3,{"a":{}}],"Huge":123456789012345678901234567890}})",
       1, kZero, 0},
      // Numbers and escapes elsewhere neither change the value read nor shift the date-time.
      {R"({"Status":12345,"x":[1e400,"\ud800",-0.5],"Details":{"y":"\u00e9\\",)"
       R"("LastForwardAndStoreRefreshUtcTime":"2021-03-04T05:06:07"}})",
       12345, kMarch4, 0},
      // Integer limits.
      {R"({"Status":-0})", 0, kZero, 0},
      {R"({"Status":9223372036854775807})", INT64_MAX, kZero, 0},
      {R"({"Status":-9223372036854775808})", INT64_MIN, kZero, 0},
      // Date-times across the range.
      {withTime(R"("0001-01-01T00:00:00")"), 0, kZero, 0},
      {withTime(R"("1969-12-31T23:59:59")"), 0, -1, 0},
      {withTime(R"("1970-01-01T00:00:00")"), 0, 0, 0},
      {withTime(R"("2020-02-29T12:00:00")"), 0, 1582977600, 0},
      {withTime(R"("9999-12-31T23:59:59")"), 0, 253402300799, 0},
      {withTime(R"("2021-03-04T05:06:07"   )"), 0, kMarch4, 0},
      // Invalid UTF-8 elsewhere does not shift the date-time's token.
      {"{\"x\":\"\xff\xEF\xBF\xBD\xfe\"," + withTime(R"("2021-03-04T05:06:07")").substr(1), 0,
       kMarch4, 0},
  };
  for (const StatusCase& c : cases) {
    // Names the failing reply in any message from the checks below.
    SCOPED_TRACE(c.reply);
    AyudaStatus status;
    // decodeReply writes into the object passed in and reports success or a text error.
    const Expected<void> decoded = decodeReply(c.reply, status);
    // An ASSERT inside the loop ends the whole test at the first case that fails, so later cases
    // are not tried until it passes.
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(status.Status, c.status);
    EXPECT_EQ(unixTime(status.Details.LastForwardAndStoreRefreshUtcTime), c.lastRun);
    EXPECT_EQ(status.Details.DownloadQueue.size(), c.queue);
  }
}

// A null element still becomes an item with empty fields, and the lowercase "type" member is
// matched like "Type".
TEST(DecodeNetworkInfo, DownloadItemsAreDecoded) {
  AyudaStatus status;
  ASSERT_TRUE(decodeReply(
      R"({"Details":{"DownloadQueue":[{"FileName":"a.mp4","Type":"video"},null,{"type":"image"}]}})",
      status));
  const auto& queue = status.Details.DownloadQueue;
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].FileName, "a.mp4");
  EXPECT_EQ(queue[0].Type, "video");
  EXPECT_EQ(queue[1].FileName, "");
  EXPECT_EQ(queue[2].FileName, "");
  EXPECT_EQ(queue[2].Type, "image");
}

// A reply that must be rejected, with the exact error text expected.
struct FailureCase {
  std::string reply;
  std::string failure;
};

// Every parser error carries this prefix in front of the parser's own message.
std::string syntax(const char* what) { return std::string("invalid JSON: ") + what; }
// The error for any non-whitespace text after the root value, whether another value, a stray
// bracket or letters run on as in "nullx".
const std::string kTrailing = syntax("The document root must not be followed by other values.");

// The status object is not inspected after a failure; only the error text is checked.
void expectFailures(const std::vector<FailureCase>& cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.reply);
    AyudaStatus status;
    const Expected<void> decoded = decodeReply(c.reply, status);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.failure);
  }
}

// The root must be one object or null. Other JSON types fail with their type named, a lone "]" is
// reported as an empty document, a raw tab inside a string counts as a bad escape, and a NUL byte
// gets its own message instead of ending the input early.
TEST(DecodeNetworkInfo, RejectsWhatIsNotOneObject) {
  expectFailures({
      {"", syntax("The document is empty.")},
      {" \n", syntax("The document is empty.")},
      {"hello", syntax("Invalid value.")},
      {"{\n",
       syntax("Missing a name for object member.")},  // the first line of pretty-printed JSON
      {"{} {}", kTrailing},
      {"{}x", kTrailing},
      {"{}}", kTrailing},
      {"null null", kTrailing},
      {"null\nnull", kTrailing},
      {"null x", kTrailing},
      {"nullx", kTrailing},
      {"null]", kTrailing},
      {"nul", syntax("Invalid value.")},
      {R"({"x":[1,]})", syntax("Invalid value.")},
      {R"({"x":{"a":1,}})", syntax("Missing a name for object member.")},
      {R"({"x":nulx})", syntax("Invalid value.")},
      {R"({"x":tru})", syntax("Invalid value.")},
      {R"({"x":01})", syntax("Missing a comma or '}' after an object member.")},
      {R"({"x":1.})", syntax("Miss fraction part in number.")},
      {R"({"x":"\q"})", syntax("Invalid escape character in string.")},
      {"{\"x\":\"a\tb\"}", syntax("Invalid escape character in string.")},
      {R"({x:1})", syntax("Missing a name for object member.")},
      {R"({"x" 1})", syntax("Missing a colon after a name of object member.")},
      // A NUL byte ends no reply early, and an escape cut off ends no string.
      {std::string("{}\0", 3), syntax("a NUL byte")},
      {std::string("{\"x\":\"a\0b\"}", 11), syntax("a NUL byte")},
      {R"({"x":"\)", syntax("Invalid escape character in string.")},
      {R"({"x":"\ud800)", syntax("Missing a closing quotation mark in string.")},
      {R"({"x":"\u12G4"})", syntax("Incorrect hex digit after \\u escape in string.")},
      {R"({"x":"\ud800\udc0"})", syntax("Incorrect hex digit after \\u escape in string.")},
      {"]", syntax("The document is empty.")},
      {"[]", "cannot decode a JSON array into AyudaStatus (an object)"},
      {R"("{}")", "cannot decode a JSON string into AyudaStatus (an object)"},
      {"1", "cannot decode a JSON number into AyudaStatus (an object)"},
      {"true", "cannot decode a JSON boolean into AyudaStatus (an object)"},
  });
}

// A wrong type fails the whole reply, even when a later duplicate holds a good value. Status must
// be written as a plain integer within the 64-bit range; 1.0 and 1e3 are refused, and the error
// echoes the number exactly as written.
TEST(DecodeNetworkInfo, WrongTypesFailTheWholeReply) {
  expectFailures({
      {R"({"Status":"1"})", "cannot decode a JSON string into Status (a 64-bit integer)"},
      {R"({"Status":true})", "cannot decode a JSON boolean into Status (a 64-bit integer)"},
      {R"({"Status":1.0})", "cannot decode the JSON number 1.0 into Status (a 64-bit integer)"},
      {R"({"Status":1e3})", "cannot decode the JSON number 1e3 into Status (a 64-bit integer)"},
      {R"({"Status":9223372036854775808})",
       "cannot decode the JSON number 9223372036854775808 into Status (a 64-bit integer)"},
      {R"({"Status":-9223372036854775809})",
       "cannot decode the JSON number -9223372036854775809 into Status (a 64-bit integer)"},
      {R"({"Details":[]})", "cannot decode a JSON array into Details (an object)"},
      {R"({"Details":"x"})", "cannot decode a JSON string into Details (an object)"},
      {R"({"Details":{"DownloadQueue":{}}})",
       "cannot decode a JSON object into DownloadQueue (an array)"},
      {R"({"Details":{"DownloadQueue":[{},1]}})",
       "cannot decode a JSON number into DownloadQueue element (an object)"},
      {R"({"Details":{"DownloadQueue":["a.mp4"]}})",
       "cannot decode a JSON string into DownloadQueue element (an object)"},
      {R"({"Details":{"DownloadQueue":[[]]}})",
       "cannot decode a JSON array into DownloadQueue element (an object)"},
      {R"({"Details":{"DownloadQueue":[{"FileName":1}]}})",
       "cannot decode a JSON number into FileName (a string)"},
      {R"({"Details":{"DownloadQueue":[{"Type":["video"]}]}})",
       "cannot decode a JSON array into Type (a string)"},
      // Also when the good value comes later, and when the reply is otherwise fine.
      {R"({"Status":"1","Status":1})",
       "cannot decode a JSON string into Status (a 64-bit integer)"},
      {R"({"Status":{},"Details":{"LastForwardAndStoreRefreshUtcTime":"2021-03-04T05:06:07"}})",
       "cannot decode a JSON object into Status (a 64-bit integer)"},
      // Syntax errors in members no field knows.
      {R"({"Other":[1,2,}, "Status":1})", syntax("Invalid value.")},
      {R"({"Details":{"Other":"\x"}})", syntax("Invalid escape character in string.")},
  });
}

// Members no field takes are skipped, not converted: any number JSON can
// write passes, but what JSON cannot write still fails the reply.
TEST(DecodeNetworkInfo, IgnoredNumbersAreCheckedNotConverted) {
  // Values no field could hold: beyond the double range, beyond int64, 400 digits long, or with
  // fractions and exponents.
  for (const std::string& number : std::vector<std::string>{
           "1e400", "-1e400", "1E-400", "0.1e+9999", "-0", "123456789012345678901234567890",
           "18446744073709551616", "-9223372036854775809", "0e0", "1.5", std::string(400, '9'),
           "-" + std::string(400, '9') + ".5e-400"}) {
    SCOPED_TRACE(number);
    // Each number is tried at the top level, twice in an array inside Details, and inside a queue
    // item.
    for (const std::string& reply :
         {R"({"x":)" + number + "}", R"({"Details":{"x":[)" + number + ", " + number + "]}}",
          R"({"Details":{"DownloadQueue":[{"x":)" + number + " }]}}"}) {
      AyudaStatus status;
      const Expected<void> decoded = decodeReply(reply, status);
      EXPECT_TRUE(decoded) << reply << ": " << decoded.error();
    }
    // The player form skips unknown numbers in the same way.
    AyudaPlayerStatus player;
    const Expected<void> decoded =
        decodeReply(R"({"x":)" + number + R"(,"Details":{"x":)" + number + "}}", player);
    EXPECT_TRUE(decoded) << decoded.error();
  }
  // Malformed numbers still fail with a syntax error, even in members that are otherwise skipped.
  expectFailures({
      {R"({"x":01})", syntax("Missing a comma or '}' after an object member.")},
      {R"({"x":-})", syntax("Invalid value.")},
      {R"({"x":1.})", syntax("Miss fraction part in number.")},
      {R"({"x":.5})", syntax("Invalid value.")},
      {R"({"x":1e})", syntax("Miss exponent in number.")},
      {R"({"x":1e+})", syntax("Miss exponent in number.")},
      {R"({"x":+1})", syntax("Invalid value.")},
      {R"({"x":1x})", syntax("Missing a comma or '}' after an object member.")},
      {R"({"x":[1 2]})", syntax("Missing a comma or ']' after an array element.")},
      {R"({"x":--1})", syntax("Invalid value.")},
      {R"({"x":0x10})", syntax("Missing a comma or '}' after an object member.")},
  });
}

// The root object is one level, so nested(1023) reaches 1024 containers, and nested(1024) makes
// 1025, which fails.
TEST(DecodeNetworkInfo, NestingIsBounded) {
  const auto nested = [](size_t depth) {
    return R"({"Other":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  AyudaStatus status;
  // With the object around them, 1024 containers deep at most.
  EXPECT_TRUE(decodeReply(nested(1023), status));
  // The second deep enough to exhaust the stack of a walk without a bound.
  for (const size_t depth : {1024, 500000}) {
    // The 500000 case must fail with the same depth error rather than crash.
    const Expected<void> decoded = decodeReply(nested(depth), status);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(),
              "invalid JSON: The JSON document was too deep (too many nested objects and arrays)");
  }
}

// The date-time is checked on its raw JSON token, before escapes are decoded. The token must first
// be exactly 21 bytes, 19 characters plus two quotes. Then it must start with a quote, then have
// hyphens, an uppercase T, colons and digits, and the first fault from the left gives the reason.
TEST(DecodeNetworkInfo, DateTimeFormReasons) {
  const std::string prefix = "invalid date: '";
  const std::string middle = "' did not match yyyy-MM-ddThh:mm:ss format: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "invalid length"},
      {"20210304", "invalid length"},
      {R"("2021-03-04T05:06:07Z")", "invalid length"},
      {R"("2021-03-04T05:06:07.5")", "invalid length"},
      {R"("2021-03-04T05:06:0\u0037")", "invalid length"},
      {R"("2021-03-04T05:06")", "invalid length"},
      {R"(["2021-03-04T05:06:07"])", "invalid length"},
      {R"({"a":"2021-03-04T05:06"})", "invalid length"},
      {"123456789012345678901", "not a quoted string"},
      {R"(["2021-03-04T05:06:"])", "not a quoted string"},
      {R"("2021/03/04T05:06:07")", "missing hyphens"},
      {R"("2021-03/04T05:06:07")", "missing hyphens"},
      {R"("2021-03-04 05:06:07")", "missing T"},
      {R"("2021-03-04t05:06:07")", "missing T"},
      {R"("2021-03-04T05.06:07")", "missing colons"},
      {R"("2021-03-04T05:06.07")", "missing colons"},
      {R"("2021-0a-04T05:06:07")", "invalid digit"},
      {R"("2021-03-04T05:06:0 ")", "invalid digit"},
      {R"("+021-03-04T05:06:07")", "invalid digit"},
      {R"("2021-03-04T05:06:\\")", "invalid digit"},
      // The first offence from the left gives the reason.
      {R"("202a/03-04T05:06:07")", "invalid digit"},
      {R"("2021-03/04 05:06:07")", "missing hyphens"},
      {R"("2021-03-04 05.06:07")", "missing T"},
      // The raw bytes count, before any repair of the text.
      {"\"2021-03-04T05:06:0\xff\"", "invalid digit"},
  };
  for (const auto& [token, reason] : cases) {
    SCOPED_TRACE(token);
    AyudaStatus status;
    const Expected<void> decoded = decodeReply(withTime(token), status);
    ASSERT_FALSE(decoded);
    // The message quotes the token, the expected format and the reason.
    EXPECT_EQ(decoded.error(), prefix + token + middle + reason);
  }
}

// The error must quote the token's bytes exactly, even though the reply around it has invalid
// UTF-8 that the decoder repairs in strings. The byte where the first colon belongs is not a
// colon, so the reason is missing colons.
TEST(DecodeNetworkInfo, DateTimeTokenIsTheOriginalBytes) {
  // Bad bytes and a genuine U+FFFD before the token, bad bytes inside it.
  const std::string token =
      "\"2021-03-04T05\xC3"
      "06:0\xfe\"";
  AyudaStatus status;
  const Expected<void> decoded = decodeReply(
      "{\"x\":\"\xff\xEF\xBF\xBD\xE2\x82\",\"Details\":{\"X\":\"\xC0\","
      "\"LastForwardAndStoreRefreshUtcTime\":" +
          token + "}}",
      status);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "invalid date: '" + token +
                                 "' did not match yyyy-MM-ddThh:mm:ss format: missing colons");
}

// Well-formed text naming no real time fails with a shorter message that has no format clause.
// 2021 is not a leap year, so 02-29 fails here while 2020-02-29 is accepted above. A 60th second
// is refused.
TEST(DecodeNetworkInfo, DateTimesThatNameNoRealTime) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2021-13-01T00:00:00", "month out of range"},
      {"2021-00-01T00:00:00", "month out of range"},
      {"2021-02-30T00:00:00", "day out of range"},
      {"2021-02-29T00:00:00", "day out of range"},
      {"2021-04-31T00:00:00", "day out of range"},
      {"2021-01-00T00:00:00", "day out of range"},
      {"2021-03-04T24:00:00", "hour out of range"},
      {"2021-03-04T23:60:00", "minute out of range"},
      {"2021-03-04T23:59:60", "second out of range"},
  };
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text);
    AyudaStatus status;
    const Expected<void> decoded = decodeReply(withTime("\"" + text + "\""), status);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "invalid date: '" + text + "': " + fault);
  }
}

// Version follows the same rules as the status fields: names match in any case and the last
// duplicate wins. A later Details without Version keeps "a", escapes are decoded, and null or
// absent leaves the string empty.
TEST(DecodePlayerInfo, Versions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Status":0,"Details":{"Version":"2.5.1.7"}})"
       "\n",
       "2.5.1.7"},
      {R"({"status":0,"details":{"version":"lower"}})", "lower"},
      {R"({"STATUS":0,"DETAILS":{"VERSION":"upper"}})", "upper"},
      {R"({"Details":{"Version":"a","Version":"b"}})", "b"},
      {R"({"Details":{"Version":"a"},"Details":{"Other":1}})", "a"},
      {R"({"Details":{"Version":"caf\u00e9 \"x\""}})", "caf\xC3\xA9 \"x\""},
      {"null", ""},
      {R"({"Details":{"Version":null}})", ""},
      {R"({"Details":{}})", ""},
      // Invalid UTF-8 becomes U+FFFD, one for each bad byte.
      {"{\"Details\":{\"Version\":\"v\xff\xfe"
       "1\"}}",
       "v\xEF\xBF\xBD\xEF\xBF\xBD"
       "1"},
      {"{\"Details\":{\"Version\":\"\xE2\x82\"}}", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"{\"Details\":{\"Version\":\"\xED\xA0\x80\"}}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"{\"Details\":{\"Version\":\"\xEF\xBF\xBD\xC0\"}}", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [reply, version] : cases) {
    SCOPED_TRACE(reply);
    AyudaPlayerStatus player;
    const Expected<void> decoded = decodeReply(reply, player);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(player.Details.Version, version);
  }
}

// A surrogate escape that is not half of a pair becomes U+FFFD, in any
// string; an escaped backslash starts no escape.
TEST(DecodePlayerInfo, LoneSurrogatesBecomeTheReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A high surrogate followed by anything but a low one becomes U+FFFD, and the escape after it is
  // decoded on its own. A proper pair gives one four-byte character, and an escaped backslash
  // turns a following "ud800" into plain text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(\ud800)", fffd},
      {R"(\uDBFF)", fffd},
      {R"(\udc00)", fffd},
      {R"(a\ud800b)", "a" + fffd + "b"},
      {R"(\ud800\u0041)", fffd + "A"},
      {R"(\ud800\ud800\udc00)", fffd + "\xF0\x90\x80\x80"},
      {R"(\udc00\ud800)", fffd + fffd},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\ud800\\udc00)", fffd + "\\udc00"},
      {R"(\\ud800)", "\\ud800"},
      {R"(\\\ud800)", "\\" + fffd},
      {R"(\"\ud800\")", "\"" + fffd + "\""},
      {R"(\uFFFD)", fffd},
  };
  for (const auto& [escaped, version] : cases) {
    SCOPED_TRACE(escaped);
    AyudaPlayerStatus player;
    // Lone surrogates are also placed in a member name and in an unknown array, to show they never
    // fail the reply.
    const std::string reply =
        R"({"\udfff":"\ud800","Details":{"Version":")" + escaped + R"(","x":["\udc00"]}})";
    const Expected<void> decoded = decodeReply(reply, player);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(player.Details.Version, version);
  }
  // The same replacement applies to the fields of queue items.
  AyudaStatus status;
  ASSERT_TRUE(decodeReply(
      R"({"Details":{"DownloadQueue":[{"FileName":"\ud800.mp4","Type":"\udc01"}]}})", status));
  ASSERT_EQ(status.Details.DownloadQueue.size(), 1u);
  EXPECT_EQ(status.Details.DownloadQueue[0].FileName, fffd + ".mp4");
  EXPECT_EQ(status.Details.DownloadQueue[0].Type, fffd);
}

// The player form rejects wrong types with the same messages, including for Status, and refuses a
// root that is not an object.
TEST(DecodePlayerInfo, WrongTypesFail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Details":{"Version":2}})", "cannot decode a JSON number into Version (a string)"},
      {R"({"Details":{"Version":["2"]}})", "cannot decode a JSON array into Version (a string)"},
      {R"({"Status":"ok","Details":{"Version":"2"}})",
       "cannot decode a JSON string into Status (a 64-bit integer)"},
      {R"({"Details":true})", "cannot decode a JSON boolean into Details (an object)"},
      {R"([{"Details":{"Version":"2"}}])",
       "cannot decode a JSON array into AyudaPlayerStatus (an object)"},
  };
  for (const auto& [reply, text] : cases) {
    SCOPED_TRACE(reply);
    AyudaPlayerStatus player;
    const Expected<void> decoded = decodeReply(reply, player);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), text);
  }
}

}  // namespace
