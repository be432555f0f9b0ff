#include "displays/x_client.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/unique_fd.h"

namespace displays {

// Shuts the socket down when a wait outlasts its deadline, which ends any
// poll() that libxcb is blocked in. It works on a duplicate of the socket, so
// that it never touches a descriptor number that libxcb has closed and the
// process has reused.
class ConnectionWatchdog {
 public:
  explicit ConnectionWatchdog(int socketFd)
      : fd_(::fcntl(socketFd, F_DUPFD_CLOEXEC, 0)), thread_([this] { run(); }) {}

  ~ConnectionWatchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  bool usable() const { return static_cast<bool>(fd_); }

  void arm(std::chrono::milliseconds limit) {
    {
      std::lock_guard lock(mu_);
      deadline_ = std::chrono::steady_clock::now() + limit;
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (!deadline_) {
        cv_.wait(lock);
      } else if (std::chrono::steady_clock::now() >= *deadline_) {
        if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
        deadline_.reset();
      } else {
        cv_.wait_until(lock, *deadline_);
      }
    }
  }

  const UniqueFd fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool stop_ = false;
  std::thread thread_;
};

// libxcb writes with writev(2), so a server that has closed its end would
// raise SIGPIPE, whose default action ends the process. Held for this thread,
// the signal stays pending and the write fails with EPIPE instead; a pending
// one is taken off before the mask is restored.
class XClient::SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeHeld() {
    if (!sigismember(&old_, SIGPIPE)) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE)) {
        const timespec zero{};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
};

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

UniqueFd connectUnixSocket(const std::string& path, std::chrono::milliseconds timeLimit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return {};
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  // Bounds connect(2) when the server's backlog is full.
  const auto ms = timeLimit.count();
  const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return {};
  return fd;
}

// The root window of a screen, read from the set-up data with every length
// checked against the data's size: libxcb's own iterators trust the server.
std::optional<uint32_t> rootWindow(const xcb_setup_t* setup, unsigned screen) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(setup);
  const size_t size = 8 + 4 * size_t{setup->length};
  if (size < sizeof(xcb_setup_t)) return std::nullopt;
  size_t offset = sizeof(xcb_setup_t) + (size_t{setup->vendor_len} + 3) / 4 * 4 +
                  size_t{setup->pixmap_formats_len} * sizeof(xcb_format_t);
  for (unsigned i = 0; i < setup->roots_len; ++i) {
    if (offset + sizeof(xcb_screen_t) > size) return std::nullopt;
    xcb_screen_t s;
    std::memcpy(&s, bytes + offset, sizeof s);
    if (i == screen) return s.root;
    offset += sizeof(xcb_screen_t);
    for (unsigned d = 0; d < s.allowed_depths_len; ++d) {
      if (offset + sizeof(xcb_depth_t) > size) return std::nullopt;
      xcb_depth_t depth;
      std::memcpy(&depth, bytes + offset, sizeof depth);
      offset += sizeof(xcb_depth_t) + size_t{depth.visuals_len} * sizeof(xcb_visualtype_t);
    }
  }
  return std::nullopt;
}

// Whether a reply holds everything that its counts announce. libxcb reads
// 32 bytes plus the length field's words and leaves the rest to the caller.
bool replyComplete(const void* reply, size_t fixedSize, int (*sizeOf)(const void*)) {
  const size_t size = 32 + 4 * size_t{static_cast<const xcb_generic_reply_t*>(reply)->length};
  return size >= fixedSize && static_cast<size_t>(sizeOf(reply)) <= size;
}

