#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/exposition.h"

namespace {

using test_support::exposition;

TEST(Registry, EmptyAtCreation) {
  metrics::Registry r;
  EXPECT_TRUE(r.snapshot().empty());
  EXPECT_EQ(exposition(r), "");
}

TEST(Registry, FamiliesSeriesAndLabelsInByteOrder) {
  metrics::Registry r;
  metrics::Gauge g = r.gauge("dmp_z", "last by name");
  auto& outputs = r.gaugeFamily("dmp_x_outputs", "The outputs", {"rotation", "name"});
  metrics::CounterFamily& errors = r.counterFamily("dmp_a_errors", "Errors", {"type"});
  auto& empty = r.gaugeFamily("dmp_m_empty", "never filled", {"x"});
  (void)empty;

  errors.withLabelValues({"b"}).inc();
  errors.withLabelValues({"B"});
  outputs.withLabelValues({"normal", "HDMI-1"}).set(1);
  outputs.withLabelValues({"left", "DP-1"}).set(1);
  outputs.withLabelValues({"inverted", "DP-1"}).set(2);
  g.set(3);

  EXPECT_EQ(exposition(r),
            "# HELP dmp_a_errors Errors\n"
            "# TYPE dmp_a_errors counter\n"
            "dmp_a_errors{type=\"B\"} 0\n"
            "dmp_a_errors{type=\"b\"} 1\n"
            "# HELP dmp_x_outputs The outputs\n"
            "# TYPE dmp_x_outputs gauge\n"
            "dmp_x_outputs{name=\"DP-1\",rotation=\"inverted\"} 2\n"
            "dmp_x_outputs{name=\"DP-1\",rotation=\"left\"} 1\n"
            "dmp_x_outputs{name=\"HDMI-1\",rotation=\"normal\"} 1\n"
            "# HELP dmp_z last by name\n"
            "# TYPE dmp_z gauge\n"
            "dmp_z 3\n");
}

TEST(Registry, SameLabelValuesSameSeries) {
  metrics::Registry r;
  auto& f = r.counterFamily("c", "h", {"type"});
  const metrics::Counter a = f.withLabelValues({"x"});
  a.inc();
  f.withLabelValues({"x"}).inc();
  EXPECT_EQ(a.value(), 2);
  EXPECT_EQ(f.withLabelValues({"x"}).value(), 2);
}

TEST(Registry, ResetDropsTheFamilyFromTheFileUntilRefilled) {
  metrics::Registry r;
  auto& f = r.gaugeFamily("dmp_ayuda_ftp_file_age", "Age", {"directory"});
  f.withLabelValues({"a"}).set(5);
  f.reset();
  EXPECT_EQ(exposition(r), "");
  f.withLabelValues({"b"}).set(1e6);
  EXPECT_EQ(exposition(r),
            "# HELP dmp_ayuda_ftp_file_age Age\n# TYPE dmp_ayuda_ftp_file_age gauge\n"
            "dmp_ayuda_ftp_file_age{directory=\"b\"} 1e+06\n");
}

TEST(Registry, RefusesBadLabelValues) {
  metrics::Registry r;
  auto& f = r.gaugeFamily("g", "h", {"name", "rotation"});
  EXPECT_FALSE(f.tryWithLabelValues({"only one"}));
  EXPECT_FALSE(f.tryWithLabelValues({"a", "b", "c"}));
  EXPECT_FALSE(f.tryWithLabelValues({"bad\xFF", "normal"}));
  EXPECT_EQ(exposition(r), "");  // a refused value never reaches the file
  EXPECT_TRUE(f.tryWithLabelValues({"ok", "normal"}));
}

TEST(Registry, EscapesHelpAndLabelValues) {
  metrics::Registry r;
  r.gaugeFamily("g", "say \"hi\" \\ back\nslash", {"v"})
      .withLabelValues({"q\"uote \\ and\nnewline"})
      .set(-0.0);
  EXPECT_EQ(exposition(r),
            "# HELP g say \"hi\" \\\\ back\\nslash\n"
            "# TYPE g gauge\n"
            "g{v=\"q\\\"uote \\\\ and\\nnewline\"} 0\n");
}

TEST(RegistryDeath, RefusedRegistrationsEndTheProcess) {
  const struct {
    const char* name;
    std::vector<std::string> labels;
  } cases[] = {
      {"", {}},
      {"1abc", {}},
      {"bad-name", {}},
      {"ok", {"bad-label"}},
      {"ok", {"__reserved"}},
      {"ok", {"a", "a"}},
      {"ok", {"1x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          metrics::Registry r;
          r.gaugeFamily(c.name, "h", c.labels);
        },
        testing::ExitedWithCode(1), "cannot register metric")
        << c.name;
  }
  EXPECT_EXIT(
      {
        metrics::Registry r;
        r.gauge("dup", "h");
        r.counterFamily("dup", "h", {"type"});
      },
      testing::ExitedWithCode(1), "duplicate");
}

TEST(Registry, AcceptsValidNames) {
  EXPECT_TRUE(metrics::isValidMetricName("dmp_x:y_9"));
  EXPECT_TRUE(metrics::isValidMetricName(":a"));
  EXPECT_TRUE(metrics::isValidLabelName("_x9"));
  EXPECT_FALSE(metrics::isValidLabelName("a:b"));
}

// Concurrent increments are never lost, and snapshots taken meanwhile see
// consistent families while series come and go.
TEST(RegistryConcurrency, UpdatesAndSnapshotsFromManyThreads) {
  metrics::Registry r;
  auto& counters = r.counterFamily("c", "h", {"type"});
  auto& gauges = r.gaugeFamily("g", "h", {"directory"});
  constexpr int kThreads = 4, kIncrements = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      const metrics::Counter s = counters.withLabelValues({"shared"});
      for (int i = 0; i < kIncrements; ++i) s.inc();
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      gauges.reset();
      gauges.withLabelValues({std::to_string(i % 7)}).set(i);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      for (const auto& f : r.snapshot()) {
        for (size_t k = 1; k < f.series.size(); ++k)
          EXPECT_LT(f.series[k - 1].labels[0].value, f.series[k].labels[0].value);
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) r.gauge("late_" + std::to_string(i), "h").set(i);
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counters.withLabelValues({"shared"}).value(), kThreads * kIncrements);
  EXPECT_EQ(r.snapshot().size(), 52u);
}

}  // namespace
