// The settings reader against a table of tricky files, as the Win32 profile
// reader reads them: the same table runs through the system's reader under
// Wine and through the POSIX reader on Linux, and both give every row's
// value and length.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#if !defined(_WIN32)
#include "platform/system_calls.h"
#endif
#include "support/settings_file.h"

namespace gpbus::test {
namespace {

using namespace std::string_literals;

struct Row {
  const char* what;
  std::string file;
  const char* section;
  const char* key;
  std::uint32_t size;    // of the caller's buffer
  const char* fallback;  // nullptr: none
  std::string value;     // what is copied; its length is the result
};

const std::string kLong(300, 'X');
constexpr char kUtf16LeHead[] = "\xFF\xFE[\0G\0P\0I\0B\0" "0\0]\0\n\0I\0O\0=\0";
const std::string kLe(kUtf16LeHead, sizeof kUtf16LeHead - 1);

const Row kRows[] = {
    // Lines, blanks and names.
    {"plain", "[GPIB0]\nIO=0x2E1\n", "GPIB0", "IO", 50, "", "0x2E1"},
    {"CR LF line ends", "[GPIB0]\r\nIO=0x2E1\r\n", "GPIB0", "IO", 50, "", "0x2E1"},
    {"CR alone ends a line", "[GPIB0]\rIO=5\r", "GPIB0", "IO", 50, "", "5"},
    {"CR inside a value ends it", "[GPIB0]\nIO=1\r2\n", "GPIB0", "IO", 50, "", "1"},
    {"no newline at the end", "[GPIB0]\nIO=7", "GPIB0", "IO", 50, "", "7"},
    {"names ignore case", "[gpib0]\nio=5\n", "GPIB0", "IO", 50, "", "5"},
    {"blanks around everything", "  [ GPIB0 ]  \n \t IO \t = \t 5 \t \n", "GPIB0", "IO", 50, "", "5"},
    {"VT, FF and Ctrl-Z are blanks", "[GPIB0]\n\v\x1AIO\f=\v5\x1A\f\n", "GPIB0", "IO", 50, "", "5"},
    {"other control bytes are not", "[GPIB0]\nIO=\x1C" "5\x1F\n", "GPIB0", "IO", 50, "", "\x1C" "5\x1F"},
    {"the names asked for are trimmed", "[GPIB0]\nIO=5\n", " GPIB0\t", "\vIO ", 50, "", "5"},
    {"blank lines", "\n\n[GPIB0]\n\n   \n\t\nIO=5\n\n", "GPIB0", "IO", 50, "", "5"},
    {"a very long line", "[GPIB0]\nJUNK=" + kLong + "\nIO=5\n", "GPIB0", "IO", 50, "", "5"},
    {"a key with an inner blank is another key", "[GPIB0]\nI O=5\n", "GPIB0", "IO", 50, "dflt", "dflt"},
    {"an empty key name", "[GPIB0]\n=5\nIO=6\n", "GPIB0", "IO", 50, "", "6"},
    // Values.
    {"double quotes", "[GPIB0]\nIO=\"5\"\n", "GPIB0", "IO", 50, "", "5"},
    {"single quotes", "[GPIB0]\nIO='5'\n", "GPIB0", "IO", 50, "", "5"},
    {"blanks inside quotes stay", "[GPIB0]\nIO=  \"  5  \"  \n", "GPIB0", "IO", 50, "", "  5  "},
    {"an unmatched quote stays", "[GPIB0]\nIO=\"5\n", "GPIB0", "IO", 50, "", "\"5"},
    {"mixed quotes stay", "[GPIB0]\nIO='5\"\n", "GPIB0", "IO", 50, "", "'5\""},
    {"two quotes are empty", "[GPIB0]\nIO=\"\"\n", "GPIB0", "IO", 50, "dflt", ""},
    {"an empty value is no default", "[GPIB0]\nIO=\n", "GPIB0", "IO", 50, "dflt", ""},
    {"a blank value is empty", "[GPIB0]\nIO=   \n", "GPIB0", "IO", 50, "dflt", ""},
    {"'=' inside a value", "[GPIB0]\nIO==5\n", "GPIB0", "IO", 50, "", "=5"},
    {"inner blanks stay", "[GPIB0]\nIO= a  b \n", "GPIB0", "IO", 50, "", "a  b"},
    {"';' inside a value stays", "[GPIB0]\nIO=5 ;x\n", "GPIB0", "IO", 50, "", "5 ;x"},
    {"high bytes stay", "[GPIB0]\nIO=\x80\xA0\xE9\n", "GPIB0", "IO", 50, "", "\x80\xA0\xE9"},
    // Missing things and the default.
    {"missing key", "[GPIB0]\nX=1\n", "GPIB0", "IO", 50, "dflt", "dflt"},
    {"missing section", "[GPIB1]\nIO=1\n", "GPIB0", "IO", 50, "dflt", "dflt"},
    {"empty file", "", "GPIB0", "IO", 50, "dflt", "dflt"},
    {"the default loses trailing blanks", "", "GPIB0", "IO", 50, "d  ", "d"},
    {"the default keeps leading blanks", "", "GPIB0", "IO", 50, "  d", "  d"},
    {"no default", "", "GPIB0", "IO", 50, nullptr, ""},
    {"a key without '=' reads as missing", "[GPIB0]\nIO\nIO=5\n", "GPIB0", "IO", 50, "dflt", "dflt"},
    {"keys before the first header", "IO=5\n[GPIB0]\nX=1\n", "GPIB0", "IO", 50, "dflt", "dflt"},
    {"belong to the nameless section", "IO=5\n[GPIB0]\nIO=6\n", "", "IO", 50, "dflt", "5"},
    {"which comes before an empty header", "[]\nIO=5\n", "", "IO", 50, "dflt", "dflt"},
    // Which match counts.
    {"the first key wins", "[GPIB0]\nio=1\nIO=2\n", "GPIB0", "IO", 50, "", "1"},
    {"only the first section of a name counts", "[GPIB0]\nA=1\n[GPIB1]\nIO=3\n[GPIB0]\nIO=2\n", "GPIB0", "IO", 50, "dflt", "dflt"},
    {"comment lines", "[GPIB0]\n;IO=1\n  ;IO=2\nIO=3\n", "GPIB0", "IO", 50, "", "3"},
    {"'#' begins no comment", "[GPIB0]\n#IO=1\n", "GPIB0", "#IO", 50, "", "1"},
    // Section headers.
    {"a header without its ']' is ignored", "[GPIB0\nIO=5\n", "GPIB0", "IO", 50, "dflt", "dflt"},
    {"and its keys stay in the section before", "[GPIB1]\nX=1\n[GPIB0\nIO=5\n", "GPIB1", "IO", 50, "dflt", "5"},
    {"a lone '[' line", "[GPIB0]\n[\nIO=5\n", "GPIB0", "IO", 50, "dflt", "5"},
    {"a second ']' belongs to the name", "[GPIB0]]\nIO=5\n", "GPIB0", "IO", 50, "dflt", "dflt"},
    {"so the name has it", "[GPIB0]]\nIO=5\n", "GPIB0]", "IO", 50, "dflt", "5"},
    {"up to the last ']'", "[GP]IB0] ]\nIO=5\n", "GP]IB0]", "IO", 50, "dflt", "5"},
    {"text after the ']'", "[GPIB0] ;c\nIO=5\n", "GPIB0", "IO", 50, "dflt", "5"},
    {"text before the '['", "x[GPIB0]\nIO=5\n", "GPIB0", "IO", 50, "dflt", "dflt"},
    // NULs.
    {"a NUL ends a value", "[GPIB0]\nIO=12\0 34\n"s, "GPIB0", "IO", 50, "dflt", "12"},
    {"after the blanks are removed", "[GPIB0]\nIO=5 \0 \n"s, "GPIB0", "IO", 50, "dflt", "5 "},
    {"and before the quotes are", "[GPIB0]\nIO=\"5\0\"\n"s, "GPIB0", "IO", 50, "dflt", "\"5"},
    {"a value that begins with a NUL is empty", "[GPIB0]\nIO=\0" "5\n"s, "GPIB0", "IO", 50, "dflt", ""},
    {"a NUL ends a key name", "[GPIB0]\nI\0O=5\nIO=6\n"s, "GPIB0", "IO", 50, "dflt", "6"},
    {"so the key is the part before", "[GPIB0]\nI\0O=5\n"s, "GPIB0", "I", 50, "dflt", "5"},
    {"a NUL ends a section name", "[GP\0IB0]\nIO=5\n"s, "GP", "IO", 50, "dflt", "5"},
    {"but not the header line", "[GPIB0]\0junk\nIO=5\n"s, "GPIB0", "IO", 50, "dflt", "5"},
    {"a line that begins with a NUL is no header", "\0[GPIB0]\nIO=5\n"s, "GPIB0", "IO", 50, "dflt", "dflt"},
    // Byte-order marks.
    {"UTF-8 with its mark", "\xEF\xBB\xBF[GPIB0]\nIO=5\n", "GPIB0", "IO", 50, "dflt", "5"},
    {"in the ANSI code page", "\xEF\xBB\xBF[GPIB0]\nIO=\xC3\xA9\xE2\x82\xAC\xE4\xB8\xAD\xF0\x9F\x98\x80\n", "GPIB0", "IO", 50, "dflt", "\xE9\x80???"},
    {"invalid UTF-8", "\xEF\xBB\xBF[GPIB0]\nIO=5\xFF" "6\xE2\x82" "7\xC0\x80" "8\xED\xA0\x80\n", "GPIB0", "IO", 50, "dflt", "5?6?7??8??"},
    {"the mark alone", "\xEF\xBB\xBF", "GPIB0", "IO", 50, "dflt", "dflt"},
    {"the mark later is text", "[GPIB0]\n\xEF\xBB\xBFIO=5\n", "GPIB0", "IO", 50, "dflt", "dflt"},
    {"UTF-8 without the mark stays bytes", "[GPIB0]\nIO=\xC3\xA9\n", "GPIB0", "IO", 50, "dflt", "\xC3\xA9"},
    {"UTF-16 with its mark", kLe + "5\0\n\0"s, "GPIB0", "IO", 50, "dflt", "5"},
    {"UTF-16 with CR LF", "\xFF\xFE[\0G\0P\0I\0B\0" "0\0]\0\r\0\n\0I\0O\0=\0" "5\0\r\0\n\0"s, "GPIB0", "IO", 50, "dflt", "5"},
    {"UTF-16 in the ANSI code page", kLe + "\xE9\0\xAC\x20\x81\0\x80\0\x2D\x4E\x3D\xD8\x00\xDE\x3D\xD8\n\0"s, "GPIB0", "IO", 50, "dflt", "\xE9\x80\x81?????"},
    {"UTF-16 with a NUL", kLe + "5\0\0\0" "6\0\n\0"s, "GPIB0", "IO", 50, "dflt", "5"},
    {"UTF-16 of odd length", kLe + "5\0\n"s, "GPIB0", "IO", 50, "dflt", "5"},
    {"UTF-16 big-endian", "\xFE\xFF\0[\0G\0P\0I\0B\0" "0\0]\0\n\0I\0O\0=\0" "5\0\xE9\0\n"s, "GPIB0", "IO", 50, "dflt", "5\xE9"},
    {"UTF-16 without its mark is bytes", "[\0G\0P\0I\0B\0" "0\0]\0\n\0I\0O\0=\0" "5\0\n\0"s, "GPIB0", "IO", 50, "dflt", "dflt"},
    {"the mark alone", "\xFF\xFE", "GPIB0", "IO", 50, "dflt", "dflt"},
    // The caller's buffer.
    {"a value longer than the buffer", "[GPIB0]\nIO=" + kLong + "\n", "GPIB0", "IO", 50, "", std::string(49, 'X')},
    {"a value that fills it", "[GPIB0]\nIO=0123456789\n", "GPIB0", "IO", 11, "", "0123456789"},
    {"a value one past it", "[GPIB0]\nIO=0123456789\n", "GPIB0", "IO", 10, "", "012345678"},
    {"a default longer than it", "", "GPIB0", "IO", 4, "123456", "123"},
    {"a buffer of one", "[GPIB0]\nIO=5\n", "GPIB0", "IO", 1, "dflt", ""},
};

TEST(SettingsReader, ReadsEveryTrickyFileAsWindowsDoes) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    WriteSettings(row.file);
    char out[128];
    std::memset(out, '#', sizeof out);
    const std::uint32_t n = platform::ReadProfileString(row.section, row.key, row.fallback, out, row.size, "ZAN488.INI");
    EXPECT_EQ(n, row.value.size());
    EXPECT_EQ(std::string(out, n < sizeof out ? n : 0), row.value);
    EXPECT_EQ(out[n < sizeof out ? n : 0], '\0') << "the value ends with a NUL";
    EXPECT_EQ(out[row.size], '#') << "nothing written past the buffer";
  }
  RemoveSettings();
}

