#include "frame/thread_slots.h"

#include <mutex>

#include "platform/platform.h"

namespace gpbus {

ThreadSlotTable g_thread_slots;

namespace {
// Serialises appends only; readers of their own slot never take it.
std::mutex g_append_mutex;
}  // namespace

i32 SlotOfThread(u32 tid) {
  i32 count = g_thread_slots.count.load(std::memory_order_acquire);
  for (i32 i = 0; i < count; ++i) {
    if (g_thread_slots.slots[i].thread_id.load(std::memory_order_relaxed) == tid) return i;
  }
  std::lock_guard<std::mutex> guard(g_append_mutex);
  // Slots appended meanwhile belong to other threads; a thread's own id is
  // only ever added by that thread.
  count = g_thread_slots.count.load(std::memory_order_relaxed);
  if (count >= kThreadSlotCount) return 0;
  ThreadSlot& slot = g_thread_slots.slots[count];
  slot.thread_id.store(tid, std::memory_order_relaxed);
  slot.board.store(0, std::memory_order_relaxed);
  g_thread_slots.count.store(count + 1, std::memory_order_release);
  return count;
}

i32 CurrentSlot() { return SlotOfThread(platform::ThreadId()); }

u32 CurrentBoard() {
  return g_thread_slots.slots[CurrentSlot()].board.load(std::memory_order_relaxed);
}

void ClearThreadSlots() {
  std::lock_guard<std::mutex> guard(g_append_mutex);
  for (ThreadSlot& slot : g_thread_slots.slots) {
    slot.thread_id.store(0, std::memory_order_relaxed);
    slot.board.store(0, std::memory_order_relaxed);
  }
  g_thread_slots.count.store(0, std::memory_order_release);
}

}  // namespace gpbus
