// The player log's rule table, tested row by row: the cases come from the
// table (support/rule_lines.h), so a new row needs no test of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ayuda/log/ayuda.h"
#include "support/exposition.h"
#include "support/rule_lines.h"

namespace {

using test_support::RuleLine;

class Counting : public ::testing::Test {
 protected:
  std::vector<double> counts() const {
    std::vector<double> values;
    for (const Metric& rule : rules) values.push_back(rule.Collector.value());
    return values;
  }
  // What each rule has added since before.
  std::vector<double> added(const std::vector<double>& before) const {
    std::vector<double> now = counts();
    for (size_t i = 0; i < now.size(); ++i) now[i] -= before[i];
    return now;
  }

  metrics::Registry registry;
  const std::vector<Metric> rules = ayuda::setup(registry);
  const std::vector<RuleLine> lines = test_support::ruleLines(rules);
};

TEST_F(Counting, EveryRuleRaisesASeriesOfItsOwnFromZero) {
  ASSERT_FALSE(rules.empty());
  const std::map<std::string, double> zero =
      test_support::seriesValues(registry, "dmp_ayuda_errors");
  EXPECT_EQ(zero.size(), rules.size());
  for (const auto& [labels, value] : zero) EXPECT_EQ(value, 0) << labels;
  // Rule i raised i + 1 times: every series then holds a count of its own.
  for (size_t i = 0; i < rules.size(); ++i) {
    for (size_t n = 0; n <= i; ++n) rules[i].Collector.inc();
  }
  std::vector<double> values;
  for (const auto& [labels, value] : test_support::seriesValues(registry, "dmp_ayuda_errors"))
    values.push_back(value);
  std::sort(values.begin(), values.end());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], static_cast<double>(i + 1));
}

TEST_F(Counting, WholeLines) {
  for (const RuleLine& c : lines) {
    SCOPED_TRACE(c.name);
    const std::vector<double> before = counts();
    ayuda::handleMessage({c.line, true}, rules);
    EXPECT_EQ(added(before), c.counts);
  }
}

// Every way of cutting each line into two or three pieces counts as the
// whole line does, also when a text is split between pieces.
TEST_F(Counting, LinesInPiecesCountAsWholeLines) {
  ayuda::AyudaErrorCounter counter(rules);
  uint64_t taken = 0;
  for (const RuleLine& c : lines) {
    SCOPED_TRACE(c.name);
    for (size_t cut1 = 0; cut1 <= c.line.size(); ++cut1) {
      for (size_t cut2 = cut1; cut2 <= c.line.size(); cut2 += 7) {
        const std::vector<double> before = counts();
        const std::string_view line = c.line;
        counter.take({line.substr(0, cut1), false});
        counter.take({line.substr(cut1, cut2 - cut1), false});
        counter.take({line.substr(cut2), true});
        ++taken;
        ASSERT_EQ(added(before), c.counts) << "cut at " << cut1 << " and " << cut2;
      }
    }
  }
  EXPECT_EQ(counter.linesCounted(), taken);
}

TEST_F(Counting, LineFarLongerThanAnyPiece) {
  ayuda::AyudaErrorCounter counter(rules);
  // Many short pieces, every text spread over several of them and repeated,
  // the whole far longer than the matcher keeps.
  const std::string filler(100'000, 'x');
  std::string line = filler;
  for (const Metric& rule : rules) line += rule.Pattern.text() + filler + rule.Pattern.text();
  for (size_t at = 0; at < line.size(); at += 13) {
    counter.take({std::string_view(line).substr(at, 13), at + 13 >= line.size()});
  }
  EXPECT_EQ(counts(), std::vector<double>(rules.size(), 1));
  EXPECT_EQ(counter.linesCounted(), 1u);
}

TEST_F(Counting, AbandonedLineCountsNothingAndLeavesNothingBehind) {
  ayuda::AyudaErrorCounter counter(rules);
  for (const Metric& rule : rules) {
    const std::string& text = rule.Pattern.text();
    counter.take({text, false});
    counter.take({text.substr(0, text.size() / 2), false});
    counter.lineAbandoned();
    // Neither the found text nor the kept head may reach the next line.
    counter.take({text.substr(text.size() / 2), true});
  }
  EXPECT_EQ(counts(), std::vector<double>(rules.size(), 0));
  EXPECT_EQ(counter.linesCounted(), rules.size());
}

TEST_F(Counting, WholeLineAfterPiecedLineStartsAfresh) {
  ayuda::AyudaErrorCounter counter(rules);
  for (const Metric& rule : rules) {
    const std::string& text = rule.Pattern.text();
    counter.take({"..." + text.substr(0, text.size() / 2), false});
    counter.take({"", true});
    counter.take({text.substr(text.size() / 2), true});
  }
  EXPECT_EQ(counts(), std::vector<double>(rules.size(), 0));
  EXPECT_EQ(counter.linesCounted(), 2 * rules.size());
}

// The compiled search must find a text wherever it lies in a haystack of
// any length and miss a text that is one byte off.
TEST(LiteralPattern, AnyLengthAnyPlace) {
  const std::string text = "Open.Splash [i915]*";
  const LiteralPattern found(text), longer(text + "!"), shifted("x" + text);
  for (size_t length : {0, 1, 50, 1023, 4000, 4096, 4097, 300'000}) {
    SCOPED_TRACE(length);
    const std::string filler(length, 'O');
    EXPECT_TRUE(LiteralPattern("").foundIn(filler));
    EXPECT_EQ(LiteralPattern("O").foundIn(filler), length > 0);
    for (const std::string& haystack :
         {text + filler, filler + text,
          filler.substr(0, length / 2) + text + filler.substr(length / 2)}) {
      EXPECT_TRUE(found.foundIn(haystack));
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
