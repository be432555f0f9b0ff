#pragma once

// Content checks of the Ayuda player: whether the designs its database
// schedules are on disk, and how fresh each download folder is.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ayuda/db/sqlite.h"
#include "common/expected.h"
#include "metrics/monitor_configuration.h"
#include "metrics/registry.h"

namespace ayuda {

struct AyudaDbPaths {
  // Opened read-only through a URI file name, see databaseUri.
  std::string database = "/opt/ayuda/splashplayer/lib/cache/cache.db";
  std::string downloadDir = "/opt/ayuda/splashplayer/lib/local";
};

using MonitorAyudaDbConfiguration = metrics::PollingMonitorConfiguration;

struct monitorAyudaDBMetrics {
  metrics::Gauge missingFiles;
  metrics::GaugeFamily& scheduledFiles;
  metrics::GaugeFamily& ftpFileAge;
};

// Registers the families and starts watchDB and watchFiles; returns at once.
void MonitorAyudaDB(const MonitorAyudaDbConfiguration& config, const AyudaDbPaths& paths = {});

monitorAyudaDBMetrics setupDB(metrics::Registry& registry);

// The two loops, each on a thread of its own with its own ticker: a pass at
// once, then one every interval. watchDB keeps its database connection from
// pass to pass. Both return at once.
void watchDB(const monitorAyudaDBMetrics& metrics, std::chrono::nanoseconds interval,
             const AyudaDbPaths& paths);
void watchFiles(const monitorAyudaDBMetrics& metrics, std::chrono::nanoseconds interval,
                const AyudaDbPaths& paths);

// "file:" + path + "?mode=ro", with the characters that URIs reserve escaped.
std::string databaseUri(std::string_view path);

// The database handle of watchDB: holds the URI from the start, opens the
// connection when a pass first needs it and keeps it between passes for as
// long as the path still names the file it opened. The player replaces its
// database by renaming a new file over the old one; SQLite goes on reading
// the old, unlinked file without an error, so the handle reopens when the
// path names another file or none. A FIFO or device in the file's place (a
// FIFO would block the open) is refused before SQLite opens it.
class ContentDatabase {
 public:
  explicit ContentDatabase(std::string path) : path_(std::move(path)), uri_(databaseUri(path_)) {}

  // The open connection; opens it first if there is none, or if the path no
  // longer names the file of the one there was.
  Expected<sqlite::Connection*> connection();
  void disconnect() { connection_.reset(); }

 private:
  struct FileIdentity {
    dev_t device;
    ino_t inode;
    bool operator==(const FileIdentity&) const = default;
  };
  std::optional<FileIdentity> pathIdentity() const;

  std::string path_;
  std::string uri_;
  std::optional<sqlite::Connection> connection_;
  // What the path named just before the connection was opened; none when
  // that could not be told, which makes the next pass reopen.
  std::optional<FileIdentity> openedIdentity_;
};

struct DesignCounts {
  int64_t designs = 0;
  int64_t ftpDesigns = 0;
  int64_t missing = 0;
};

// Runs the designs query and checks every row's paths below downloadDir.
// Fails when the query or the reading of its rows fails. A NULL urn ends the
// process with a fatal log line.
Expected<DesignCounts> countDesigns(ContentDatabase& db, std::string_view downloadDir);

// One pass of watchDB: the counts it published, or the failure it logged
// (the connection is then dropped, so the next pass reopens it).
Expected<DesignCounts> checkDesigns(ContentDatabase& db, const monitorAyudaDBMetrics& metrics,
                                    std::string_view downloadDir);

struct DownloadFoldersPass {
  bool listed = false;  // false: the download directory could not be listed
  size_t series = 0;    // series set in ftpFileAge
  size_t visited = 0;   // paths visited in the folders' trees, roots included
};

// One pass of watchFiles.
DownloadFoldersPass checkDownloadFolders(const monitorAyudaDBMetrics& metrics,
                                         const std::string& downloadDir);

}  // namespace ayuda
