/*
 * Sends one HTTP/1.1 request to a studio listening on the loopback address and reads its whole
 * reply. readStudioLock takes the port and token from the studio's lock file; requestBridge
 * connects, sends the request with that token in a header, and parses the reply into its status
 * code and body. Every step runs on a non-blocking socket against the same deadline, through
 * waitFor, so a studio that stops answering at any point fails with "no contesta" rather than
 * holding the caller. The request asks for Connection: close, which lets a reply without
 * Content-Length end where the connection does.
 */
#include "studio/bridge_client.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tpack/file_io.h"
#include "tpack/unique_fd.h"

namespace studio {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is computed again on each pass, so retries after EINTR never stretch the
    // deadline; truncation to milliseconds means under 1 ms left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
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
  // A non-blocking connect normally answers EINPROGRESS; the outcome is known once the socket
  // turns writable and is read from SO_ERROR.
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
  // Resumes after each partial send; a send that writes nothing, is interrupted or would block
  // waits for the socket to take more.
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL makes a peer that closed give an EPIPE error here instead of a SIGPIPE.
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

// The value of the reply's Content-Length header, when the head has one.
std::optional<std::size_t> contentLength(std::string_view head) {
  // Starts after the first CRLF, skipping the status line; each pass takes the text up to the next
  // CRLF, and the last line runs to the head's end.
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    const auto next = head.find("\r\n", at + 2);
    const auto line = head.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
    at = next;
    constexpr std::string_view kName = "content-length:";
    // A line no longer than the name has no value, so an empty Content-Length is passed over.
    if (line.size() <= kName.size()) continue;
    bool named = true;
    for (std::size_t i = 0; i < kName.size() && named; ++i) {
      named = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == kName[i];
    }
    if (!named) continue;
    auto value = line.substr(kName.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // "Content-Length:  42" gives 42 once leading spaces go; "42 " or "4x" gives no length, and
    // the search stops at that first named line.
    if (error == std::errc() && end == value.data() + value.size()) return length;
    return std::nullopt;
  }
  return std::nullopt;
}

// The whole reply: its head, then its body by Content-Length, else up to the
// connection's end.
tpack::Result<BridgeReply> readReply(int socket, const std::string& where, Clock::time_point deadline) {
  std::string reply;
  std::size_t headEnd = std::string::npos;
  std::optional<std::size_t> total;  // head and body, once the head is known
  char chunk[4096];
  // Until the head is read total is unknown and the loop runs on; for a head ending at offset 100
  // and a length of 42, total is 100 + 4 + 42 = 146.
  while (!total || reply.size() < *total) {
    const ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
    if (n > 0) {
      reply.append(chunk, static_cast<std::size_t>(n));
      // Checked after each chunk, so a reply is refused as soon as it passes the limit.
      if (reply.size() > kBridgeReplyLimit) return tpack::Fail("el studio de " + where + " respondió demasiado");
      if (headEnd == std::string::npos && (headEnd = reply.find("\r\n\r\n")) != std::string::npos) {
        if (const auto length = contentLength(std::string_view(reply).substr(0, headEnd)))
          total = headEnd + 4 + *length;
      }
    } else if (n == 0 && headEnd != std::string::npos && !total) {
      break;  // a body without a length ends with the connection
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return tpack::Fail("el studio de " + where + " cerró la conexión sin responder");
    } else if (!waitFor(socket, POLLIN, deadline)) {
      return tpack::Fail("el studio de " + where + " no contesta");
    }
  }
  BridgeReply parsed;
  parsed.statusLine = reply.substr(0, reply.find("\r\n"));
  const std::string_view line = parsed.statusLine;
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, and from_chars must take all three as
  // digits.
  if (line.size() < 12 || !line.starts_with("HTTP/1.") ||
      std::from_chars(line.data() + 9, line.data() + 12, parsed.status).ptr != line.data() + 12) {
    return tpack::Fail("el studio de " + where + " respondió " + parsed.statusLine);
  }
  // Bytes past the declared length, should recv bring any, are dropped from the body.
  parsed.body = reply.substr(headEnd + 4, total ? *total - headEnd - 4 : std::string::npos);
  return parsed;
}

}  // namespace

tpack::Result<mcpLockFile> readStudioLock(const std::string& lockPath) {
  auto text = tpack::ReadFile(lockPath);
  if (!text) {
    // A missing lock file means no studio is running and gets a message of its own.
    if (text.error().code() == std::errc::no_such_file_or_directory) {
      return tpack::Fail("no hay ningún studio abierto (no existe " + lockPath + ")");
    }
    return tpack::Fail(tpack::Error::Wrap("no se lee " + lockPath, text.error()));
  }
  auto lock = tpack::json::Unmarshal<mcpLockFile>(*text);
  if (!lock) return tpack::Fail(tpack::Error::Wrap(lockPath + " no es válido", lock.error()));
  if (lock->Port <= 0 || lock->Port > 65535) return tpack::Fail(lockPath + " no nombra un puerto");
  return lock;
}

tpack::Result<BridgeReply> requestBridge(const mcpLockFile& lock, std::string_view method, std::string_view path,
                                         std::string_view body, Clock::time_point deadline) {
  const auto where = "127.0.0.1:" + std::to_string(lock.Port);
  auto socket = connectToStudio(lock.Port, where, deadline);
  if (!socket) return tpack::Fail(socket.error());
  std::string request;
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(where);
  request.append("\r\nX-Tavromodpack-Token: ").append(lock.Token);
  if (!body.empty()) request.append("\r\nContent-Type: application/json");
  if (method == "POST" || !body.empty()) request.append("\r\nContent-Length: " + std::to_string(body.size()));
  request.append("\r\nConnection: close\r\n\r\n").append(body);
  if (auto sent = sendRequest(socket->get(), request, where, deadline); !sent) return tpack::Fail(sent.error());
  return readReply(socket->get(), where, deadline);
}

}  // namespace studio
