/*
 * abi.h - calling conventions and record packing shared by the module, the host
 * and the platform libraries.
 *
 * Every entry point, callback table and function-pointer record that crosses a
 * library boundary uses C linkage and one of the two conventions below. On 32-bit
 * x86 they are the platform's cdecl (caller removes the arguments) and stdcall
 * (callee removes them); everywhere else they expand to nothing.
 *
 * TV_LAYOUT32(expr) asserts a record offset or size that binds exactly on a
 * 32-bit build; on 64-bit builds pointer fields widen and the check is skipped.
 */
#ifndef TV_PLATFORM_ABI_H
#define TV_PLATFORM_ABI_H

#include <stddef.h>
#include <stdint.h>

#if defined(__i386__)
#define TV_CDECL   __attribute__((cdecl))
#define TV_STDCALL __attribute__((stdcall))
#else
#define TV_CDECL
#define TV_STDCALL
#endif

#define TV_PACKED __attribute__((packed))
#define TV_EXPORT __attribute__((visibility("default")))

#if defined(__cplusplus)
#define TV_EXTERN_C      extern "C"
#define TV_STATIC_ASSERT static_assert
#else
#define TV_EXTERN_C
#define TV_STATIC_ASSERT _Static_assert
#endif

#if UINTPTR_MAX == 0xffffffffu
#define TV_POINTERS_32    1
#define TV_LAYOUT32(expr) TV_STATIC_ASSERT(expr, #expr)
#else
#define TV_POINTERS_32    0
#define TV_LAYOUT32(expr) TV_STATIC_ASSERT(1, "64-bit: pointer fields widen")
#endif

/* Longest path text the module and its libraries exchange, terminator included. */
#define TV_PATH_MAX 260

#endif
