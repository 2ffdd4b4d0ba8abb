/* The simulated bench as a Wine kernel driver: the device \Device\ZanPortDev
 * (\\.\ZanPortDev to programs) whose buffered control requests the bench
 * behind driver_bench.h serves.
 *
 * The bench comes from the file named by the string value BenchFile of the
 * service's Parameters key, else from the file beside the driver with the
 * extension .bench (gpbus-sim.bench beside gpbus-sim.sys), else it is the
 * default bench.
 *
 * The image imports user-mode DLLs (the C++ runtime brings msvcrt and
 * kernel32), so Wine's loader first calls the entry point as a DLL entry
 * point (module, reason, reserved): that call goes on to the C runtime's own
 * entry, which sets the runtime up; the driver's work is done on the call
 * as DriverEntry that follows. */
#include <ntddk.h>

#include "driver_bench.h"

#define GPB_MAX_INPUT 1024u
#define GPB_PATH_CHARS 260u
#define GPB_MESSAGE_CHARS 300u

int __stdcall DllMainCRTStartup(void* module, unsigned long reason, void* reserved);

static PDEVICE_OBJECT g_device;
static UNICODE_STRING g_device_name;
static UNICODE_STRING g_link_name;

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

static NTSTATUS NTAPI DispatchCreateClose(PDEVICE_OBJECT device, PIRP irp) {
  (void)device;
  return Complete(irp, STATUS_SUCCESS, 0);
}

/* The system buffer holds the input and receives the output, so the input
 * is copied out before the bench writes its answer. */
static NTSTATUS NTAPI DispatchControl(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  ULONG in_size = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out_size = stack->Parameters.DeviceIoControl.OutputBufferLength;
  UCHAR in[GPB_MAX_INPUT];
  unsigned returned = 0;
  (void)device;
  if (METHOD_FROM_CTL_CODE(code) != METHOD_BUFFERED || in_size > sizeof in) {
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  if (in_size != 0) RtlCopyMemory(in, irp->AssociatedIrp.SystemBuffer, in_size);
  if (!GpbsimBenchRequest(code, in, in_size, irp->AssociatedIrp.SystemBuffer, out_size, &returned)) {
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  return Complete(irp, STATUS_SUCCESS, returned);
}

static void NTAPI Unload(PDRIVER_OBJECT driver) {
  (void)driver;
  IoDeleteSymbolicLink(&g_link_name);
  if (g_device != NULL) IoDeleteDevice(g_device);
  g_device = NULL;
  GpbsimBenchStop();
}

/* A string value of an open key as plain ASCII into out; FALSE when it is
 * missing, not a string, too long or not ASCII. */
static BOOLEAN ReadString(HANDLE key, const WCHAR* value_name, char* out, ULONG size) {
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + GPB_PATH_CHARS * sizeof(WCHAR)];
  PKEY_VALUE_PARTIAL_INFORMATION info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
  UNICODE_STRING name;
  ULONG got = 0;
  ULONG i;
  RtlInitUnicodeString(&name, value_name);
  if (!NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &got))) {
    return FALSE;
  }
  if (info->Type != REG_SZ && info->Type != REG_EXPAND_SZ) return FALSE;
  for (i = 0; i < info->DataLength / sizeof(WCHAR); ++i) {
    WCHAR c = ((const WCHAR*)info->Data)[i];
    if (c == 0) break;
    if (c > 0x7F || i + 1 >= size) return FALSE;
    out[i] = (char)c;
  }
  out[i] = '\0';
  return i != 0;
}

static HANDLE OpenKey(PUNICODE_STRING name, HANDLE root) {
  OBJECT_ATTRIBUTES attributes;
  HANDLE key = NULL;
  InitializeObjectAttributes(&attributes, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, NULL);
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return NULL;
  return key;
}

/* The bench file named in the service's parameters, and the place beside
 * the driver's image (its ImagePath with .bench for the extension). */
static void BenchPlaces(PUNICODE_STRING service, char* named, BOOLEAN* has_named, char* beside,
                        BOOLEAN* has_beside) {
  UNICODE_STRING parameters_name;
  HANDLE key = OpenKey(service, NULL);
  HANDLE parameters;
  *has_named = FALSE;
  *has_beside = FALSE;
  if (key == NULL) return;
  RtlInitUnicodeString(&parameters_name, L"Parameters");
  parameters = OpenKey(&parameters_name, key);
  if (parameters != NULL) {
    *has_named = ReadString(parameters, L"BenchFile", named, GPB_PATH_CHARS);
    ZwClose(parameters);
  }
  if (ReadString(key, L"ImagePath", beside, GPB_PATH_CHARS - 8)) {
    char* path = beside;
    char* dot = NULL;
    char* p;
    if (path[0] == '\\' && path[1] == '?' && path[2] == '?' && path[3] == '\\') {
      RtlMoveMemory(path, path + 4, strlen(path + 4) + 1);
    }
    for (p = path; *p != '\0'; ++p) {
      if (*p == '.') dot = p;
      if (*p == '\\') dot = NULL;
    }
    if (dot == NULL) dot = p;
    RtlCopyMemory(dot, ".bench", sizeof ".bench");
    *has_beside = TRUE;
  }
  ZwClose(key);
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING service) {
  char named[GPB_PATH_CHARS];
  char beside[GPB_PATH_CHARS];
  char message[GPB_MESSAGE_CHARS];
  BOOLEAN has_named;
  BOOLEAN has_beside;
  NTSTATUS status;

  /* The loader's call as a DLL entry point: its second argument is the
   * reason, a small number. */
  if ((ULONG_PTR)service < 0x10000) {
    return (NTSTATUS)DllMainCRTStartup(driver, (unsigned long)(ULONG_PTR)service, NULL);
  }

  BenchPlaces(service, named, &has_named, beside, &has_beside);
  if (GpbsimBenchStart(has_named ? named : NULL, has_beside ? beside : NULL, message, sizeof message) != 0) {
    DbgPrint("gpbus-sim: %s\n", message);
    return STATUS_UNSUCCESSFUL;
  }
  DbgPrint("gpbus-sim: serving \\\\.\\ZanPortDev on the %s\n", message);

  RtlInitUnicodeString(&g_device_name, L"\\Device\\ZanPortDev");
  RtlInitUnicodeString(&g_link_name, L"\\DosDevices\\ZanPortDev");
  status = IoCreateDevice(driver, 0, &g_device_name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_device);
  if (!NT_SUCCESS(status)) {
    GpbsimBenchStop();
    return status;
  }
  status = IoCreateSymbolicLink(&g_link_name, &g_device_name);
  if (!NT_SUCCESS(status)) {
    IoDeleteDevice(g_device);
    g_device = NULL;
    GpbsimBenchStop();
    return status;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->DriverUnload = Unload;
  return STATUS_SUCCESS;
}
