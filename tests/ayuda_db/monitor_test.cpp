// MonitorAyudaDB: both loops make their first pass at once, in threads of
// their own, while the registry is read concurrently.

#include <gtest/gtest.h>

#include <thread>

#include "ayuda/db/ayuda-db.h"
#include "fixtures.h"
#include "support/exposition.h"
#include "support/temp_dir.h"

using namespace ayuda;

namespace {

using namespace std::chrono_literals;

struct FamilyText {
  const char* name;
  const char* help;
  const char* label;
};

TEST(MonitorAyudaDB, FirstPassesComeAtOnce) {
  // The loops never end: the registry they write must outlive even the
  // destruction of statics at exit.
  static metrics::Registry& registry = *new metrics::Registry;
  static test_support::TempDir dir;
  const std::string download = dir / "local";
  fixtures::makeDir(download + "/folder");
  fixtures::setModTime(download + "/folder", 4242);
  fixtures::makeDesigns(dir / "cache.db", {{"folder", "absent"}});

  MonitorAyudaDB(MonitorAyudaDbConfiguration{1h, registry},
                 AyudaDbPaths{dir / "cache.db", download});

  // Read while the loops write; a full view must come long before an hour.
  std::vector<metrics::FamilySnapshot> snapshot;
  for (int i = 0; i < 1000 && snapshot.size() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
    snapshot = registry.snapshot();
  }
  ASSERT_EQ(snapshot.size(), 3u);
  while (test_support::seriesValues(registry, "dmp_ayuda_scheduled_designs").size() < 2)
    std::this_thread::sleep_for(10ms);
  snapshot = registry.snapshot();

  const FamilyText expected[] = {
      {"dmp_ayuda_ftp_file_age", "The most recent modified file age for Ayuda FTP directories",
       "directory"},
      {"dmp_ayuda_scheduled_designs", "The number of designs present in the Ayuda DB", "type"},
      {"dmp_ayuda_undownloaded_designs",
       "The number of designs present in the Ayuda DB but not yet downloaded to disk", nullptr},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(snapshot[i].name, expected[i].name);
    EXPECT_EQ(snapshot[i].help, expected[i].help);
    EXPECT_EQ(snapshot[i].type, metrics::MetricType::Gauge);
    ASSERT_FALSE(snapshot[i].series.empty());
    if (expected[i].label == nullptr) {
      EXPECT_TRUE(snapshot[i].series[0].labels.empty());
    } else {
      EXPECT_EQ(snapshot[i].series[0].labels.at(0).name, expected[i].label);
    }
  }
  EXPECT_EQ(test_support::seriesValues(registry, "dmp_ayuda_ftp_file_age"),
            (std::map<std::string, double>{{"folder", 4242}}));
  EXPECT_EQ(test_support::seriesValues(registry, "dmp_ayuda_scheduled_designs"),
            (std::map<std::string, double>{{"ftp", 1}, {"standard", 1}}));
  EXPECT_EQ(test_support::seriesValues(registry, "dmp_ayuda_undownloaded_designs"),
            (std::map<std::string, double>{{"", 1}}));
}

}  // namespace
