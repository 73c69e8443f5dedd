// One studio per data directory: the claim, and what another start meets when
// the studio holding the directory cannot be reached. Holders are real
// processes; reaching a real studio is checked from outside in
// bridge_http_test.py and desktop_test.py.
#include "studio/single_instance.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;

// A process of its own that holds the data directory until it is killed.
class Holder {
 public:
  explicit Holder(const std::string& dataDir) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      auto claim = studio::InstanceClaim::take(dataDir);
      const char held = claim && *claim ? 'y' : 'n';
      (void)::write(ready[1], &held, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    holds_ = pid_ > 0 && ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
  }
  ~Holder() { kill(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool holds() const { return holds_; }
  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool holds_ = false;
};

// The id of a process that has ended.
pid_t endedProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

void writeLock(const TempDir& data, std::int64_t pid, int port) {
  testing_support::spit(data / "studio.lock", R"({"pid": )" + std::to_string(pid) + R"(, "port": )" +
                                                  std::to_string(port) + R"(, "token": ")" + std::string(48, 'a') +
                                                  R"(", "started_at": "2026-12-14T05:50:42Z"})");
}

TEST(InstanceClaim, OneHolderAtATimeEvenWithinOneProcess) {
  TempDir root;
  const auto dir = root / "no/such/dir";  // made for the claim
  auto first = studio::InstanceClaim::take(dir);
  ASSERT_TRUE(first && *first) << (first ? "not held" : first.error().text());
  struct stat info {};
  ASSERT_EQ(::stat((dir + "/studio.instance").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto second = studio::InstanceClaim::take(dir);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_FALSE(second->has_value()) << "two claims on one data directory";
  EXPECT_TRUE(studio::InstanceClaim::take(root / "other").value().has_value()) << "other directories stay free";

  first->reset();
  EXPECT_TRUE(studio::InstanceClaim::take(dir).value().has_value()) << "a released claim is free again";
}

TEST(InstanceClaim, AKilledStudioNeverBlocksTheNextStart) {
  TempDir data;
  Holder holder(data.path());
  ASSERT_TRUE(holder.holds());
  EXPECT_FALSE(studio::InstanceClaim::take(data.path()).value().has_value());
  // Killed as a crash would end it: its studio.lock stays behind, naming it.
  writeLock(data, holder.pid(), 1);
  std::thread killer([&] {
    std::this_thread::sleep_for(300ms);
    holder.kill();
  });
  // Waiting on the holder, which never answers, until it is gone.
  auto start = studio::claimOrReach(data.path(), true, 10s);
  killer.join();
  ASSERT_TRUE(start.has_value()) << start.error().text();
  EXPECT_TRUE(start->claim.has_value());

  // The lock file of the dead studio alone blocks nothing, and costs no wait.
  start->claim.reset();
  const auto began = std::chrono::steady_clock::now();
  const auto again = studio::claimOrReach(data.path(), true, 10s);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_TRUE(again->claim.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

TEST(ClaimOrReach, AHolderThatNeverAnswersIsGivenUpOnWithTheReason) {
  TempDir data;
  Holder holder(data.path());
  ASSERT_TRUE(holder.holds());
  const int closedPort = [] {
    // A port that was free a moment ago; nothing listens on it now.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }();
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string reason;
  };
  const Case cases[] = {
      {"no lock file yet", [] {}, "no hay ningún studio abierto"},
      {"a dead process's lock file", [&] { writeLock(data, endedProcess(), closedPort); }, "ya no existe"},
      {"a lock file that is not one", [&] { testing_support::spit(data / "studio.lock", "{"); }, "no es válido"},
      {"a bridge that is gone", [&] { writeLock(data, holder.pid(), closedPort); }, "no acepta la conexión"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((data / "studio.lock").c_str());
    c.prepare();
    const auto began = std::chrono::steady_clock::now();
    const auto start = studio::claimOrReach(data.path(), false, 300ms);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(start.has_value());
    const auto text = start.error().text();
    EXPECT_TRUE(text.starts_with("otro estudio tiene abierto " + data.path() + " y no contesta: ")) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_EQ(text.find(std::string(48, 'a')), std::string::npos) << "the token is a secret";
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s) << "hang guard";
  }
}

}  // namespace
