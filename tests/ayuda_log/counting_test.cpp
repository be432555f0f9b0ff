#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ayuda/log/ayuda.h"
#include "support/exposition.h"

namespace {

const std::string kBrowser = "OpenSplash.GUI.Controls.LinuxWebBrowser";
const std::string kStartup = "OpenSplash.ServiceStack.Client - Running OpenSplash";

struct Counts {
  double browser;
  double startup;
  bool operator==(const Counts&) const = default;
};

void PrintTo(const Counts& c, std::ostream* os) {
  *os << "{browser " << c.browser << ", startup " << c.startup << "}";
}

struct Case {
  std::string name;
  std::string line;
  Counts expected;
};

const std::vector<Case> kCases = {
    {"empty line", "", {0, 0}},
    {"browser alone", kBrowser, {1, 0}},
    {"startup alone", kStartup, {0, 1}},
    {"both in one line", kStartup + " then " + kBrowser, {1, 1}},
    {"text three times", kBrowser + kBrowser + " " + kBrowser, {1, 0}},
    {"anywhere in the line",
     "2021-05-01 10:00:00,123 [12] ERROR " + kBrowser + " - failed to load\r",
     {1, 0}},
    {"at the very end", "INFO  [Main] " + kStartup, {0, 1}},
    {"another character for a dot", "OpenSplashXGUI.Controls.LinuxWebBrowser", {0, 0}},
    {"dot for another character", "OpenSplash.ServiceStack.Client . Running OpenSplash", {0, 0}},
    {"other case", "opensplash.gui.controls.linuxwebbrowser", {0, 0}},
    {"text cut short", kBrowser.substr(0, kBrowser.size() - 1), {0, 0}},
    {"start-up text without its tail", "OpenSplash.ServiceStack.Client - Running", {0, 0}},
    {"NUL bytes around", std::string("\0\0", 2) + kStartup + std::string("\0", 1), {0, 1}},
};

class Counting : public ::testing::Test {
 protected:
  Counts counts() const { return {rules[0].Collector.value(), rules[1].Collector.value()}; }

  metrics::Registry registry;
  const std::vector<Metric> rules = ayuda::setup(registry);
};

TEST_F(Counting, SetupRegistersBothSeriesAtZero) {
  EXPECT_EQ(test_support::exposition(registry),
            "# HELP dmp_ayuda_errors The number of times we've seen ayuda errors for this DMP\n"
            "# TYPE dmp_ayuda_errors counter\n"
            "dmp_ayuda_errors{type=\"ayuda-startup\"} 0\n"
            "dmp_ayuda_errors{type=\"linux-web-browser\"} 0\n");
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Pattern.text(), kBrowser);
  EXPECT_EQ(rules[1].Pattern.text(), kStartup);
  // Each rule raises its own series of the family.
  rules[0].Collector.inc();
  rules[1].Collector.inc();
  rules[1].Collector.inc();
  const std::string text = test_support::exposition(registry);
  EXPECT_NE(text.find("dmp_ayuda_errors{type=\"ayuda-startup\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("dmp_ayuda_errors{type=\"linux-web-browser\"} 1\n"), std::string::npos)
      << text;
}

TEST_F(Counting, WholeLines) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Counts before = counts();
    ayuda::handleMessage({c.line, true}, rules);
    EXPECT_EQ((Counts{counts().browser - before.browser, counts().startup - before.startup}),
              c.expected);
  }
}

// Every way of cutting each line into two or three pieces counts as the
// whole line does, also when a text is split between pieces.
TEST_F(Counting, LinesInPiecesCountAsWholeLines) {
  ayuda::AyudaErrorCounter counter(rules);
  uint64_t lines = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (size_t cut1 = 0; cut1 <= c.line.size(); ++cut1) {
      for (size_t cut2 = cut1; cut2 <= c.line.size(); cut2 += 7) {
        const Counts before = counts();
        const std::string_view line = c.line;
        counter.take({line.substr(0, cut1), false});
        counter.take({line.substr(cut1, cut2 - cut1), false});
        counter.take({line.substr(cut2), true});
        ++lines;
        ASSERT_EQ((Counts{counts().browser - before.browser, counts().startup - before.startup}),
                  c.expected)
            << "cut at " << cut1 << " and " << cut2;
      }
    }
  }
  EXPECT_EQ(counter.linesCounted(), lines);
}

