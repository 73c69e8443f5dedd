// The server's public face: requests and replies as handlers see them, and the
// Server's lifecycle over the listener's Core.
#include "http/server.h"

#include <algorithm>
#include <openssl/crypto.h>
#include <sys/resource.h>

#include "listener.h"
#include "tpack/text.h"

namespace http {

std::optional<std::string> PercentDecoded(std::string_view path) {
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded += path[i];
      continue;
    }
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
  auto core = std::make_shared<Core>();
  core->handler = std::move(handler);
  core->options = options;
  if (core->options.maxConnections == 0) core->options.maxConnections = defaultMaxConnections();
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code ec;
  const auto fail = [&](std::string_view step) {
    return tpack::Fail(
        tpack::Error("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + std::string(step) + ": " + ec.message(),
                     std::error_code(ec.value(), std::generic_category())));
  };
  core->acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("socket");
  core->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  core->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  core->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

Server::Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Server::~Server() {
  shutdown(std::chrono::milliseconds(0));
  {
    // A handler running aside hands its reply to the io_context when done:
    // wait for it, so that its handler is drained below instead of lingering.
    std::unique_lock lock(core_->mu);
    core_->changed.wait(lock, [&] { return core_->asideRunning == 0; });
  }
  core_->drain();
}

std::uint16_t Server::port() const {
  boost::system::error_code ec;
  return core_->acceptor.local_endpoint(ec).port();
}

void Server::start() {
  {
    const std::lock_guard lock(core_->mu);
    if (core_->started || core_->stopped || core_->stopping) return;
    core_->started = true;
  }
  net::post(core_->acceptStrand, [core = core_.get()] { core->accept(); });
  for (int i = 0; i < std::max(1, core_->options.threads); ++i) {
    core_->threads.emplace_back([core = core_.get()] { core->ioc.run(); });
  }
}

void Server::beginShutdown() {
  if (core_->stopping.exchange(true)) return;
  net::post(core_->acceptStrand, [core = core_.get()] {
    boost::system::error_code ignored;
    core->acceptor.close(ignored);
    core->acceptRetry.cancel();
  });

  // A parked session's only reference: let go of once the lock is released,
  // as a session's destructor takes the lock.
  std::shared_ptr<RequestSession> parked;
  {
    const std::lock_guard lock(core_->mu);
    parked = std::move(core_->parked);
  }
  for (const auto& session : core_->liveSessionList()) session->closeForShutdown();
}

bool Server::shutdown(std::chrono::steady_clock::time_point deadline) {
  beginShutdown();
  {
    std::unique_lock lock(core_->mu);
    if (core_->stopped) return core_->asideRunning == 0;
    core_->stopped = true;
    if (!core_->threads.empty()) core_->changed.wait_until(lock, deadline, [&] { return core_->liveSessions == 0; });
  }
  core_->ioc.stop();
  for (auto& thread : core_->threads) thread.join();
  core_->threads.clear();
  core_->finished = true;
  boost::system::error_code ignored;
  core_->acceptor.close(ignored);
  const std::lock_guard lock(core_->mu);
  return core_->asideRunning == 0;
}

}  // namespace http
