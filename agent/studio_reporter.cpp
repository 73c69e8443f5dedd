#include "agent/studio_reporter.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "studio/lock_file.h"
#include "tpack/file_io.h"
#include "tpack/unique_fd.h"

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// The studio's port and token, from the lock file it keeps while it runs.
tpack::Result<studio::mcpLockFile> readStudioLock(const std::string& lockPath) {
  auto text = tpack::ReadFile(lockPath);
  if (!text) {
    if (text.error().code() == std::errc::no_such_file_or_directory) {
      return tpack::Fail("no hay ningún studio abierto (no existe " + lockPath + ")");
    }
    return tpack::Fail(tpack::Error::Wrap("no se lee " + lockPath, text.error()));
  }
  auto lock = tpack::json::Unmarshal<studio::mcpLockFile>(*text);
  if (!lock) return tpack::Fail(tpack::Error::Wrap(lockPath + " no es válido", lock.error()));
  if (lock->Port <= 0 || lock->Port > 65535) return tpack::Fail(lockPath + " no nombra un puerto");
  return lock;
}

// A non-blocking socket connected to the studio's port on this machine.
tpack::Result<tpack::UniqueFd> connectToStudio(std::int64_t port, const std::string& where,
                                               Clock::time_point deadline) {
  tpack::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return tpack::Fail(tpack::SystemError("socket", where, errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS)
      return tpack::Fail("el studio de " + where + " no acepta la conexión: " + std::strerror(errno));
    if (!waitFor(socket.get(), POLLOUT, deadline)) return tpack::Fail("el studio de " + where + " no contesta");
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return tpack::Fail("el studio de " + where + " no acepta la conexión: " + std::strerror(error));
  }
  return socket;
}

tpack::Status sendRequest(int socket, std::string_view request, const std::string& where, Clock::time_point deadline) {
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return tpack::Fail("el studio de " + where + " cortó la conexión: " + std::strerror(errno));
    } else if (!waitFor(socket, POLLOUT, deadline)) {
      return tpack::Fail("el studio de " + where + " no contesta");
    }
  }
  return {};
}

// The reply's status line, "HTTP/1.1 200 OK": all of the reply that matters.
tpack::Result<std::string> readStatusLine(int socket, const std::string& where, Clock::time_point deadline) {
  std::string reply;
  char chunk[512];
  while (reply.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
    if (n > 0) {
      reply.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return tpack::Fail("el studio de " + where + " cerró la conexión sin responder");
    } else if (!waitFor(socket, POLLIN, deadline)) {
      return tpack::Fail("el studio de " + where + " no contesta");
    }
  }
  return reply.substr(0, reply.find("\r\n"));
}

}  // namespace

tpack::Status postEvent(const std::string& lockPath, const studio::MCPActionEvent& event, Clock::time_point deadline) {
  auto lock = readStudioLock(lockPath);
  if (!lock) return tpack::Fail(lock.error());
  const auto where = "127.0.0.1:" + std::to_string(lock->Port);
  auto socket = connectToStudio(lock->Port, where, deadline);
  if (!socket) return tpack::Fail(socket.error());

  const auto body = tpack::json::Marshal(event, tpack::json::Style::kCompact).value();
  const auto request = "POST /event HTTP/1.1\r\nHost: " + where + "\r\nX-Tavromodpack-Token: " + lock->Token +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
  if (auto sent = sendRequest(socket->get(), request, where, deadline); !sent) return sent;
  auto line = readStatusLine(socket->get(), where, deadline);
  if (!line) return tpack::Fail(line.error());

  const auto status = line->size() >= 12 && line->starts_with("HTTP/1.") ? line->substr(9, 3) : std::string();
  if (status == "200") return {};
  if (status == "401") return tpack::Fail("el studio de " + where + " no acepta el token de " + lockPath + " (401)");
  return tpack::Fail("el studio de " + where + " respondió " + *line);
}

StudioReporter::StudioReporter(std::function<std::string()> lockPath, Log log)
    : lockPath_(std::move(lockPath)), log_(std::move(log)) {}

StudioReporter::~StudioReporter() { close(std::chrono::milliseconds(0)); }

void StudioReporter::post(studio::MCPActionEvent event) {
  {
    const std::lock_guard lock(mu_);
    if (closing_) return;
    queue_.push_back(std::move(event));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void StudioReporter::close(std::chrono::milliseconds budget) {
  {
    const std::lock_guard lock(mu_);
    if (!closing_) {
      closing_ = true;
      drainUntil_ = Clock::now() + budget;
    }
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void StudioReporter::run() {
  for (;;) {
    studio::MCPActionEvent event;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty() || (closing_ && Clock::now() >= drainUntil_)) return;
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    noteOutcome(postEvent(lockPath_(), event, Clock::now() + kReportDeadline));
  }
}

void StudioReporter::noteOutcome(const tpack::Status& outcome) {
  std::string line;
  {
    const std::lock_guard lock(mu_);
    const std::string failure = outcome ? std::string() : outcome.error().text();
    if (failure == lastFailure_) return;
    lastFailure_ = failure;
    line = outcome ? "el studio vuelve a recibir los avisos" : "sin avisar al studio: " + failure;
  }
  log_(line);
}

}  // namespace agent
