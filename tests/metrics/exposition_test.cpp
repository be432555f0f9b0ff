#include "metrics/exposition.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "support/temp_dir.h"

namespace {

TEST(FormatValue, MatchesPrometheusNumberForms) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "0"},
      {-1, "-1"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {30, "30"},
      {0.5, "0.5"},
      {123456, "123456"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {0.0000123, "1.23e-05"},
      {1600000000, "1.6e+09"},
      {1612345678, "1.612345678e+09"},
      {-62135596800, "-6.21355968e+10"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {100000, "100000"},
      {999999, "999999"},
      {1e100, "1e+100"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9223372036854775807.0, "9.223372036854776e+18"},
      {12345.678, "12345.678"},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::formatValue(c.value), c.text) << c.text;
}

}  // namespace

namespace {

// The format must not follow the process locale (a decimal comma would break
// every reader).
TEST(FormatValue, IndependentOfLocale) {
  const test_support::TempDir locales;
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    // Build the locale from Debian's sources into a private directory.
    const std::string cmd = "localedef -i de_DE -f UTF-8 " + (locales / "de_DE.UTF-8");
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "needs Debian's locales package";
    setenv("LOCPATH", locales.path().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  }
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  EXPECT_EQ(metrics::formatValue(0.5), "0.5");
  EXPECT_EQ(metrics::formatValue(1234567), "1.234567e+06");
  std::setlocale(LC_ALL, "C");
}

}  // namespace
