// The settings-file reader on POSIX, with the rules of the Win32 profile
// reader: the file is looked for in the directory that stands for the
// Windows directory ($GPBUS_WINDIR, else /etc), its name matched without
// regard to case; section and key names likewise; blanks around names and
// values are removed, and a value in matching quotes loses them; lines that
// begin with ';' are comments; the first match wins.
#include <dirent.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/os.h"
#include "platform/system_calls.h"

namespace gpbus::platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Trims blanks in place; returns the start and sets *length.
char* Trim(char* begin, char* end, std::size_t* length) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  *length = static_cast<std::size_t>(end - begin);
  return begin;
}

bool SameName(const char* text, std::size_t length, const char* name) {
  return std::strlen(name) == length && strncasecmp(text, name, length) == 0;
}

std::FILE* OpenSettingsFile(const char* file) {
  if (std::strchr(file, '/') != nullptr) return g_system_calls.fopen(file, "r");
  const char* env = g_system_calls.getenv("GPBUS_WINDIR");
  const char* dir = (env != nullptr && env[0] != '\0') ? env : "/etc";
  char path[4096];
  std::snprintf(path, sizeof path, "%s/%s", dir, file);
  if (std::FILE* f = g_system_calls.fopen(path, "r")) return f;
  // Windows file names ignore case.
  DIR* d = g_system_calls.opendir(dir);
  if (d == nullptr) return nullptr;
  std::FILE* found = nullptr;
  while (dirent* entry = g_system_calls.readdir(d)) {
    if (strcasecmp(entry->d_name, file) == 0) {
      std::snprintf(path, sizeof path, "%s/%s", dir, entry->d_name);
      found = g_system_calls.fopen(path, "r");
      break;
    }
  }
  g_system_calls.closedir(d);
  return found;
}

std::uint32_t CopyOut(const char* value, std::size_t length, char* out, std::uint32_t size) {
  if (size == 0) return 0;
  if (length > size - 1) length = size - 1;
  std::memcpy(out, value, length);
  out[length] = '\0';
  return static_cast<std::uint32_t>(length);
}

// Finds the value; on success *value and *length describe it inside line.
bool FindValue(std::FILE* f, const char* section, const char* key, char** line, std::size_t* cap,
               char** value, std::size_t* length) {
  bool in_section = false;
  bool section_seen = false;
  ssize_t got;
  while ((got = g_system_calls.getline(line, cap, f)) >= 0) {
    char* text = *line;
    char* end = text + got;
    std::size_t n = 0;
    char* start = Trim(text, end, &n);
    if (n == 0 || *start == ';') continue;
    if (*start == '[') {
      if (section_seen) return false;  // the first section of that name only
      char* close = static_cast<char*>(std::memchr(start, ']', n));
      if (close == nullptr) close = start + n;
      std::size_t name_length = 0;
      char* name = Trim(start + 1, close, &name_length);
      in_section = SameName(name, name_length, section);
      section_seen = in_section;
      continue;
    }
    if (!in_section) continue;
    char* equals = static_cast<char*>(std::memchr(start, '=', n));
    if (equals == nullptr) continue;
    std::size_t key_length = 0;
    char* key_text = Trim(start, equals, &key_length);
    if (!SameName(key_text, key_length, key)) continue;
    char* v = Trim(equals + 1, start + n, length);
    if (*length >= 2 && (v[0] == '"' || v[0] == '\'') && v[*length - 1] == v[0]) {
      ++v;
      *length -= 2;
    }
    *value = v;
    return true;
  }
  return false;
}

}  // namespace

std::uint32_t ReadProfileString(const char* section, const char* key, const char* fallback,
                                char* out, std::uint32_t size, const char* file) {
  std::FILE* f = OpenSettingsFile(file);
  if (f != nullptr) {
    char* line = nullptr;
    std::size_t cap = 0;
    char* value = nullptr;
    std::size_t length = 0;
    const bool found = FindValue(f, section, key, &line, &cap, &value, &length);
    std::uint32_t copied = 0;
    if (found) copied = CopyOut(value, length, out, size);
    std::free(line);
    g_system_calls.fclose(f);
    if (found) return copied;
  }
  const char* text = fallback != nullptr ? fallback : "";
  std::size_t length = std::strlen(text);
  while (length > 0 && IsBlank(text[length - 1])) --length;
  return CopyOut(text, length, out, size);
}

}  // namespace gpbus::platform
