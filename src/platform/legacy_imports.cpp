// Windows NT 4 and XP lack a few kernel32 functions that the statically
// linked runtime (winpthread, the CRT's multibyte support) imports by name. An
// import the loader cannot resolve keeps the whole DLL from loading, so the DLL
// defines those import slots itself: each points to a stand-in that calls the
// real function where the system has it and does without it elsewhere.
#include "platform/kernel32_functions.h"

#include <windows.h>

#include <cstdint>

namespace {

using tev::platform::FromKernel32;

using TickCount64Function = ULONGLONG(WINAPI*)();
using AddHandlerFunction = PVOID(WINAPI*)(ULONG, PVECTORED_EXCEPTION_HANDLER);
using RemoveHandlerFunction = ULONG(WINAPI*)(PVOID);
using LeadByteFunction = BOOL(WINAPI*)(UINT, BYTE);

// Before Vista: GetTickCount widened to 64 bits by counting its wraps.
ULONGLONG WINAPI TickCount64() {
    static const TickCount64Function system = FromKernel32<TickCount64Function>("GetTickCount64");
    if (system != nullptr) return system();
    static volatile LONG lastLow = 0;
    static volatile LONG wraps = 0;
    DWORD low = ::GetTickCount();
    LONG previous = ::InterlockedExchange(&lastLow, static_cast<LONG>(low));
    if (low < static_cast<DWORD>(previous)) ::InterlockedIncrement(&wraps);
    return (static_cast<ULONGLONG>(static_cast<DWORD>(wraps)) << 32) | low;
}

// Before XP there are no vectored handlers; the runtime uses one only to name
// threads for a debugger.
PVOID WINAPI AddVectoredHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER handler) {
    static const AddHandlerFunction system =
        FromKernel32<AddHandlerFunction>("AddVectoredExceptionHandler");
    return system != nullptr ? system(first, handler) : nullptr;
}

ULONG WINAPI RemoveVectoredHandler(PVOID handle) {
    static const RemoveHandlerFunction system =
        FromKernel32<RemoveHandlerFunction>("RemoveVectoredExceptionHandler");
    return system != nullptr && handle != nullptr ? system(handle) : 0;
}

// NT 4 has only the ANSI code page's lead-byte test.
BOOL WINAPI LeadByteOfCodePage(UINT codePage, BYTE byte) {
    static const LeadByteFunction system = FromKernel32<LeadByteFunction>("IsDBCSLeadByteEx");
    if (system != nullptr) return system(codePage, byte);
    return codePage == CP_ACP || codePage == ::GetACP() ? ::IsDBCSLeadByte(byte) : FALSE;
}

}  // namespace

extern "C" {
void* legacyGetTickCount64 __asm__("__imp__GetTickCount64@0") =
    reinterpret_cast<void*>(&TickCount64);
void* legacyAddVectoredExceptionHandler __asm__("__imp__AddVectoredExceptionHandler@8") =
    reinterpret_cast<void*>(&AddVectoredHandler);
void* legacyRemoveVectoredExceptionHandler __asm__("__imp__RemoveVectoredExceptionHandler@4") =
    reinterpret_cast<void*>(&RemoveVectoredHandler);
void* legacyIsDBCSLeadByteEx __asm__("__imp__IsDBCSLeadByteEx@8") =
    reinterpret_cast<void*>(&LeadByteOfCodePage);
}
