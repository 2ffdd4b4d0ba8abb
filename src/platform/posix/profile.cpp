// The settings-file reader on POSIX, reading a file as the Win32 profile
// reader does. The file is looked for in the directory that stands for the
// Windows directory ($GPBUS_WINDIR, else /etc), its name matched without
// regard to case. Then:
//   - a file that begins with a UTF-8 or UTF-16 byte-order mark is read in
//     that encoding and its text taken in the ANSI code page (Windows-1252,
//     '?' for what it lacks); any other file byte for byte;
//   - lines end at CR or LF; blanks (space, tab, LF, VT, FF, CR and Ctrl-Z)
//     around lines, names and values are removed;
//   - before the first header lies a section without a name;
//   - a line that begins with '[' and holds a ']' is a section header named
//     by what lies between the '[' and the last ']'; without a ']' it is an
//     ordinary line;
//   - lines that begin with ';' are comments; a line without '=' is a key
//     without a value, which reads as missing;
//   - a name or value ends at a NUL; a value in matching quotes (after that)
//     loses them;
//   - section and key names (the ones asked for trimmed too) match without
//     regard to case; only the first section of a name counts, and in it the
//     first key of a name.
// Only a regular file is read (a link to a device or a named pipe is no
// settings file: it would never end, or block the first call), and of it
// only its first kMaxSettingsBytes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os.h"
#include "platform/system_calls.h"

namespace gpbus::platform {
namespace {

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == '\x1A'; }

struct Text {
  const char* begin;
  std::size_t length;
};

Text Trim(const char* begin, const char* end) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  return Text{begin, static_cast<std::size_t>(end - begin)};
}

// The text up to its first NUL.
Text UpToNul(Text text) {
  const void* nul = std::memchr(text.begin, '\0', text.length);
  if (nul != nullptr) text.length = static_cast<std::size_t>(static_cast<const char*>(nul) - text.begin);
  return text;
}

bool SameName(Text name, Text wanted) {
  return name.length == wanted.length && strncasecmp(name.begin, wanted.begin, name.length) == 0;
}

Text Wanted(const char* name) {
  const char* text = name != nullptr ? name : "";
  return Trim(text, text + std::strlen(text));
}

// 64 KiB: the settings of four boards and the process take well under
// 4 KiB, comments and all, and the file is read once per setting at open
// (some 40 times), which this keeps within milliseconds and its memory
// fixed. What lies beyond is read as if the file ended there.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// Opened without waiting (a named pipe would wait for a writer), and then
// checked: what was opened is what is read, whatever the name points at
// meanwhile.
std::FILE* OpenRegular(const char* path) {
  const int fd = g_system_calls.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::FILE* f = nullptr;
  if (g_system_calls.fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) f = g_system_calls.fdopen(fd, "r");
  if (f == nullptr) g_system_calls.close(fd);
  return f;
}

std::FILE* OpenSettingsFile(const char* file) {
  if (std::strchr(file, '/') != nullptr) return OpenRegular(file);
  const char* env = g_system_calls.getenv("GPBUS_WINDIR");
  const char* dir = (env != nullptr && env[0] != '\0') ? env : "/etc";
  char path[4096];
  std::snprintf(path, sizeof path, "%s/%s", dir, file);
  if (std::FILE* f = OpenRegular(path)) return f;
  // Windows file names ignore case.
  DIR* d = g_system_calls.opendir(dir);
  if (d == nullptr) return nullptr;
  std::FILE* found = nullptr;
  while (dirent* entry = g_system_calls.readdir(d)) {
    if (strcasecmp(entry->d_name, file) == 0) {
      std::snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
      found = OpenRegular(path);
      break;
    }
  }
  g_system_calls.closedir(d);
  return found;
}

// The file's first kMaxSettingsBytes, NULs and all.
std::string ReadAll(std::FILE* f) {
  std::string bytes(kMaxSettingsBytes, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const std::size_t n = g_system_calls.fread(bytes.data() + got, 1, bytes.size() - got, f);
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  return bytes;
}

// ---- the byte-order marks, and the ANSI code page --------------------------

// Windows-1252 at 0x80 to 0x9F; 0 where it has no character (those five
// bytes stand for the code points of their own value).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

char Ansi(char16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<char>(unit);
  if (unit <= 0x9F) return kCp1252High[unit - 0x80] == 0 ? static_cast<char>(unit) : '?';
  for (unsigned i = 0; i < 32; ++i) {
    if (kCp1252High[i] == unit) return static_cast<char>(0x80 + i);
  }
  return '?';
}

std::string FromUtf16(const std::string& bytes, std::size_t from, bool big_endian) {
  std::string text;
  for (std::size_t i = from; i + 1 < bytes.size(); i += 2) {
    const auto hi = static_cast<unsigned char>(bytes[big_endian ? i : i + 1]);
    const auto lo = static_cast<unsigned char>(bytes[big_endian ? i + 1 : i]);
    text += Ansi(static_cast<char16_t>(hi << 8 | lo));  // each half of a surrogate pair a '?'
  }
  return text;
}

// Whether the second byte of a sequence keeps it a valid character: not
// too long a form, no surrogate, nothing beyond U+10FFFF.
bool SecondByteFits(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0;
    case 0xED: return second <= 0x9F;
    case 0xF0: return second >= 0x90;
    case 0xF4: return second <= 0x8F;
    default: return true;
  }
}

