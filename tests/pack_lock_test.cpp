// The pack lock every program takes around a read and write of a pack, and the
// ownership locks that tell a live writer's temporary files from a dead one's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <future>
#include <stop_token>
#include <thread>

#include "test_support.h"
#include "tpack/archive.h"
#include "tpack/file_io.h"
#include "tpack/pack_lock.h"
#include "tpack/unique_fd.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Whether some other descriptor holds the folder's or file's lock now.
bool heldElsewhere(const std::string& path) {
  const tpack::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

void backdate(const std::string& path, int seconds) {
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  const struct timespec times[2] = {{st.st_mtime - seconds, 0}, {st.st_mtime - seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(PackLock, ThreadsTakeTurnsAndAStopEndsAWait) {
  TempDir dir;
  const auto pack = dir / "pack";
  auto first = tpack::PackLock::Acquire(pack, {}, /*create=*/true);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(fs::is_directory(pack));

  std::atomic<bool> secondHolds = false;
  auto second = std::async(std::launch::async, [&] {
    auto lock = tpack::PackLock::Acquire(pack);
    secondHolds = lock.has_value();
    return lock;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondHolds);  // still waiting while the first holds it
  first->release();
  EXPECT_TRUE(second.get().has_value());

  auto holder = tpack::PackLock::Acquire(pack);
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return tpack::PackLock::Acquire(pack, stop.get_token()); });
  stop.request_stop();
  EXPECT_ERROR_TEXT(stopped.get(), "cancelado");

  EXPECT_ERROR_TEXT(tpack::PackLock::Acquire(dir / "missing"),
                    "open " + (dir / "missing") + ": No such file or directory");
}

// Another process holds it until it dies, however it dies.
TEST(PackLock, AnotherProcessHoldsItUntilItIsKilled) {
  TempDir dir;
  const auto pack = dir / "pack";
  fs::create_directories(pack);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = tpack::PackLock::Acquire(pack);
    (void)!::write(ready[1], lock ? "y" : "n", 1);
    ::pause();
    ::_exit(0);
  }
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');
  EXPECT_TRUE(heldElsewhere(pack));
  EXPECT_FALSE(tpack::PackLock::AcquireNew(pack).has_value());

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(tpack::PackLock::Acquire(pack).has_value());
  ::close(ready[0]);
  ::close(ready[1]);
}

// An import puts a new tree in place by a rename while others wait for the
// old one: a waiter must end up holding what the name holds now, or two
// writers would hold "the" pack at once.
TEST(PackLock, AWaiterForAFolderSwappedAwayHoldsTheNewOne) {
  TempDir dir;
  const auto pack = dir / "pack";
  const auto staged = dir / "staged";
  fs::create_directories(pack);
  fs::create_directories(staged);
  auto oldTree = tpack::PackLock::Acquire(pack);
  auto newTree = tpack::PackLock::AcquireNew(staged);
  ASSERT_TRUE(oldTree && newTree);

  auto waiter = std::async(std::launch::async, [&] { return tpack::PackLock::Acquire(pack); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, pack.c_str(), RENAME_EXCHANGE), 0);
  oldTree->release();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The waiter got the old tree's lock, saw it renamed away, and waits for the new one.
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  newTree->release();
  auto held = waiter.get();
  ASSERT_TRUE(held.has_value()) << held.error().text();
  EXPECT_TRUE(heldElsewhere(pack));
  EXPECT_FALSE(heldElsewhere(staged));
}

// A writer holds its temporary file until it is in place; a sweep takes only
// what no writer holds, and spares what was made a moment ago.
TEST(AbandonedTemporaries, OnlyThoseNoWriterHoldsAreSwept) {
  TempDir dir;
  const auto project = dir / "pack";
  fs::create_directories(project);
  spit(project + "/manifest.json", R"({"id": "pack"})");
  spit(project + "/big.bin", std::string(4u << 20, 'x'));
  const auto exports = dir / "exports";
  fs::create_directories(exports);

  // Mid-export, the archive's temporary file is held, however old it looks.
  bool looked = false;
  tpack::ArchiveOptions options;
  options.progress = [&](const tpack::ArchiveProgress&) {
    if (looked) return;
    for (const auto& name : namesIn(exports)) {
      if (name.find(".tpack-tmp-") == std::string::npos) continue;
      looked = true;
      backdate(exports + "/" + name, 3600);
      EXPECT_TRUE(heldElsewhere(exports + "/" + name));
      tpack::RemoveAbandonedTemporaries(exports);
      EXPECT_TRUE(fs::exists(exports + "/" + name));
    }
  };
  ASSERT_TRUE(tpack::WriteZip(project, exports + "/pack.tpack", fixedClock(), options).has_value());
  EXPECT_TRUE(looked);
  EXPECT_EQ(namesIn(exports), std::vector<std::string>{"pack.tpack"});

  // What killed writers left: old and held by nobody.
  const std::string abandoned = ".manifest.json.tpack-tmp-abcd1234";
  const std::string fresh = ".icon.png.tpack-tmp-abcd5678";
  const std::string held = ".version.json.tpack-tmp-0000aaaa";
  const std::string lookalike = ".notes.tpack-tmp-short";
  for (const auto& name : {abandoned, fresh, held, lookalike}) spit(project + "/" + name, "partial");
  for (const auto& name : {abandoned, held, lookalike}) backdate(project + "/" + name, 3600);
  const tpack::UniqueFd holder(::open((project + "/" + held).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

  tpack::RemoveAbandonedTemporaries(project);
  EXPECT_FALSE(fs::exists(project + "/" + abandoned));
  EXPECT_TRUE(fs::exists(project + "/" + fresh));
  EXPECT_TRUE(fs::exists(project + "/" + held));
  EXPECT_TRUE(fs::exists(project + "/" + lookalike));
}

}  // namespace
