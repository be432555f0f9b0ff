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

  EXPECT_EQ(test_support::allSeries(registry),
            (std::map<std::string, double>{{"dmp_ayuda_ftp_file_age{directory=folder}", 4242},
                                           {"dmp_ayuda_scheduled_designs{type=ftp}", 1},
                                           {"dmp_ayuda_scheduled_designs{type=standard}", 1},
                                           {"dmp_ayuda_undownloaded_designs{}", 1}}));
}

}  // namespace
