// ieee488_dmachannel and ieee488_dma2. No transfer uses DMA: the channel
// setting stays 0, and dma2 is a second entry to the block transfers, the
// board's lock held across the inner transfer.
#include "frame/call_frame.h"
#include "gpbuslib.h"
#include "ops/block_transfer.h"

namespace gpbus {
namespace {

constexpr FrameOptions kDmaChannelFrame = kFrameOpen;
constexpr FrameOptions kDma2Frame = kFrameInitialise | kFrameNeedsDriver | kFrameStoreRefusal | kFrameClearStatusOut;

constexpr u32 kDma2Receive = 0x04;      // the mode bit that asks for a receive
constexpr u32 kDma2CountMask = 0xFFFF;  // at most 65535 bytes a call

}  // namespace
}  // namespace gpbus

extern "C" void ieee488_dmachannel(uint32_t) {
  using namespace gpbus;
  const CallFrame<kDmaChannelFrame> frame(nullptr);
  if (frame.refused()) return;
  g_boards[frame.board()].dma_channel = 0;
}

// The inner transfer takes the same lock again in its own frame, so a call
// costs two DELAY waits.
extern "C" uint32_t ieee488_dma2(uint8_t* buffer, uint32_t count, uint32_t mode, uint32_t* status_out) {
  using namespace gpbus;
  CallFrame<kDma2Frame> frame(status_out);
  if (frame.refused()) return kStatusTimeout;
  const u32 b = frame.board();
  const u32 n = count & kDma2CountMask;
  u32 received = 0;  // not passed back
  const u32 status = (mode & kDma2Receive) != 0 ? BlockReceive(b, buffer, n, &received, status_out)
                                                : BlockSend(b, buffer, n, 0, status_out);
  return frame.Return(status);
}
