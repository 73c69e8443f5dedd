// The server's public face: requests and replies as handlers see them, and the
// Server, a handle on the listener's Core.
#include "http/server.h"

#include <algorithm>
#include <openssl/crypto.h>
#include <sys/resource.h>

#include "listener.h"
#include "tpack/text.h"

namespace http {

// Each %XX escape becomes the byte its two hex digits give, and every other character is copied as
// it is. An escape cut short by the end of the input, or holding a non-hex digit, makes the whole
// result nullopt. For example, "a%41b" gives "aAb", while "a%4" and "a%zz" give nullopt.
std::optional<std::string> PercentDecoded(std::string_view path) {
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
    // Both digits must lie inside the string: with "%4" at the end, i + 2 equals the size and
    // decoding fails.
    if (i + 2 >= path.size()) return std::nullopt;
    const int high = tpack::HexDigitValue(path[i + 1]), low = tpack::HexDigitValue(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

namespace {

constexpr std::size_t kDescriptorsForFiles = 64;
constexpr std::size_t kMostConnections = 1024;

// Half of the descriptors left after those set aside for files, kept between 8 and 1024. A soft
// limit of 1024 gives (1024 - 64) / 2 = 480, a limit of 64 or less gives 8, and an unlimited or
// unreadable limit gives 1024.
std::size_t defaultMaxConnections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostConnections;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t share = descriptors > kDescriptorsForFiles ? (descriptors - kDescriptorsForFiles) / 2 : 0;
  return std::clamp<std::size_t>(share, 8, kMostConnections);
}

}  // namespace

// ---- Request and Reply ----------------------------------------------------------

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (tpack::EqualsIgnoringAsciiCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Walks the query one &-separated pair at a time and compares the raw name. A name given without
// "=" matches with an empty value, so "a&b=2" gives "" for a and "2" for b.
std::optional<std::string_view> Request::queryParam(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool SameSecret(std::string_view sent, std::string_view expected) {
  // A length mismatch returns before any byte is compared; for equal lengths CRYPTO_memcmp goes
  // through every byte without stopping at the first difference.
  if (sent.empty() || sent.size() != expected.size()) return false;
  return CRYPTO_memcmp(sent.data(), expected.data(), expected.size()) == 0;
}

Reply Reply::error(unsigned status, std::string_view message) {
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          std::string(message) + "\n"};
}

Reply Reply::json(unsigned status, std::string document) {
  document += '\n';
  return {status, {{"Content-Type", "application/json"}}, std::move(document)};
}

// ---- Server -------------------------------------------------------------------------

tpack::Result<std::unique_ptr<Server>> Server::listen(std::uint16_t port, Handler handler, Options options) {
  // A maxConnections of 0 is replaced by a value derived from the process's descriptor limit.
  if (options.maxConnections == 0) options.maxConnections = defaultMaxConnections();
  auto core = std::make_shared<Core>(std::move(handler), options);
  // When binding fails, the listener's error is passed up unchanged and no Server is made.
  if (auto listening = core->listen(port); !listening) return tpack::Fail(listening.error());
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() {
  // Stops first with no grace period, before the aside jobs are waited for.
  shutdown(std::chrono::milliseconds(0));
  // A handler running aside hands its reply to the io_context when done: wait
  // for it, so that its handler is drained below instead of lingering.
  core_->waitForAsideJobs();
  core_->drain();
}

std::uint16_t Server::port() const { return core_->port(); }

void Server::start() { core_->start(); }

void Server::beginShutdown() { core_->beginShutdown(); }

bool Server::shutdown(std::chrono::steady_clock::time_point deadline) { return core_->shutdown(deadline); }

}  // namespace http
