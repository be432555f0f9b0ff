/*
 * Tests the Xauthority side of a display pass: choosing the file from XAUTHORITY or HOME, reading
 * entries up to a truncated one or a size bound, picking the first entry for this host and
 * display, and turning that entry into what the connection set-up sends. encode builds files byte
 * by byte, so each reader test controls exactly what is on disk. The last test runs whole passes
 * from DisplayPassTest against fakex::Server, once with the file named by XAUTHORITY and once at
 * HOME/.Xauthority, and checks the set-up request the server recorded.
 */
#include "displays/xauthority.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <optional>
#include <vector>

#include "display_test_fixture.h"
#include "fake_x_server.h"

namespace {

using displays::kFamilyLocal;
using displays::kFamilyWild;
using displays::XauthEntry;

// The Xauthority file format: per entry a big-endian family, then address,
// display number, scheme name and data, each a big-endian length and bytes.
std::string encode(const std::vector<XauthEntry>& entries) {
  std::string out;
  // Writes the low 16 bits high byte first: a family of 256 becomes the bytes 1 then 0.
  const auto u16 = [&](size_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
  };
  for (const XauthEntry& e : entries) {
    // The family has no length prefix; the four text fields after it each have one.
    u16(e.family);
    for (const std::string* field : {&e.address, &e.number, &e.name, &e.data}) {
      u16(field->size());
      out += *field;
    }
  }
  return out;
}

std::string hostName() {
  // The buffer starts zeroed and gethostname may fill one byte less than its size, so the last
  // byte stays NUL even when the name is cut.
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

const std::string kCookie = "0123456789abcdef";
const std::string kMit = "MIT-MAGIC-COOKIE-1";

// XAUTHORITY wins when set and non-empty; an empty XAUTHORITY counts as unset; with no usable HOME
// there is no path at all.
TEST(XauthorityPath, XauthorityElseHomeElseNone) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {{{"XAUTHORITY", "/run/auth"}, {"HOME", "/home/u"}}, "/run/auth"},
      {{{"XAUTHORITY", ""}, {"HOME", "/home/u"}}, "/home/u/.Xauthority"},
      {{{"HOME", "/home/u"}}, "/home/u/.Xauthority"},
      {{{"HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The lookup stands in for getenv: a name missing from the case's map gives nullptr.
    const auto path = displays::xauthorityPath([&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(path, c.path);
  }
}

// Only local entries whose address is this host and wild entries of any address apply; an empty
// display number matches every display, and the first applying entry in file order wins.
TEST(FindXauthEntry, FirstEntryForThisHostAndDisplay) {
  const XauthEntry wildAny{kFamilyWild, "", "", kMit, "w"};
  const XauthEntry wild1{kFamilyWild, "elsewhere", "1", kMit, "w1"};
  const XauthEntry local0{kFamilyLocal, "player", "0", kMit, "l0"};
  const XauthEntry localAny{kFamilyLocal, "player", "", kMit, "l"};
  const XauthEntry otherHost{kFamilyLocal, "other", "", kMit, "o"};
  const XauthEntry internet{0, "player", "", kMit, "i"};
  const XauthEntry local10{kFamilyLocal, "player", "10", kMit, "l10"};
  struct Case {
    std::vector<XauthEntry> entries;
    std::string number;
    std::string found;  // Data of the entry found, "" for none
  };
  // The internet entry has the host's address but family 0, so only the local entry after it is
  // found.
  const std::vector<Case> cases = {
      {{}, "0", ""},
      {{otherHost, internet, local0}, "0", "l0"},
      {{otherHost, internet}, "0", ""},
      {{local0, wildAny}, "0", "l0"},
      {{local0, wildAny}, "1", "w"},
      {{wild1, localAny}, "1", "w1"},  // a wild entry's address does not matter
      {{wild1, localAny}, "0", "l"},
      {{local10}, "1", ""},  // display numbers compare as text
      {{local10}, "10", "l10"},
  };
  test_support::TempDir dir;
  for (const Case& c : cases) {
    // Each case overwrites the same file, so no entry from an earlier case carries over.
    const auto e =
        displays::findXauthEntry(dir.write("auth", encode(c.entries)), "player", c.number);
    EXPECT_EQ(e ? e->data : "", c.found);
  }
  // A file that does not exist gives no entry rather than an error.
  EXPECT_FALSE(displays::findXauthEntry(dir / "missing", "player", "0"));
}

// Only the exact, case-sensitive name MIT-MAGIC-COOKIE-1 with exactly 16 bytes of data is sent; no
// entry at all is usable and sends nothing; any other entry is unusable.
TEST(AuthorisationFor, OnlyASixteenByteMagicCookie) {
  struct Case {
    std::optional<XauthEntry> entry;
    bool usable;
    std::string name;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, ""},
      {XauthEntry{kFamilyWild, "", "", kMit, kCookie}, true, kMit},
      {XauthEntry{kFamilyWild, "", "", kMit, kCookie + "0"}, false, ""},
      {XauthEntry{kFamilyWild, "", "", kMit, kCookie.substr(1)}, false, ""},
      {XauthEntry{kFamilyWild, "", "", "XDM-AUTHORIZATION-1", kCookie}, false, ""},
      {XauthEntry{kFamilyWild, "", "", "mit-magic-cookie-1", kCookie}, false, ""},
  };
  for (const Case& c : cases) {
    // nullptr stands for "no entry applied".
    const auto auth = displays::authorisationFor(c.entry ? &*c.entry : nullptr);
    EXPECT_EQ(auth.usable, c.usable);
    EXPECT_EQ(auth.name, c.name);
    // Data accompanies the name: both are empty whenever nothing is sent.
    EXPECT_EQ(auth.data, c.name.empty() ? "" : kCookie);
  }
}

// Reads entries until next() gives none, which happens both at a clean end of file and at a
// truncated entry.
std::vector<XauthEntry> readAll(const std::string& path) {
  // The reader takes ownership of the descriptor through UniqueFd.
  displays::XauthorityReader reader(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  std::vector<XauthEntry> entries;
  while (auto entry = reader.next()) entries.push_back(std::move(*entry));
  return entries;
}

TEST(XauthorityReader, EntriesUpToATruncatedOne) {
  test_support::TempDir dir;
  const std::vector<XauthEntry> entries = {{kFamilyLocal, "player", "0", kMit, kCookie},
                                           {kFamilyWild, "", "", "other", std::string("\0\1", 2)}};
  const std::string bytes = encode(entries);
  // The 9 extra bytes are a family, an address length of 6 and only 5 bytes of "player", so the
  // third entry breaks off inside its address and is dropped.
  const auto read = readAll(dir.write("auth", bytes + bytes.substr(0, 9)));
  ASSERT_EQ(read.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(read[i].family, entries[i].family);
    EXPECT_EQ(read[i].address, entries[i].address);
    EXPECT_EQ(read[i].number, entries[i].number);
    EXPECT_EQ(read[i].name, entries[i].name);
    EXPECT_EQ(read[i].data, entries[i].data);
  }
  // A length the file does not hold ends the entries.
  EXPECT_TRUE(readAll(dir.write("auth", std::string("\xff\xff\xff\xff", 4))).empty());
}

// A FIFO would block the display pass for ever: it gives no entry, and once
// a file takes its place the next pass reads it. A device never ends.
TEST(FindXauthEntry, AFifoOrADeviceGivesNoEntry) {
  test_support::TempDir dir;
  const std::string path = dir / "auth";
  // The FIFO has no writer, so any open or read that waits for one would hang this test.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(displays::findXauthEntry(path, "player", "0"));
  // /dev/zero yields endless zero bytes, which parse as empty entries that never apply.
  EXPECT_FALSE(displays::findXauthEntry("/dev/zero", "player", "0"));
  // Replacing the FIFO at the same path shows that the earlier refusal left no state behind.
  std::filesystem::remove(path);
  dir.write("auth", encode({{kFamilyWild, "", "", kMit, kCookie}}));
  const auto found = displays::findXauthEntry(path, "player", "0");
  EXPECT_EQ(found ? found->data : "", kCookie);
}

// Zero bytes read as empty entries: a big file of them is read only as far
// as the bound, so an entry that applies beyond it is not seen.
TEST(XauthorityReader, ReadsNoFurtherThanTheBound) {
  test_support::TempDir dir;
  const std::string cookie = encode({{kFamilyWild, "", "", kMit, kCookie}});
  // A zero-filled entry is the 2-byte family plus four 2-byte lengths of zero: 10 bytes.
  constexpr size_t kEmptyEntry = 10;
  for (const bool beyond : {false, true}) {
    SCOPED_TRACE(beyond ? "beyond the bound" : "within the bound");
    constexpr size_t kMax = displays::XauthorityReader::kMaxBytes;
    // Both counts are multiples of 10, so the zeros parse as whole empty entries. The cookie entry
    // is 44 bytes (2 + 2 + 2 + 20 + 18); with a bound of 1000 the first count would be 950, ending
    // the cookie at byte 994, and the second 1010, past the bound before the cookie starts.
    const size_t zeros = beyond ? (kMax / kEmptyEntry + 1) * kEmptyEntry
                                : (kMax - cookie.size()) / kEmptyEntry * kEmptyEntry;
    const std::string path = dir.write("auth", std::string(zeros, '\0') + cookie);
    const auto found = displays::findXauthEntry(path, "player", "0");
    EXPECT_EQ(found ? found->data : "", beyond ? "" : kCookie);
  }
}

// The whole connection against a server that insists on a cookie (or not).
TEST_F(DisplayPassTest, XauthorityDecidesWhatTheConnectionSends) {
  const std::string rejected = "Invalid MIT-MAGIC-COOKIE-1 key\n";  // libxcb's note of the refusal
  struct Case {
    std::string what;
    std::optional<std::vector<XauthEntry>> file;  // none: no file
    bool serverWantsCookie;
    int connections;
    std::string sentName;
    std::string message;
  };
  const std::string host = hostName();
  const std::vector<Case> cases = {
      {"wild entry with the cookie", {{{kFamilyWild, "", "", kMit, kCookie}}}, true, 1, kMit, ""},
      {"local entry for this host and display",
       {{{kFamilyLocal, "other-host", "", kMit, "x"}, {kFamilyLocal, host, "0", kMit, kCookie}}},
       true,
       1,
       kMit,
       ""},
      {"wrong cookie",
       {{{kFamilyWild, "", "", kMit, "fedcba9876543210"}}},
       true,
       1,
       kMit,
       rejected + kConnectFailed},
      {"other scheme",
       {{{kFamilyWild, "", "", "XDM-AUTHORIZATION-1", kCookie}}},
       false,
       0,
       "",
       kConnectFailed},
      {"cookie of 15 bytes",
       {{{kFamilyWild, "", "", kMit, kCookie.substr(1)}}},
       false,
       0,
       "",
       kConnectFailed},
      {"no entry applies", {{{kFamilyLocal, "other-host", "", kMit, kCookie}}}, false, 1, "", ""},
      {"no file, server open", std::nullopt, false, 1, "", ""},
      {"no file, server wants a cookie", std::nullopt, true, 1, "", rejected + kConnectFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool viaHome : {false, true}) {
      SCOPED_TRACE(viaHome ? "HOME" : "XAUTHORITY");
      // Each case runs twice, so that both routes of xauthorityPath reach the same file contents.
      const std::string file = viaHome ? env_["HOME"] + "/.Xauthority" : dir_ / "xauth";
      // Removing first means a case without a file really has none, whatever the previous case
      // wrote.
      std::filesystem::remove(file);
      if (viaHome)
        env_.erase("XAUTHORITY");
      else
        env_["XAUTHORITY"] = file;
      // dir_.write takes a path relative to dir_, so HOME here lies inside dir_.
      if (c.file) dir_.write(file.substr(dir_.path().size() + 1), encode(*c.file));
      fakex::Scenario scenario;
      // A server with no required cookie accepts any set-up, which shows what the client sends
      // without refusing it.
      if (c.serverWantsCookie) scenario.requiredCookie = kCookie;
      fakex::Server server(socketPath("X0"), scenario);
      EXPECT_EQ(pass(), c.message);
      EXPECT_EQ(server.connections(), c.connections);
      // An unusable entry makes the pass give up before connecting, so no set-up request exists to
      // check.
      if (c.connections == 0) continue;
      ASSERT_EQ(server.setups().size(), 1u);
      EXPECT_EQ(server.setups()[0].authName, c.sentName);
      // In every case that sends a cookie, the entry used is the last one in the file.
      EXPECT_EQ(server.setups()[0].authData,
                c.sentName.empty() ? "" : (c.file ? c.file->back().data : ""));
    }
  }
}

}  // namespace
