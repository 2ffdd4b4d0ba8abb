// The record beside a named lock: shared by every open handle in every
// process, all zero again once no handle is open (also when its last
// holder died); and, on POSIX, a lock whose shared object a dying creator
// left half set up is set up again.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/child_process.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace gpbus::test {
namespace {

using platform::LockWaitResult;

std::string UniqueLockName(const char* stem) {
  static int n = 0;
  return std::string("GPBUSTEST_") + stem + "_" + std::to_string(++n) + "_" +
         std::to_string(platform::ThreadId());
}

unsigned char* Record(platform::LockHandle lock) {
  return static_cast<unsigned char*>(platform::LockRecord(lock));
}

bool AllZero(const unsigned char* record) {
  for (std::uint32_t i = 0; i < platform::kLockRecordSize; ++i) {
    if (record[i] != 0) return false;
  }
  return true;
}

TEST(LockRecord, SharedWhileAHandleIsOpenAndFreshAfterTheLast) {
  const std::string name = UniqueLockName("record");
  platform::LockHandle first = platform::LockOpen(name.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(Record(first), nullptr);
  EXPECT_TRUE(AllZero(Record(first)));
  Record(first)[0] = 0x5A;
  Record(first)[platform::kLockRecordSize - 1] = 0xA5;

  platform::LockHandle second = platform::LockOpen(name.c_str());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Record(second)[0], 0x5A) << "a second handle sees the record";
  EXPECT_EQ(Record(second)[platform::kLockRecordSize - 1], 0xA5);
  platform::LockClose(first);
  platform::LockHandle third = platform::LockOpen(name.c_str());
  EXPECT_EQ(Record(third)[0], 0x5A) << "kept while one handle stays open";
  platform::LockClose(second);
  platform::LockClose(third);

  platform::LockHandle again = platform::LockOpen(name.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(AllZero(Record(again))) << "no handle was open: a fresh record";
  EXPECT_EQ(platform::LockWait(again, 0), LockWaitResult::kObtained);
  platform::LockRelease(again);
  platform::LockClose(again);
}

TEST(LockRecord, NoLockNoRecord) { EXPECT_EQ(platform::LockRecord(nullptr), nullptr); }

// Another process writes the record and holds its handle until told to go;
// it exits without closing it.
TEST(LockRecord, SharedAcrossProcessesAndFreshOnceItsLastUserDied) {
  const std::string name = UniqueLockName("process_record");
  const std::string held = TempPath("gpbus-record-held");
  const std::string release = TempPath("gpbus-record-release");
  std::remove(held.c_str());
  std::remove(release.c_str());
  ASSERT_EQ(RunSelf({"--hold-record", name, "66", held, release}, false), 0);
  for (int waited = 0; waited < 120000 && !FileExists(held); ++waited) platform::SleepMs(1);
  ASSERT_TRUE(FileExists(held)) << "the helper process did not write the record";

  platform::LockHandle lock = platform::LockOpen(name.c_str());
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(platform::LockWait(lock, 10000), LockWaitResult::kObtained);
  EXPECT_EQ(Record(lock)[0], 66) << "the other process's record";
  platform::LockRelease(lock);
  platform::LockClose(lock);

  if (std::FILE* f = std::fopen(release.c_str(), "w")) std::fclose(f);
  WaitForChildren();
  std::remove(held.c_str());
  std::remove(release.c_str());
  lock = platform::LockOpen(name.c_str());
  ASSERT_NE(lock, nullptr);
  EXPECT_TRUE(AllZero(Record(lock))) << "its only other user died";
  platform::LockClose(lock);
}

#if !defined(_WIN32)

// The shared-memory object as a creator that died part way left it.
std::string ShmPathOf(const std::string& name) { return "/" + name + "." + std::to_string(getuid()); }

void LeaveObject(const std::string& name, off_t size) {
  const int fd = shm_open(ShmPathOf(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  if (size != 0) {
    ASSERT_EQ(ftruncate(fd, size), 0);  // zero-filled: never marked set up
  }
  close(fd);
}

TEST(LockSetUp, ALockWhoseCreatorDiedPartWayIsSetUpAgain) {
  struct Case {
    const char* what;
    off_t size;
  };
  const Case cases[] = {
      {"died after creating the object", 0},
      {"died after sizing it, before the mutex was set up", 256},
      {"died with a smaller object than a lock needs", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueLockName("half_set_up");
    LeaveObject(name, c.size);
    platform::LockHandle lock = platform::LockOpen(name.c_str());
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(platform::LockWait(lock, 0), LockWaitResult::kObtained);
    EXPECT_EQ(platform::LockWait(lock, 0), LockWaitResult::kObtained) << "recursive";
    platform::LockRelease(lock);
    platform::LockRelease(lock);
    // Set up once: a second handle shares the same mutex.
    platform::LockHandle other = platform::LockOpen(name.c_str());
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(platform::LockWait(lock, 0), LockWaitResult::kObtained);
    LockWaitResult elsewhere = LockWaitResult::kObtained;
    std::thread([&] { elsewhere = platform::LockWait(other, 0); }).join();
    EXPECT_EQ(elsewhere, LockWaitResult::kTimedOut) << "one mutex for both handles";
    Record(lock)[3] = 9;
    EXPECT_EQ(Record(other)[3], 9);
    platform::LockRelease(lock);
    platform::LockClose(other);
    platform::LockClose(lock);
    shm_unlink(ShmPathOf(name).c_str());
  }
}

#endif

}  // namespace
}  // namespace gpbus::test
