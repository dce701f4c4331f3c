// A stand-in for Windows' bcryptprimitives.dll, for tests under Wine versions that lack it.
// Only ProcessPrng is provided: it fills a buffer from the system's random number generator,
// here RtlGenRandom (exported by advapi32 as SystemFunction036). Never shipped: the test
// script copies it into the system folder of its own Wine prefix.
#include <windows.h>

BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

// Documented to return TRUE always, so a failure of the generator ends the process rather than
// leave the caller with bytes that are not random.
BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
    while (size > 0) {
        const ULONG chunk = size > 0x10000000 ? 0x10000000 : (ULONG)size;
        if (!SystemFunction036(data, chunk)) {
            ExitProcess(0xC0000001u);
        }
        data += chunk;
        size -= chunk;
    }
    return TRUE;
}
