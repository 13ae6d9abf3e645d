// Linux: Windows' type names, constants and error numbers, as our kernel calls (kernel.h) and
// their internals use them. Declarations only.
#pragma once

#include <cstdint>

#define WINAPI
#define __cdecl
#define VOID void

typedef void* HANDLE;
typedef unsigned long DWORD; // 32 bits on i386, as on Windows
typedef int BOOL;
typedef long LONG;
typedef std::intptr_t LONG_PTR;
typedef const char* LPCSTR;
typedef const void* LPCVOID;
typedef void* PVOID;
typedef std::uintptr_t SIZE_T;
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

#define TRUE 1
#define FALSE 0

#define INFINITE 0xFFFFFFFFUL
#define MAXIMUM_WAIT_OBJECTS 64
#define WAIT_OBJECT_0 0UL
#define WAIT_ABANDONED_0 0x80UL
#define WAIT_TIMEOUT 258UL
#define WAIT_FAILED 0xFFFFFFFFUL
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

#define ERROR_SUCCESS 0UL
#define ERROR_TOO_MANY_OPEN_FILES 4UL
#define ERROR_ACCESS_DENIED 5UL
#define ERROR_INVALID_HANDLE 6UL
#define ERROR_NOT_ENOUGH_MEMORY 8UL
#define ERROR_NOT_SUPPORTED 50UL
#define ERROR_INVALID_PARAMETER 87UL
#define ERROR_ALREADY_EXISTS 183UL
#define ERROR_NOT_OWNER 288UL

#define STANDARD_RIGHTS_REQUIRED 0x000F0000UL
#define SYNCHRONIZE 0x00100000UL
#define PROCESS_QUERY_INFORMATION 0x0400UL

// Memory regions, as VirtualQuery describes them: the region holds the queried address's page
// and the pages after it with the same state and protection.
#define MEM_COMMIT 0x00001000UL
#define MEM_FREE 0x00010000UL
#define MEM_PRIVATE 0x00020000UL
#define MEM_MAPPED 0x00040000UL
#define PAGE_NOACCESS 0x01UL
#define PAGE_READONLY 0x02UL
#define PAGE_READWRITE 0x04UL
#define PAGE_EXECUTE 0x10UL
#define PAGE_EXECUTE_READ 0x20UL
#define PAGE_EXECUTE_READWRITE 0x40UL

typedef struct _MEMORY_BASIC_INFORMATION {
    PVOID BaseAddress;    // the queried address's page
    PVOID AllocationBase; // the start of the mapping that holds it (null when free)
    DWORD AllocationProtect;
    SIZE_T RegionSize; // bytes from BaseAddress to the region's end
    DWORD State;       // MEM_COMMIT or MEM_FREE
    DWORD Protect;
    DWORD Type; // MEM_MAPPED (a file's) or MEM_PRIVATE; 0 when free
} MEMORY_BASIC_INFORMATION, *PMEMORY_BASIC_INFORMATION;
