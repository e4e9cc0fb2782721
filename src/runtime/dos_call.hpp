// A DOS call through int 21h, for the DOS run-time layer and the DOS test
// runner. In a .COM program every segment register holds the program's own
// segment, so a pointer passes as its 16-bit offset.
#pragma once

#include <cstdint>

namespace runtime::dos {

// The registers a DOS call takes and gives back.
struct registers {
    std::uint16_t ax = 0;
    std::uint16_t bx = 0;
    std::uint16_t cx = 0;
    std::uint16_t dx = 0;
    std::uint16_t di = 0;
};

// Calls DOS. Returns DOS's error code where it reports one (the carry flag
// set, the code in ax), or 0.
inline std::uint16_t call(registers& r)
{
    bool carry;
    asm volatile("int $0x21"
                 : "=@ccc"(carry), "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+D"(r.di)
                 :
                 : "si", "memory");
    return carry ? r.ax : 0;
}

inline std::uint16_t offset(void const* at)
{
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(at));
}

}  // namespace runtime::dos
