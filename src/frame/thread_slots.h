// Per-thread board selection.
#pragma once

#include <atomic>

#include "types.h"

namespace gpbus {

constexpr i32 kThreadSlotCount = 32;

struct ThreadSlot {
  std::atomic<u32> thread_id{0};
  std::atomic<u32> board{0};
};

// Slots are only appended, never freed; a thread beyond the 32nd uses slot 0.
struct ThreadSlotTable {
  ThreadSlot slots[kThreadSlotCount];
  std::atomic<i32> count{0};
};

extern ThreadSlotTable g_thread_slots;

// The slot of the thread with id tid, added when it has none yet.
i32 SlotOfThread(u32 tid);
// The calling thread's slot.
i32 CurrentSlot();
// The board the calling thread selected.
u32 CurrentBoard();
// Forgets every slot (the state at load).
void ClearThreadSlots();

}  // namespace gpbus
