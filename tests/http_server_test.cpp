// The HTTP server met with real sockets in this process: the cap on open
// connections, what happens when descriptors run out, handlers run aside,
// 100 Continue, event streams whose client or server ends them, and what a
// stop closes at once and what it lets finish.
// Requests and replies as clients see them are checked from outside in
// bridge_http_test.py, webhost_test.py and host_abuse_test.py.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"

namespace {

using namespace std::chrono_literals;

// A client socket, closed with the test.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Completes from the listen backlog, whether the server accepts or not.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // What arrives within `wait`, up to the end of a reply's head; "" for nothing,
  // "EOF" when the server closed the connection first.
  std::string receive(std::chrono::milliseconds wait) const {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (got.find("\r\n\r\n") == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return got.empty() ? "EOF" : got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  // The bytes of one read, waiting up to `wait` for them; "" for none.
  std::string receiveOnce(std::chrono::milliseconds wait) const {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return "";
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

  // Whether the server ends the connection within `wait`, after whatever it still sends.
  bool hangsUp(std::chrono::milliseconds wait) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
  }

 private:
  int fd_;
};

const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kGetStream = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";

// "/stream" opens an event stream that nothing writes to; anything else is 200.
std::unique_ptr<http::Server> serve(std::size_t maxConnections) {
  auto server = http::Server::listen(0,
                                     [](const http::Request& request) -> http::Action {
                                       if (request.path == "/stream")
                                         return http::OpenStream{http::Reply{200, {}, ""}, nullptr};
                                       return http::Reply{200, {}, "ok"};
                                     },
                                     // A header deadline far off, so a loaded machine's pauses never close a
                                     // connection the test means to keep: the cap alone decides here.
                                     {.headerTimeout = std::chrono::minutes(1), .maxConnections = maxConnections});
  EXPECT_TRUE(server.has_value()) << server.error().text();
  (*server)->start();
  return std::move(*server);
}

bool isOk(const std::string& head) { return head.starts_with("HTTP/1.1 200"); }

TEST(ServerConnections, AtTheCapTheOldestIdleMakesRoomAndBusyOnesAreKept) {
  const auto server = serve(3);
  Client first(server->port()), second(server->port()), third(server->port());
  // Each served once, so that all three are surely accepted: idle again in this
  // order, first the most recently. A client has its reply a moment before the
  // server's thread gets back to the connection and counts it idle again, and
  // a preempted thread can stretch that moment; the pause keeps the order.
  for (const Client* client : {&second, &third, &first}) {
    client->send(kGet);
    ASSERT_TRUE(isOk(client->receive(5s)));
    std::this_thread::sleep_for(200ms);
  }

  Client fourth(server->port());
  fourth.send(kGet);
  EXPECT_TRUE(isOk(fourth.receive(5s)));
  EXPECT_EQ(second.receive(5s), "EOF") << "the connection idle the longest goes";
  for (const Client* kept : {&first, &third}) {
    kept->send(kGet);
    EXPECT_TRUE(isOk(kept->receive(5s)));
  }

  // Three streams are busy, not idle: a fourth client waits for one to end.
  const auto streams = serve(3);
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(streams->port()));
    open.back()->send(kGetStream);
    ASSERT_TRUE(isOk(open.back()->receive(5s)));
  }
  Client waiting(streams->port());
  waiting.send(kGet);
  EXPECT_EQ(waiting.receive(300ms), "");
  open.front()->close();
  EXPECT_TRUE(isOk(waiting.receive(5s)));
}