TEST(SettingsReader, ABufferOfNoneGetsNothing) {
  WriteSettings("[GPIB0]\nIO=5\n");
  char out[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(platform::ReadProfileString("GPIB0", "IO", "dflt", out, 0, "ZAN488.INI"), 0u);
  EXPECT_EQ(out[0], '#');
  RemoveSettings();
}

#if !defined(_WIN32)
// Files that are not settings files. A named pipe would block the first
// call until some program wrote to it, and a link to a device such as
// /dev/zero would be read until memory ran out: only a regular file is
// read. Should the pipe be opened all the same, a writer opened after a
// while ends the wait, so that the test fails instead of hanging.
TEST(SettingsReader, ReadsOnlyRegularFilesAndOnlyTheirBeginning) {
  WriteSettings("[GPIB0]\nIO=5\n");
  const std::string windir = std::getenv("GPBUS_WINDIR");
  const std::string path = windir + "/ZAN488.INI";
  const std::string target = windir + "/real.ini";
  ASSERT_EQ(std::rename(path.c_str(), target.c_str()), 0);
  char out[16];

  ASSERT_EQ(symlink("real.ini", path.c_str()), 0);
  EXPECT_EQ(platform::ReadProfileString("GPIB0", "IO", "dflt", out, sizeof out, "ZAN488.INI"), 1u)
      << "a link to a regular file is read";
  std::remove(path.c_str());

  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool unblocked = false;
  std::thread unblock([&] {
    std::unique_lock<std::mutex> lock(m);
    if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) return;
    unblocked = true;
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  });
  EXPECT_EQ(platform::ReadProfileString("GPIB0", "IO", "dflt", out, sizeof out, "ZAN488.INI"), 4u) << "a named pipe";
  {
    std::lock_guard<std::mutex> guard(m);
    done = true;
    cv.notify_all();
  }
  unblock.join();
  EXPECT_FALSE(unblocked) << "the read waited for a writer of the pipe";
  std::remove(path.c_str());

  ASSERT_EQ(symlink("/dev/null", path.c_str()), 0);
  EXPECT_EQ(platform::ReadProfileString("GPIB0", "IO", "dflt", out, sizeof out, "ZAN488.INI"), 4u) << "a device";
  std::remove(path.c_str());
  std::remove(target.c_str());

  // Of a regular file the first 64 KiB: a key within them is read, one past them reads as missing.
  const std::string within = ";" + std::string(60 * 1024, 'x') + "\n";
  WriteSettings("[GPIB0]\nIO=5\n" + within + "CLOCK=7\n");
  EXPECT_EQ(platform::ReadProfileString("GPIB0", "CLOCK", "dflt", out, sizeof out, "ZAN488.INI"), 1u)
      << "a key after 60 KiB";
  const std::string filler = ";" + std::string(64 * 1024, 'x') + "\n";
  WriteSettings("[GPIB0]\nIO=5\n" + filler + "CLOCK=7\n");
  EXPECT_EQ(platform::ReadProfileString("GPIB0", "IO", "dflt", out, sizeof out, "ZAN488.INI"), 1u);
  EXPECT_EQ(platform::ReadProfileString("GPIB0", "CLOCK", "dflt", out, sizeof out, "ZAN488.INI"), 4u);
  RemoveSettings();
}

// What the reader opens is what it checks: a file that becomes a named pipe
// after it was found (here at the moment of the open) is not read, and the
// open does not wait for the pipe's writer.
std::string g_swapped_path;
int OpenAfterSwap(const char* path, int flags, ...) {
  if (g_swapped_path == path) {
    std::remove(path);
    mkfifo(path, 0600);
  }
  return platform::kSystemCalls.open(path, flags);
}

TEST(SettingsReader, AFileThatBecomesAPipeAsItIsOpenedIsNotRead) {
  WriteSettings("[GPIB0]\nIO=5\n");
  g_swapped_path = std::string(std::getenv("GPBUS_WINDIR")) + "/ZAN488.INI";
  platform::SetSystemCall(&platform::SystemCalls::open, OpenAfterSwap);
  char out[16];
  EXPECT_EQ(platform::ReadProfileString("GPIB0", "IO", "dflt", out, sizeof out, "ZAN488.INI"), 4u);
  platform::SetSystemCall(&platform::SystemCalls::open, nullptr);
  std::remove(g_swapped_path.c_str());
}
#endif

}  // namespace
}  // namespace gpbus::test