// How many bytes follow a lead byte; 0 for a byte no sequence begins with.
int TrailBytes(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return 0;
}

// UTF-8: an invalid sequence, up to the byte that shows it, is one '?'; a
// character beyond 16 bits two (the halves of its surrogate pair).
std::string FromUtf8(const std::string& bytes, std::size_t from) {
  std::string text;
  std::size_t i = from;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i++]);
    if (lead < 0x80) {
      text += static_cast<char>(lead);
      continue;
    }
    const int trail = TrailBytes(lead);
    char32_t c = lead & (0x3F >> trail);
    bool valid = trail != 0;
    for (int n = 0; valid && n < trail; ++n) {
      const auto next = i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
      if ((next & 0xC0) != 0x80) {
        valid = false;
      } else {
        ++i;
        c = c << 6 | (next & 0x3F);
        valid = n != 0 || SecondByteFits(lead, next);
      }
    }
    if (!valid) {
      text += '?';
    } else if (c > 0xFFFF) {
      text += "??";
    } else {
      text += Ansi(static_cast<char16_t>(c));
    }
  }
  return text;
}

std::string AsAnsi(std::string bytes) {
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return FromUtf8(bytes, 3);
  if (bytes.compare(0, 2, "\xFF\xFE") == 0) return FromUtf16(bytes, 2, false);
  if (bytes.compare(0, 2, "\xFE\xFF") == 0) return FromUtf16(bytes, 2, true);
  return bytes;
}

// ---- the lines -------------------------------------------------------------

// Finds the value; on success *value describes it inside text.
bool FindValue(const std::string& text, Text section, Text key, Text* value) {
  bool in_section = SameName(Text{"", 0}, section);  // the nameless section before the first header
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* line_end = p;
    while (line_end < end && *line_end != '\n' && *line_end != '\r') ++line_end;
    const Text line = Trim(p, line_end);
    p = line_end < end ? line_end + 1 : end;
    if (line.length == 0 || line.begin[0] == ';') continue;
    if (line.begin[0] == '[') {
      const void* close = memrchr(line.begin, ']', line.length);
      if (close != nullptr) {
        if (in_section) return false;  // the first section of that name only
        in_section = SameName(UpToNul(Trim(line.begin + 1, static_cast<const char*>(close))), section);
        continue;
      }
    }
    if (!in_section) continue;
    const char* equals = static_cast<const char*>(std::memchr(line.begin, '=', line.length));
    const char* line_last = line.begin + line.length;
    const Text name = UpToNul(Trim(line.begin, equals != nullptr ? equals : line_last));
    if (!SameName(name, key)) continue;
    if (equals == nullptr) return false;  // the key has no value
    Text v = UpToNul(Trim(equals + 1, line_last));
    if (v.length >= 2 && (v.begin[0] == '"' || v.begin[0] == '\'') && v.begin[v.length - 1] == v.begin[0]) {
      ++v.begin;
      v.length -= 2;
    }
    *value = v;
    return true;
  }
  return false;
}

std::uint32_t CopyOut(const char* value, std::size_t length, char* out, std::uint32_t size) {
  if (size == 0) return 0;
  if (length > size - 1) length = size - 1;
  std::memcpy(out, value, length);
  out[length] = '\0';
  return static_cast<std::uint32_t>(length);
}

}  // namespace

std::uint32_t ReadProfileString(const char* section, const char* key, const char* fallback,
                                char* out, std::uint32_t size, const char* file) {
  if (std::FILE* f = OpenSettingsFile(file)) {
    const std::string text = AsAnsi(ReadAll(f));
    g_system_calls.fclose(f);
    Text value{};
    if (FindValue(text, Wanted(section), Wanted(key), &value)) return CopyOut(value.begin, value.length, out, size);
  }
  const char* text = fallback != nullptr ? fallback : "";
  std::size_t length = std::strlen(text);
  while (length > 0 && IsBlank(text[length - 1])) --length;
  return CopyOut(text, length, out, size);
}

}  // namespace gpbus::platform