// A newcomer accepted while the only connection is in the middle of a request
// waits; when that connection turns idle it makes room at once, as an idle one
// does at the accept, instead of keeping the newcomer out for as long as the
// client keeps it alive.
TEST(ServerConnections, ANewcomerWaitingAtTheCapGetsThePlaceOfTheFirstToTurnIdle) {
  auto server = http::Server::listen(
      0,
      [](const http::Request&) -> http::Action {
        return http::ReadBody{16, [](tpack::Result<std::string> body) { return http::Reply{200, {}, *body}; }};
      },
      {.headerTimeout = std::chrono::minutes(1), .maxConnections = 1});
  ASSERT_TRUE(server.has_value()) << server.error().text();
  (*server)->start();

  Client busy((*server)->port());
  busy.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  ASSERT_EQ(busy.receive(5s), "HTTP/1.1 100 Continue\r\n\r\n");  // its request is read: it is busy
  Client newcomer((*server)->port());
  newcomer.send(kGet);
  EXPECT_EQ(newcomer.receive(300ms), "") << "served while the only place was taken";

  busy.send("hi");
  EXPECT_TRUE(isOk(busy.receive(5s)));
  EXPECT_TRUE(isOk(newcomer.receive(5s)));
  EXPECT_EQ(busy.receive(5s), "EOF") << "the connection that turned idle made room";
}

// The numbers of the descriptors open in this process.
std::set<long> openDescriptors() {
  std::set<long> open;
  DIR* dir = ::opendir("/proc/self/fd");
  for (const dirent* entry; dir != nullptr && (entry = ::readdir(dir)) != nullptr;) {
    if (entry->d_name[0] != '.') open.insert(std::strtol(entry->d_name, nullptr, 10));
  }
  if (dir != nullptr) {
    open.erase(::dirfd(dir));
    ::closedir(dir);
  }
  return open;
}

// The descriptor limit under which exactly `free` more descriptors can be
// opened: new ones take the lowest free numbers, and the limit bounds the number.
rlim_t limitLeaving(std::size_t free) {
  const auto open = openDescriptors();
  long number = 0;
  for (; free > 0; ++number) {
    if (!open.contains(number)) --free;
  }
  return static_cast<rlim_t>(number);
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(ServerConnections, OutOfDescriptorsAcceptPausesUntilOneFreesUp) {
  constexpr int kStreams = 10;
  const auto server = serve(1000);  // far above what the descriptor limit allows
  {
    // Every kind of reply once while descriptors are plenty, a stream's end
    // included: UBSan's first check of a type opens a pipe of its own, and one
    // that cannot reads as a bad object. Then the server's ends close.
    const std::size_t before = openDescriptors().size();
    Client warmUp(server->port());
    warmUp.send(kGet);
    ASSERT_TRUE(isOk(warmUp.receive(5s)));
    warmUp.close();
    Client warmStream(server->port());
    ASSERT_TRUE(warmStream.open());
    warmStream.send(kGetStream);
    ASSERT_TRUE(isOk(warmStream.receive(5s)));
    warmStream.close();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (openDescriptors().size() > before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }

  // Room for the streams' two ends each, and for one client more, whose
  // server end then cannot be accepted. Nothing is idle: none can make room.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = limitLeaving(2 * kStreams + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};

  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<Client>(server->port()));
    ASSERT_TRUE(streams.back()->open());
    streams.back()->send(kGetStream);
    ASSERT_TRUE(isOk(streams.back()->receive(5s))) << "stream " << i;
  }
  Client pending(server->port());
  ASSERT_TRUE(pending.open());
  pending.send(kGet);
  EXPECT_EQ(pending.receive(200ms), "");

  // Every accept fails now: the server must not retry at once, over and over.
  const double cpuBefore = cpuSeconds();
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpuSeconds() - cpuBefore, 0.1) << "more than 5% of a core while nothing can be accepted";

  streams.front()->close();
  EXPECT_TRUE(isOk(pending.receive(5s))) << "not served once a descriptor was free";
}

}  // namespace

namespace {

// A body's handler handed to an executor: it replies from the executor's
// thread, and a refused job answers 503 and closes the connection.
TEST(ServerAside, HandlersRunOnTheExecutorOrAreRefusedWith503) {
  // Set on the pool's threads, read here: a socket is no synchronisation the
  // thread sanitizer knows of.
  std::mutex mu;
  std::vector<std::thread> threads;
  std::atomic<bool> refuse = false;
  const auto started = [&] {
    const std::lock_guard lock(mu);
    return threads.size();
  };
  auto server = http::Server::listen(0, [&](const http::Request&) -> http::Action {
    return http::ReadBody{16,
                          [](tpack::Result<std::string> body) {
                            return http::Reply{200, {}, *body};
                          },
                          [&](std::function<void()> job) {
                            if (refuse) return false;
                            const std::lock_guard lock(mu);
                            threads.emplace_back(std::move(job));
                            return true;
                          }};
  });
  ASSERT_TRUE(server.has_value()) << server.error().text();
  (*server)->start();
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi";

  Client served((*server)->port());
  served.send(post);
  EXPECT_TRUE(isOk(served.receive(10s)));
  ASSERT_EQ(started(), 1u);
  threads[0].join();

  refuse = true;
  Client refused((*server)->port());
  refused.send(post);
  const auto head = refused.receive(10s);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 503")) << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  EXPECT_EQ(started(), 1u);
}

}  // namespace

