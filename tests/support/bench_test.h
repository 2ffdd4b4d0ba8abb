// A fixture for tests on an in-process bench: Start gives a library as
// freshly loaded on a new bench of the layout, opened, its current board
// brought up as system controller and the bench's traces cleared; each
// test's end leaves the library as freshly loaded again.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board/bench.h"
#include "frame/library.h"
#include "gpbuslib.h"
#include "support/sim_bench.h"

namespace gpbus::test {

class BenchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ResetLibraryState();
    bench.reset();
  }
  // request_cost_us: the bench time a port-driver request takes.
  void Start(const sim::BenchLayout& layout, u32 request_cost_us = 2) {
    ResetLibraryState();
    bench.reset();  // its hooks go before the new bench's are put in
    bench = std::make_unique<InProcessBench>(layout, request_cost_us);
    EnsureOpen();
    ieee488_initialize(21, 0);
    bench->bench().ClearTrace();
  }
  static u32 Transmit(const std::string& text) {
    u32 status = 0;
    return ieee488_transmit(text.data(), static_cast<u32>(text.size()), &status);
  }

  std::unique_ptr<InProcessBench> bench;
};

}  // namespace gpbus::test
