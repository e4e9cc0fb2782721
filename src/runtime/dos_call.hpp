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

// Which registers a call is given besides AX: the others are not set, and
// DOS may change them (a call that gives back CX or DX is given them all
// the same, or names them here). Most calls take few: setting the others
// for nothing would cost the DOS programs, which hold 9 KiB, some 300 bytes.
enum class given { ax, ax_bx, ax_dx, ax_cx_dx, ax_dx_di, ax_bx_cx_dx, all };

// Calls DOS. Returns DOS's error code where it reports one (the carry flag
// set, the code in ax), or 0.
// The call, its registers given ("+") or only taken back ("=") as each
// constraint says.
#define RATELOK_DOS_CALL(on_bx, on_cx, on_dx, on_di)                                                    \
    asm volatile("int $0x21"                                                                          \
                 : "=@ccc"(carry), "+a"(r.ax), on_bx(r.bx), on_cx(r.cx), on_dx(r.dx), on_di(r.di)     \
                 :                                                                                    \
                 : "si", "memory")

template <given registers_given = given::all>
inline std::uint16_t call(registers& r)
{
    bool carry;
    if constexpr (registers_given == given::all)
        RATELOK_DOS_CALL("+b", "+c", "+d", "+D");
    else if constexpr (registers_given == given::ax_dx)
        RATELOK_DOS_CALL("=b", "=c", "+d", "=D");
    else if constexpr (registers_given == given::ax_cx_dx)
        RATELOK_DOS_CALL("=b", "+c", "+d", "=D");
    else if constexpr (registers_given == given::ax_dx_di)
        RATELOK_DOS_CALL("=b", "=c", "+d", "+D");
    else if constexpr (registers_given == given::ax_bx_cx_dx)
        RATELOK_DOS_CALL("+b", "+c", "+d", "=D");
    else if constexpr (registers_given == given::ax_bx)
        RATELOK_DOS_CALL("+b", "=c", "=d", "=D");
    else
        RATELOK_DOS_CALL("=b", "=c", "=d", "=D");
    return carry ? r.ax : 0;
}

#undef RATELOK_DOS_CALL

inline std::uint16_t offset(void const* at)
{
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(at));
}

}  // namespace runtime::dos