namespace {

// "Expect: 100-continue" gets the interim reply exactly when a body is still to
// come, and the final reply then follows the body's fate: kept alive when read
// whole, the connection closed when bytes stay unread or no thread takes the job.
TEST(ServerBody, ExpectContinueGetsTheInterimReplyAndTheBodyDecidesTheRest) {
  auto server = http::Server::listen(0, [](const http::Request& request) -> http::Action {
    http::Executor refuse = [](std::function<void()>) { return false; };
    return http::ReadBody{16,
                          [](tpack::Result<std::string> body) {
                            return http::Reply{200, {}, *body};
                          },
                          request.path == "/refused" ? refuse : http::Executor{}};
  });
  ASSERT_TRUE(server.has_value()) << server.error().text();
  (*server)->start();

  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  struct Case {
    const char* name;
    const char* path;
    std::size_t length;
    const char* status;
    bool ends;
  };
  const Case cases[] = {
      {"a body within the limit", "/", 2, "HTTP/1.1 200", false},
      {"a body past the limit", "/", 100, "HTTP/1.1 200", true},
      {"a job the executor refuses", "/refused", 2, "HTTP/1.1 503", true},
      {"no body to wait for", "/", 0, "HTTP/1.1 200", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client((*server)->port());
    client.send(std::string("POST ") + c.path + " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                std::to_string(c.length) + "\r\n\r\n");
    if (c.length > 0) {
      EXPECT_EQ(client.receive(5s), interim);
      client.send(std::string(c.length, 'b'));
    }
    const auto head = client.receive(5s);
    EXPECT_TRUE(head.starts_with(c.status)) << head;
    if (c.ends) {
      EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
      EXPECT_TRUE(client.hangsUp(5s));
    } else {
      client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
      EXPECT_TRUE(isOk(client.receive(5s)));
    }
  }
}

// A client that hangs up while a chunk larger than the socket's buffers is on
// its way: the stream notices, refuses further chunks and gives its connection
// back. And a shutdown ends an open stream at once.
TEST(ServerStreams, ClientGoneMidWriteEndsTheStreamAndShutdownEndsAnother) {
  std::mutex mu;
  std::shared_ptr<http::Stream> attached;
  const auto latest = [&] {
    const std::lock_guard lock(mu);
    return attached;
  };
  auto server = http::Server::listen(0,
                                     [&](const http::Request& request) -> http::Action {
                                       if (request.path != "/stream") return http::Reply{200, {}, "ok"};
                                       return http::OpenStream{http::Reply{200, {}, ""},
                                                               [&](std::shared_ptr<http::Stream> stream) {
                                                                 const std::lock_guard lock(mu);
                                                                 attached = std::move(stream);
                                                               }};
                                     },
                                     {.headerTimeout = std::chrono::minutes(1), .maxConnections = 1});
  ASSERT_TRUE(server.has_value()) << server.error().text();
  (*server)->start();

  {
    Client reader((*server)->port());
    reader.send(kGetStream);
    ASSERT_TRUE(isOk(reader.receive(5s)));
    const auto stream = latest();
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(stream->send(std::string(std::size_t{64} << 20, 'x')));
    EXPECT_NE(reader.receiveOnce(5s), "") << "the chunk's write has not begun";
    reader.close();  // with bytes unread: a reset

    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(refused = !stream->send("data: more\n\n")) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused) << "the stream still takes chunks for a client that has gone";
  }
  // The only place under the cap is free again.
  Client next((*server)->port());
  next.send(kGet);
  EXPECT_TRUE(isOk(next.receive(5s)));

  Client listening((*server)->port());
  listening.send(kGetStream);
  ASSERT_TRUE(isOk(listening.receive(5s)));
  (*server)->beginShutdown();
  EXPECT_TRUE(listening.hangsUp(5s)) << "the stream outlives the shutdown";
}

}  // namespace

namespace {

// A stop closes at once every connection that waits for its client, wherever
// the client paused: before a request, inside its header, inside its body,
// inside a chunk. A request whose handler is running still gets its reply, and
// the stop then returns well before its deadline instead of waiting for the
// silent clients.
TEST(ServerShutdown, ClosesConnectionsWaitingForTheirClientAtOnceAndLetsAHandlerFinish) {
  std::mutex mu;
  std::vector<std::thread> aside;
  int bodiesAwaited = 0;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  const auto counted = [&] {
    const std::lock_guard lock(mu);
    return std::pair{aside.size(), bodiesAwaited};
  };
  // "/slow" runs its handler on a thread that waits for the release.
  const http::Executor untilReleased = [&](std::function<void()> job) {
    const std::lock_guard lock(mu);
    aside.emplace_back([released, job = std::move(job)] {
      released.wait();
      job();
    });
    return true;
  };
  const auto echo = [](tpack::Result<std::string> body) { return http::Reply{200, {}, body.value_or("")}; };
  auto server = http::Server::listen(0,
                                     [&](const http::Request& request) -> http::Action {
                                       if (request.path == "/slow") return http::ReadBody{1024, echo, untilReleased};
                                       const std::lock_guard lock(mu);
                                       if (request.method == "POST") ++bodiesAwaited;
                                       return http::ReadBody{1024, echo};
                                     },
                                     {.headerTimeout = std::chrono::minutes(1)});
  ASSERT_TRUE(server.has_value()) << server.error().text();
  (*server)->start();
  const auto port = (*server)->port();
  struct Joiner {
    std::promise<void>& release;
    std::vector<std::thread>& threads;
    ~Joiner() {
      try {
        release.set_value();
      } catch (const std::future_error&) {  // released by the test already
      }
      for (auto& thread : threads) thread.join();
    }
  } joiner{release, aside};

  Client handled(port);
  handled.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");

  struct Case {
    const char* name;
    std::string sent;
    bool bodyAwaited;
  };
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\n";
  const Case cases[] = {
      {"silent since the accept", "", false},
      {"idle after a reply", kGet, false},
      {"half a header", post + "Content-Le", false},
      {"1 of 100 body bytes", post + "Content-Length: 100\r\n\r\n{", true},
      {"1 of 100 body bytes, 100 Continue sent", post + "Expect: 100-continue\r\nContent-Length: 100\r\n\r\n{", true},
      {"1 byte of a 16-byte chunk", post + "Transfer-Encoding: chunked\r\n\r\n10\r\n{", true},
  };
  std::vector<std::unique_ptr<Client>> waiting;
  int awaited = 0;
  for (const auto& c : cases) {
    waiting.push_back(std::make_unique<Client>(port));
    if (!c.sent.empty()) waiting.back()->send(c.sent);
    if (c.sent == kGet) {
      ASSERT_TRUE(isOk(waiting.back()->receive(5s)));
    }
    awaited += c.bodyAwaited ? 1 : 0;
  }
  // Every header in: the server waits for those bodies, and runs the handler aside.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (counted() != std::pair{std::size_t{1}, awaited} && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(counted(), (std::pair{std::size_t{1}, awaited}));

  constexpr auto kDeadline = 10s;
  std::chrono::steady_clock::duration took{};
  bool finished = false;
  std::thread stopping([&] {
    const auto began = std::chrono::steady_clock::now();
    finished = (*server)->shutdown(kDeadline);
    took = std::chrono::steady_clock::now() - began;
  });
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(waiting[i]->hangsUp(2s)) << "the stop waits for a silent client";
  }
  release.set_value();
  const auto head = handled.receive(5s);
  EXPECT_TRUE(isOk(head)) << head;
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  stopping.join();
  EXPECT_TRUE(finished);
  EXPECT_LT(took, kDeadline / 2) << "the stop waited for a silent client";
}

}  // namespace
