#include "ayuda/db/ayuda-db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "ayuda/db/download_tree.h"
#include "common/directory_reader.h"
#include "common/errno_text.h"
#include "common/logger.h"
#include "common/open_for_reading.h"
#include "common/path.h"
#include "common/poll_loop.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace ayuda {

namespace {

constexpr std::string_view kDesignsQuery =
    "SELECT urn, ExternalAdditionalFilesFolderName from CoreDesigns";

// Read-write and create as flags, narrowed to read-only by the URI's
// mode=ro: the file is never written nor created.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
constexpr int kBusyTimeoutMs = 5000;

// Whether downloadDir/value, cleaned lexically, exists (links followed).
// joined and cleaned are scratch buffers kept by the caller across rows.
bool designPathExists(std::string_view downloadDir, std::string_view value, std::string& joined,
                      std::string& cleaned) {
  joined.assign(downloadDir);
  joined += '/';
  joined += value;
  cleanPathInto(joined, cleaned);
  // A NUL would cut the name short and test another path; no such file can exist.
  if (cleaned.find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(cleaned.c_str(), &st) == 0;
}

}  // namespace

std::string databaseUri(std::string_view path) {
  std::string uri = "file:";
  for (const char c : path) {
    switch (c) {
      case '%':
        uri += "%25";
        break;
      case '?':
        uri += "%3F";
        break;
      case '#':
        uri += "%23";
        break;
      default:
        uri += c;
    }
  }
  uri += "?mode=ro";
  return uri;
}

std::optional<ContentDatabase::FileIdentity> ContentDatabase::pathIdentity() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

Expected<sqlite::Connection*> ContentDatabase::connection() {
  if (connection_ && (!openedIdentity_ || pathIdentity() != openedIdentity_)) disconnect();
  if (connection_) return &*connection_;
  // Other failures are left to SQLite, whose text tells them.
  if (const Expected<UniqueFd, int> file = openForReading(path_); !file && file.error() == EINVAL)
    return fail("open " + uri_ + ": " + errnoText(EINVAL));
  // Taken before SQLite opens the file, as SQLite does not hand out its
  // descriptor: a replacement in between then only costs one more reopen,
  // whereas an identity taken after the open could be the new file's and
  // keep the old connection for good.
  const std::optional<FileIdentity> identity = pathIdentity();
  Expected<sqlite::Connection> opened = sqlite::Connection::open(uri_, kOpenFlags);
  if (!opened) return fail("open " + uri_ + ": " + opened.error());
  for (const Expected<void>& setUp :
       {opened->setBusyTimeout(kBusyTimeoutMs), opened->exec("PRAGMA locking_mode=NORMAL"),
        opened->exec("PRAGMA synchronous=NORMAL")}) {
    if (!setUp) return fail("set up " + uri_ + ": " + setUp.error());
  }
  connection_ = std::move(opened).value();
  openedIdentity_ = identity;
  return &*connection_;
}

Expected<DesignCounts> countDesigns(ContentDatabase& db, std::string_view downloadDir) {
  const Expected<sqlite::Connection*> connection = db.connection();
  if (!connection) return fail(connection.error());
  Expected<sqlite::Statement> rows = (*connection)->prepare(kDesignsQuery);
  if (!rows) return fail("query: " + rows.error());
  DesignCounts counts;
  std::string joined, cleaned;
  for (;;) {
    const Expected<sqlite::Statement::Step> step = rows->step();
    // The rows seen so far are not the table: reporting them as the counts
    // would pass a broken read off as a good one.
    if (!step) return fail("reading rows: " + step.error());
    if (*step == sqlite::Statement::Step::Done) return counts;

    const Expected<std::optional<std::string_view>> urn = rows->text(0);
    if (!urn) return fail("reading urn: " + urn.error());
    if (!*urn) LOG_FATAL("reading a row of CoreDesigns: urn is NULL, not text");
    const Expected<std::optional<std::string_view>> folder = rows->text(1);
    if (!folder) return fail("reading ExternalAdditionalFilesFolderName: " + folder.error());
    // The urn's view stays valid: reading another column converts only that one.
    if (!designPathExists(downloadDir, **urn, joined, cleaned)) ++counts.missing;
    if (*folder) {
      if (!designPathExists(downloadDir, **folder, joined, cleaned)) ++counts.missing;
      ++counts.ftpDesigns;
    }
    ++counts.designs;
  }
}

Expected<DesignCounts> checkDesigns(ContentDatabase& db, const monitorAyudaDBMetrics& metrics,
                                    std::string_view downloadDir) {
  Expected<DesignCounts> counts = countDesigns(db, downloadDir);
  if (!counts) {
    // A fresh connection at the next pass also recovers from a connection
    // left in a bad state.
    db.disconnect();
    LOG_LINE(counts.error());
    LOG_LINE("Failed to query Ayuda DB");
    return counts;
  }
  metrics.missingFiles.set(static_cast<double>(counts->missing));
  metrics.scheduledFiles.withLabelValues({"standard"}).set(static_cast<double>(counts->designs));
  metrics.scheduledFiles.withLabelValues({"ftp"}).set(static_cast<double>(counts->ftpDesigns));
  return counts;
}

DownloadFoldersPass checkDownloadFolders(const monitorAyudaDBMetrics& metrics,
                                         const std::string& downloadDir) {
  DownloadFoldersPass result;
  NewestModTimeVisitor visitor(
      [](const std::string& path) { logger::bare("Failed to get info for path " + path + "\n"); });
  DirNames entries;
  struct Folder {
    size_t entry;
    int64_t modTime;
  };
  std::vector<Folder> folders;

  const UniqueFd dir = openDirectory(downloadDir);
  bool listed = dir && entries.read(dir.get());
  for (size_t i = 0; listed && i < entries.size(); ++i) {
    struct stat st;
    if (::fstatat(dir.get(), entries[i], &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      listed = false;
    } else if (S_ISDIR(st.st_mode)) {
      folders.push_back({i, st.st_mtim.tv_sec});
    }
  }
  if (!listed) {
    logger::bare("Failed to ls Ayuda download dir\n");
    return result;
  }
  result.listed = true;

  metrics.ftpFileAge.reset();
  const std::string base = cleanPath(downloadDir);
  // Names that are not UTF-8 are published with U+FFFD in place of each bad
  // byte; two of them may then meet in one label, which keeps the newer time.
  std::set<std::string, std::less<>> labels;
  for (const Folder& f : folders) {
    int64_t latest = f.modTime;
    visitor.visit(dir.get(), entries[f.entry], base, &latest);
    const std::string_view name = entries[f.entry];
    const std::string label = isValidUtf8(name) ? std::string(name) : toValidUtf8(name);
    const std::optional<metrics::Gauge> series = metrics.ftpFileAge.tryWithLabelValues({label});
    if (!series) continue;  // the label is valid UTF-8 by now
    if (!labels.insert(label).second) {
      latest = std::max(latest, static_cast<int64_t>(series->value()));
    } else {
      ++result.series;
    }
    series->set(static_cast<double>(latest));
  }
  result.visited = visitor.visited();
  return result;
}

monitorAyudaDBMetrics setupDB(metrics::Registry& registry) {
  metrics::Gauge missingFiles = registry.gauge(
      "dmp_ayuda_undownloaded_designs",
      "The number of designs present in the Ayuda DB but not yet downloaded to disk");
  metrics::GaugeFamily& ftpFileAge = registry.gaugeFamily(
      "dmp_ayuda_ftp_file_age", "The most recent modified file age for Ayuda FTP directories",
      {"directory"});
  metrics::GaugeFamily& scheduledFiles = registry.gaugeFamily(
      "dmp_ayuda_scheduled_designs", "The number of designs present in the Ayuda DB", {"type"});
  return {.missingFiles = missingFiles, .scheduledFiles = scheduledFiles, .ftpFileAge = ftpFileAge};
}

void watchDB(const monitorAyudaDBMetrics& metrics, std::chrono::nanoseconds interval,
             const AyudaDbPaths& paths) {
  startPollLoop(interval, FirstPass::AtOnce,
                [metrics, paths, db = ContentDatabase(paths.database)]() mutable {
                  // A failed pass has said why; the next tick tries again.
                  (void)checkDesigns(db, metrics, paths.downloadDir);
                });
}

void watchFiles(const monitorAyudaDBMetrics& metrics, std::chrono::nanoseconds interval,
                const AyudaDbPaths& paths) {
  startPollLoop(interval, FirstPass::AtOnce, checkDownloadFolders, metrics, paths.downloadDir);
}

void MonitorAyudaDB(const MonitorAyudaDbConfiguration& config, const AyudaDbPaths& paths) {
  const monitorAyudaDBMetrics metrics = setupDB(config.Registry);
  watchDB(metrics, config.PollInterval, paths);
  watchFiles(metrics, config.PollInterval, paths);
}

}  // namespace ayuda
