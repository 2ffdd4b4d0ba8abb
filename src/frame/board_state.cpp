#include "frame/board_state.h"

namespace gpbus {

BoardState g_boards[kBoardCount] = {InitialBoardState(0), InitialBoardState(1),
                                    InitialBoardState(2), InitialBoardState(3)};

ProcessState g_process;

}  // namespace gpbus

extern "C" {
gpbus::u16 IEEE488_FLAGS[gpbus::kBoardCount] = {};
gpbus::u16 IEEE488_RARRTCSE[gpbus::kBoardCount] = {};
gpbus::u16 IEEE488_RARRHOLDOFF[gpbus::kBoardCount] = {};
}
