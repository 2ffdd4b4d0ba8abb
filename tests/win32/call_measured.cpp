#include "win32/call_measured.h"

#if defined(_WIN64)
// The first four arguments go in registers, the rest on the stack, and the
// caller cleans up: a call with six arguments serves every entry, whose
// body reads only the ones it has.
extern "C" CallWord CallMeasured(void* fn, const CallWord* args, std::uint32_t count, std::int32_t* popped) {
  CallWord a[6] = {};
  for (std::uint32_t i = 0; i < count && i < 6; ++i) a[i] = args[i];
  *popped = 0;
  using Entry = CallWord (*)(CallWord, CallWord, CallWord, CallWord, CallWord, CallWord);
  return reinterpret_cast<Entry>(fn)(a[0], a[1], a[2], a[3], a[4], a[5]);
}
#else
asm(
    "        .text\n"
    "        .globl  _CallMeasured\n"
    "_CallMeasured:\n"
    "        pushl   %ebp\n"
    "        movl    %esp, %ebp\n"
    "        pushl   %esi\n"
    "        pushl   %edi\n"
    "        pushl   %ebx\n"
    "        movl    12(%ebp), %esi\n"
    "        movl    16(%ebp), %ecx\n"
    "1:      testl   %ecx, %ecx\n"
    "        jz      2f\n"
    "        decl    %ecx\n"
    "        pushl   (%esi,%ecx,4)\n"
    "        jmp     1b\n"
    "2:      movl    %esp, %edi\n"
    "        call    *8(%ebp)\n"
    "        movl    %esp, %ecx\n"
    "        subl    %edi, %ecx\n"
    "        movl    20(%ebp), %edx\n"
    "        movl    %ecx, (%edx)\n"
    "        leal    -12(%ebp), %esp\n"
    "        popl    %ebx\n"
    "        popl    %edi\n"
    "        popl    %esi\n"
    "        popl    %ebp\n"
    "        ret\n");
#endif
