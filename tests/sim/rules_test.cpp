// Rules of the library that only a test of their own holds: each test
// fails when its rule is changed alone.
#include <gtest/gtest.h>

#include <string>

#include "gpbuslib.h"
#include "support/bench_test.h"
#include "support/sim_bench.h"

namespace gpbus::test {
namespace {

class RulesTest : public BenchTest {};

}  // namespace
}  // namespace gpbus::test