// Waits for the reply to a request sent with cookie: the reply alone when
// it came whole; Refused for an error, or for a reply shorter than its
// counts announce (sizeOf: none where only the fixed fields are read, which
// libxcb always holds); Lost for no answer.
template <class Reply, class Cookie>
std::pair<ReplyStatus, Owned<Reply>> awaitReply(xcb_connection_t* connection, Cookie cookie,
                                                Reply* (*receive)(xcb_connection_t*, Cookie,
                                                                  xcb_generic_error_t**),
                                                int (*sizeOf)(const void*) = nullptr) {
  xcb_generic_error_t* error = nullptr;
  Owned<Reply> reply(receive(connection, cookie, &error));
  const Owned<xcb_generic_error_t> ownedError(error);
  if (!reply) return {ownedError ? ReplyStatus::Refused : ReplyStatus::Lost, nullptr};
  if (sizeOf && !replyComplete(reply.get(), sizeof(Reply), sizeOf))
    return {ReplyStatus::Refused, nullptr};
  return {ReplyStatus::Ok, std::move(reply)};
}

}  // namespace

XClient::XClient(const std::string& socketPath, unsigned screen, const XAuthorisation& auth,
                 std::chrono::milliseconds timeLimit)
    : sigpipe_(std::make_unique<SigpipeHeld>()), timeLimit_(timeLimit) {
  if (!auth.usable) return;
  UniqueFd fd = connectUnixSocket(socketPath, timeLimit);
  if (!fd) return;
  watchdog_ = std::make_unique<ConnectionWatchdog>(fd.get());
  if (!watchdog_->usable()) return;
  std::string name = auth.name, data = auth.data;
  xcb_auth_info_t info{static_cast<int>(name.size()), name.data(), static_cast<int>(data.size()),
                       data.data()};
  watchdog_->arm(timeLimit_);
  // Takes the descriptor over, and closes it on failure too.
  xcb_connection_t* c = xcb_connect_to_fd(fd.release(), name.empty() ? nullptr : &info);
  std::optional<uint32_t> root;
  if (!xcb_connection_has_error(c)) root = rootWindow(xcb_get_setup(c), screen);
  if (!root) {
    xcb_disconnect(c);
    return;
  }
  connection_ = c;
  root_ = *root;
}

XClient::~XClient() {
  if (connection_) xcb_disconnect(connection_);
  watchdog_.reset();
  sigpipe_.reset();
}

bool XClient::initRandr() {
  watchdog_->arm(timeLimit_);
  // Sends QueryExtension once and keeps the answer for the RandR requests.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(connection_, &xcb_randr_id);
  return ext && ext->present;
}

XReply<std::vector<uint32_t>> XClient::screenResources() {
  watchdog_->arm(timeLimit_);
  const auto [status, reply] =
      awaitReply(connection_, xcb_randr_get_screen_resources(connection_, root_),
                 xcb_randr_get_screen_resources_reply, xcb_randr_get_screen_resources_sizeof);
  if (!reply) return {status, {}};
  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_outputs(reply.get());
  return {status,
          std::vector<uint32_t>(
              outputs, outputs + xcb_randr_get_screen_resources_outputs_length(reply.get()))};
}

XReply<OutputInfo> XClient::outputInfo(uint32_t output) {
  watchdog_->arm(timeLimit_);
  const auto [status, reply] =
      awaitReply(connection_, xcb_randr_get_output_info(connection_, output, XCB_CURRENT_TIME),
                 xcb_randr_get_output_info_reply, xcb_randr_get_output_info_sizeof);
  if (!reply) return {status, {}};
  const auto* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(reply.get()));
  return {status,
          {.name = std::string(name, xcb_randr_get_output_info_name_length(reply.get())),
           .crtc = reply->crtc,
           .connection = reply->connection}};
}

XReply<CrtcInfo> XClient::crtcInfo(uint32_t crtc) {
  watchdog_->arm(timeLimit_);
  const auto [status, reply] =
      awaitReply(connection_, xcb_randr_get_crtc_info(connection_, crtc, XCB_CURRENT_TIME),
                 xcb_randr_get_crtc_info_reply);
  if (!reply) return {status, {}};
  return {status,
          {.x = reply->x,
           .y = reply->y,
           .width = reply->width,
           .height = reply->height,
           .rotation = reply->rotation}};
}

}  // namespace displays
