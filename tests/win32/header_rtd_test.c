/* A program of a user built with stdcall as its default convention (GCC
 * -mrtd, as MSVC /Gz): every function of the public header, called through
 * the import library, must leave the stack pointer where it was, which it
 * does only when the header gives each its own convention. The stdcall
 * entries are bound by name, through pointers of the header's types. No
 * port driver is there: every call returns at once.
 *
 * The 64-bit build (one convention, no stdcall entries, no -mrtd) calls
 * every function of the header through the 64-bit import library. */
#include <stdio.h>
#include <string.h>

#include <gpbuslib.h>

static int failures = 0;
static int calls = 0;

/* The stack pointer around one call; the build keeps argument pops at the
 * call (-fno-defer-pop), so a right declaration leaves it unchanged. */
#if defined(_WIN64)
#define STACK_POINTER(v) __asm__ volatile("movq %%rsp, %0" : "=r"(v))
#else
#define STACK_POINTER(v) __asm__ volatile("movl %%esp, %0" : "=r"(v))
#endif
#define CALL(expr)                                                                 \
  do {                                                                             \
    uintptr_t before_, after_;                                                     \
    STACK_POINTER(before_);                                                        \
    expr;                                                                          \
    STACK_POINTER(after_);                                                         \
    ++calls;                                                                       \
    if (before_ != after_) {                                                       \
      printf("%s: the stack moved by %ld bytes\n", #expr, (long)(before_ - after_)); \
      ++failures;                                                                  \
    }                                                                              \
  } while (0)

#if !defined(_WIN64)
/* The DLL's entry exported under name, or NULL (header_rtd_bind.c, built
 * with the default convention). */
void(__cdecl* __cdecl BindEntry(const char* name))(void);

/* A pointer of the header's type to the entry exported under name. */
#define STDCALL_ENTRY(fn, name)                        \
  __typeof__(&fn) p##fn = (__typeof__(&fn))BindEntry(name); \
  if (p##fn == NULL) {                                 \
    printf("%s not exported\n", name);                 \
    return 1;                                          \
  }
#endif

int main(void) {
  uint32_t status = 0, count = 0, record[67];
  uint32_t result = 0;
  char buffer[8];
  uint8_t byte = 0;
  uint8_t bytes[2] = {0x3F, 0x5F};
  int32_t feature = 0;

  CALL(ieee488_initialize(21, 0));
  CALL(ieee488_boardselect(0));
  CALL(result = ieee488_inp(4));
  CALL(result = ieee488_outp(7, 0x0A));
  CALL(result = ieee488_transmit("MTA", 3, &status));
  if (result != GPBUS_STATUS_TIMEOUT) {
    printf("ieee488_transmit without a port driver: %u, not 8\n", (unsigned)result);
    ++failures;
  }
  CALL(ieee488_settimeout(3000));
  CALL(result = ieee488_send(5, "*IDN?", 5, &status));
  CALL(result = ieee488_receive(buffer, sizeof buffer, &count, &status));
  CALL(result = ieee488_enter(buffer, sizeof buffer, &count, 5, &status));
  CALL(result = ieee488_spoll(5, &byte, &status));
  CALL(ieee488_ppoll(&byte));
  CALL(byte = ieee488_srq());
  CALL(byte = ieee488_srqevent());
  CALL(result = ieee488_waitSRQ(NULL));
  CALL(result = ieee488_waitSRQDevice(5, NULL, NULL));
  CALL(ieee488_setport(0, 0x2B8));
  CALL(ieee488_setportext(0, 0x2B8, 1));
  CALL(ieee488_setcrystal(0, 8));
  CALL(ieee488_setoutputEOS(0x0A, 0));
  CALL(ieee488_setinputEOS(0x0A));
  CALL(ieee488_enable_488ex(0));
  CALL(ieee488_enable_488sd(0, 0));
  CALL(result = ieee488_setatnmode(0));
  CALL(feature = ieee488_feature(GPBUS_FEATURE_TIMEOUT));
  if (feature != 3000) {
    printf("ieee488_feature(200): %d, not the 3000 set\n", (int)feature);
    ++failures;
  }
  CALL(result = ieee488_commands(bytes, 2, &status));
  CALL(result = ieee488_atn(1, &status));
  CALL(result = ieee488_ren(1));
  CALL(byte = ieee488_listener_present(5));
  CALL(byte = ieee488_board_present());
  CALL(debugio488(record));
  CALL(result = ieee488_tarray(bytes, 2, 1, &status));
  CALL(result = ieee488_rarray(bytes, 2, &count, &status));
  CALL(ieee488_dmachannel(3));
  CALL(result = ieee488_dma2(bytes, 2, 0x04, &status));

#if !defined(_WIN64)
  /* The stdcall entries, bound by name, typed by the header. */
  STDCALL_ENTRY(_ieee_atn, "_ieee_atn@8");
  STDCALL_ENTRY(_ieee_board_present, "_ieee_board_present@0");
  STDCALL_ENTRY(_ieee_boardselect, "_ieee_boardselect@4");
  STDCALL_ENTRY(_ieee_commands, "_ieee_commands@12");
  STDCALL_ENTRY(_ieee_dma2, "_ieee_dma2@16");
  STDCALL_ENTRY(_ieee_dmachannel, "_ieee_dmachannel@4");
  STDCALL_ENTRY(_ieee_enable_488ex, "_ieee_enable_488ex@4");
  STDCALL_ENTRY(_ieee_enable_488sd, "_ieee_enable_488sd@8");
  STDCALL_ENTRY(_ieee_enter, "_ieee_enter@20");
  STDCALL_ENTRY(_ieee_feature, "_ieee_feature@4");
  STDCALL_ENTRY(_ieee_initialize, "_ieee_initialize@8");
  STDCALL_ENTRY(_ieee_inp, "_ieee_inp@4");
  STDCALL_ENTRY(_ieee_listener_present, "_ieee_listener_present@4");
  STDCALL_ENTRY(_ieee_outp, "_ieee_outp@8");
  STDCALL_ENTRY(_ieee_ppoll, "_ieee_ppoll@4");
  STDCALL_ENTRY(_ieee_rarray, "_ieee_rarray@16");
  STDCALL_ENTRY(_ieee_receive, "_ieee_receive@16");
  STDCALL_ENTRY(_ieee_ren, "_ieee_ren@4");
  STDCALL_ENTRY(_ieee_send, "_ieee_send@16");
  STDCALL_ENTRY(_ieee_setatnmode, "_ieee_setatnmode@4");
  STDCALL_ENTRY(_ieee_setinputEOS, "_ieee_setinputEOS@4");
  STDCALL_ENTRY(_ieee_setoutputEOS, "_ieee_setoutputEOS@8");
  STDCALL_ENTRY(_ieee_setport, "_ieee_setport@8");
  STDCALL_ENTRY(_ieee_settimeout, "_ieee_settimeout@4");
  STDCALL_ENTRY(_ieee_spoll, "_ieee_spoll@12");
  STDCALL_ENTRY(_ieee_srq, "_ieee_srq@0");
  STDCALL_ENTRY(_ieee_srqevent, "_ieee_srqevent@0");
  STDCALL_ENTRY(_ieee_tarray, "_ieee_tarray@16");
  STDCALL_ENTRY(_ieee_transmit, "_ieee_transmit@12");
  STDCALL_ENTRY(_ieee_waitSRQ, "_ieee_waitSRQ@4");
  STDCALL_ENTRY(_ieee_waitSRQDevice, "_ieee_waitSRQDevice@12");
  CALL(p_ieee_initialize(21, 0));
  CALL(p_ieee_boardselect(0));
  CALL(result = p_ieee_inp(4));
  CALL(result = p_ieee_outp(7, 0x0A));
  CALL(p_ieee_settimeout(2000));
  CALL(result = p_ieee_transmit("MTA", 3, &status));
  CALL(result = p_ieee_send(5, "*IDN?", 5, &status));
  CALL(result = p_ieee_receive(buffer, sizeof buffer, &count, &status));
  CALL(result = p_ieee_enter(buffer, sizeof buffer, &count, 5, &status));
  CALL(result = p_ieee_spoll(5, &byte, &status));
  CALL(p_ieee_ppoll(&byte));
  CALL(byte = p_ieee_srq());
  CALL(byte = p_ieee_srqevent());
  CALL(result = p_ieee_waitSRQ(NULL));
  CALL(result = p_ieee_waitSRQDevice(5, NULL, NULL));
  CALL(p_ieee_setport(0, 0x2B8));
  CALL(p_ieee_setoutputEOS(0x0A, 0));
  CALL(p_ieee_setinputEOS(0x0A));
  CALL(p_ieee_enable_488ex(0));
  CALL(p_ieee_enable_488sd(0, 0));
  CALL(result = p_ieee_setatnmode(0));
  CALL(feature = p_ieee_feature(GPBUS_FEATURE_TIMEOUT));
  if (feature != 2000) {
    printf("p_ieee_feature(200): %d, not the 2000 set\n", (int)feature);
    ++failures;
  }
  CALL(result = p_ieee_commands(bytes, 2, &status));
  CALL(result = p_ieee_atn(1, &status));
  CALL(result = p_ieee_ren(1));
  CALL(byte = p_ieee_listener_present(5));
  CALL(byte = p_ieee_board_present());
  CALL(result = p_ieee_tarray(bytes, 2, 1, &status));
  CALL(result = p_ieee_rarray(bytes, 2, &count, &status));
  CALL(p_ieee_dmachannel(3));
  CALL(result = p_ieee_dma2(bytes, 2, 0x04, &status));
#endif

  (void)result;
  printf("%d calls, %d moved the stack\n", calls, failures);
  return failures == 0 ? 0 : 1;
}
