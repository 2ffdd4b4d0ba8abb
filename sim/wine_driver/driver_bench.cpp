// The simulated bench of the Wine kernel driver: one bench for every
// process that opens the device, on the real clock, its requests served one
// at a time.
#include "wine_driver/driver_bench.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "board/bench.h"
#include "board/bench_file.h"
#include "board/serve_request.h"

namespace {

using namespace gpbus::sim;

std::mutex g_mutex;
SystemClock g_clock;
std::unique_ptr<Bench> g_bench;

void Say(const std::string& text, char* message, unsigned size) {
  if (message == nullptr || size == 0) return;
  std::snprintf(message, size, "%s", text.c_str());
}

bool ReadFile(const char* path, std::string* text) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text->append(chunk, n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

}  // namespace

extern "C" int GpbsimBenchStart(const char* named, const char* beside, char* message, unsigned size) {
  std::lock_guard<std::mutex> guard(g_mutex);
  BenchLayout layout = DefaultBench();
  std::string text;
  const char* path = nullptr;
  if (named != nullptr) {
    if (!ReadFile(named, &text)) {
      Say(std::string("cannot read bench file ") + named, message, size);
      return -1;
    }
    path = named;
  } else if (beside != nullptr && ReadFile(beside, &text)) {
    path = beside;
  }
  if (path != nullptr) {
    std::string error;
    if (!ParseBench(text, &layout, &error)) {
      Say(std::string(path) + ": " + error, message, size);
      return -1;
    }
  }
  auto bench = std::make_unique<Bench>(layout, &g_clock);
  if (!bench->ok()) {
    Say(bench->error(), message, size);
    return -1;
  }
  g_bench = std::move(bench);
  Say(path != nullptr ? std::string("bench file ") + path : std::string("default bench"), message, size);
  return 0;
}

extern "C" int GpbsimBenchRequest(unsigned code, const void* in, unsigned in_size, void* out, unsigned out_size,
                                  unsigned* returned) {
  std::lock_guard<std::mutex> guard(g_mutex);
  u32 got = 0;
  // The driver does not tell its clients apart: one text for all its readers.
  static std::optional<std::string> taken;
  const bool ok = g_bench != nullptr && ServeRequest(*g_bench, code, in, in_size, out, out_size, &got, &taken);
  *returned = got;
  return ok ? 1 : 0;
}

extern "C" void GpbsimBenchStop(void) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_bench.reset();
}
