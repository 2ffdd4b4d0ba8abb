// The extended engines on a board whose FIFO reports more than it was
// given: the position never leaves the caller's block, the count sent never
// exceeds what went out, and no byte lands outside the buffer.
#include <gtest/gtest.h>

#include <vector>

#include "support/extended_frame.h"
#include "support/library_fixture.h"

namespace gpbus::test {
namespace {

constexpr u16 kDepth = 16;

// A block whose FIFO status always says full, and whose transfer status
// and line status are what the test sets.
class ExtendedBoardReportTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    Open();
    BoardState& b = g_boards[0];
    b.initialised = 1;
    b.ext_present = b.ext_enabled = 1;
    b.fifo_depth = kDepth;
    b.fifo_limit = kDepth - 1;
    b.timeout_ms = 5;
    device->on_request = [this](const DeviceRequest& r, u8* out) -> std::optional<u32> {
      if (r.code == kCodePortOut16 && r.offset == ext::A_FIFO_DATA) ++words_written;
      if (r.code == kCodePortIn16 && r.offset == ext::A_FIFO_DATA) ++words_read;
      if (r.code != kCodePortIn16) return std::nullopt;
      u16 value = 0;
      if (r.offset == ext::A_FIFO_STATUS) value = fifo_status;
      if (r.offset == ext::A_XFER_STATUS) value = transfer_status;
      if (r.offset == ext::A_LINE_STATUS) value = R_LINE_STATUS_LISTENER;
      out[0] = static_cast<u8>(value);
      out[1] = static_cast<u8>(value >> 8);
      return 2;
    };
  }

  static constexpr u16 R_LINE_STATUS_LISTENER = ext::R_LINE_STATUS_LISTENER_MASK;
  u16 fifo_status = ext::R_FIFO_STATUS_TX_FULL_MASK | ext::R_FIFO_STATUS_RX_FULL_MASK;
  u16 transfer_status = 0;
  int words_written = 0;
  int words_read = 0;
};

TEST_F(ExtendedBoardReportTest, HaltWindsBackNoFurtherThanTheBlocksStart) {
  transfer_status = ext::R_XFER_STATUS_TX_HALT_MASK;
  const std::vector<u8> data(10, 0x33);
  EXPECT_EQ(ExtendedBlockTransmit(data.data(), 10, false), kStatusNotAddressed)
      << "wound back to the start: nothing went out";
  EXPECT_EQ(g_boards[0].block_total, 0u);
  EXPECT_EQ(words_written, 5) << "one fill, no word from before the block";
}

TEST_F(ExtendedBoardReportTest, TimeOutCountsNoMoreBackThanWasQueued) {
  transfer_status = ext::R_XFER_STATUS_TX_WAIT_MASK | ext::R_XFER_STATUS_TX_HALT_MASK;
  const std::vector<u8> data(10, 0x33);
  EXPECT_EQ(ExtendedBlockTransmit(data.data(), 10, true), kStatusTimeout);
  EXPECT_EQ(g_boards[0].block_total, 0u) << "never more than was sent";
  EXPECT_EQ(g_boards[0].block_mark, 9u);
}

TEST_F(ExtendedBoardReportTest, ReceiveStoresNoMoreThanWanted) {
  // The first byte from the chip, then a pass that ends at once with END
  // while the FIFO says it is full.
  device->Script(0, ext::A_CHIP_ISR1, {0x01});
  device->Script(0, ext::A_CHIP_DIR, {0x44});
  transfer_status = ext::R_XFER_STATUS_RX_END_MASK;
  std::vector<u8> buffer(8 + 6 + 8, 0xA5);
  u32 got = 0;
  EXPECT_EQ(ExtendedBlockReceive(buffer.data() + 8, 6, &got), kStatusEnd);
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(words_read, 2) << "after the chip's byte two words and an odd byte: the 5 still wanted";
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(buffer[k], 0xA5) << k;
    EXPECT_EQ(buffer[8 + 6 + k], 0xA5) << k;
  }
}

}  // namespace
}  // namespace gpbus::test