TEST_F(Counting, LineFarLongerThanAnyPiece) {
  ayuda::AyudaErrorCounter counter(rules);
  // Many one-byte-short pieces, the texts spread over several of them and
  // repeated, the whole far longer than the matcher keeps.
  const std::string filler(100'000, 'x');
  const std::string line = filler + kBrowser + filler + kStartup + filler + kBrowser;
  for (size_t at = 0; at < line.size(); at += 13) {
    counter.take({std::string_view(line).substr(at, 13), at + 13 >= line.size()});
  }
  EXPECT_EQ(counts(), (Counts{1, 1}));
  EXPECT_EQ(counter.linesCounted(), 1u);
}

TEST_F(Counting, AbandonedLineCountsNothingAndLeavesNothingBehind) {
  ayuda::AyudaErrorCounter counter(rules);
  counter.take({kBrowser, false});
  counter.take({"OpenSplash.ServiceStack.Client - Run", false});
  counter.lineAbandoned();
  // Neither the found text nor the kept tail may reach the next line.
  counter.take({"ning OpenSplash", true});
  EXPECT_EQ(counts(), (Counts{0, 0}));
  EXPECT_EQ(counter.linesCounted(), 1u);
}

TEST_F(Counting, WholeLineAfterPiecedLineStartsAfresh) {
  ayuda::AyudaErrorCounter counter(rules);
  counter.take({"...OpenSplash.GUI.Controls.Linux", false});
  counter.take({"", true});
  counter.take({"WebBrowser", true});
  EXPECT_EQ(counts(), (Counts{0, 0}));
  EXPECT_EQ(counter.linesCounted(), 2u);
}

// The compiled search must find a text wherever it lies in a haystack of
// any length and miss a text that is one byte off.
TEST(LiteralPattern, AnyLengthAnyPlace) {
  const LiteralPattern browser(kBrowser), longer(kBrowser + "!"), shifted("O" + kStartup);
  for (size_t length : {0, 1, 50, 1023, 4000, 4096, 4097, 300'000}) {
    SCOPED_TRACE(length);
    const std::string filler(length, 'O');
    EXPECT_TRUE(LiteralPattern("").foundIn(filler));
    EXPECT_EQ(LiteralPattern("O").foundIn(filler), length > 0);
    for (const std::string& haystack :
         {kBrowser + filler, filler + kBrowser,
          filler.substr(0, length / 2) + kBrowser + filler.substr(length / 2)}) {
      EXPECT_TRUE(browser.foundIn(haystack));
      EXPECT_FALSE(longer.foundIn(haystack));
      EXPECT_FALSE(shifted.foundIn(haystack));
    }
  }
}

TEST(LineMatcher, EmptyTextOccursInEveryLine) {
  metrics::Registry registry;
  metrics::CounterFamily& family = registry.counterFamily("t", "t", {"k"});
  const std::vector<Metric> rules = {{family.withLabelValues({"empty"}), ""},
                                     {family.withLabelValues({"ab"}), "ab"}};
  ayuda::LineMatcher matcher(rules);
  matcher.endLine();
  matcher.feed("a");
  matcher.feed("b");
  matcher.endLine();
  matcher.feed("a");
  matcher.dropLine();
  matcher.feed("b");
  matcher.endLine();
  EXPECT_EQ(rules[0].Collector.value(), 3);
  EXPECT_EQ(rules[1].Collector.value(), 1);
}

}  // namespace
