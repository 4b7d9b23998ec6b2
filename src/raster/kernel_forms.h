// The program's side of choosing among a kernel's forms (api/ketto_cpu.h has the idiom): a
// family's table is a constexpr array of forms, each with a member needs, and these give the
// forms this processor runs and the fastest of them.
#pragma once

#include <cstddef>
#include <iterator>
#include <span>
#include <type_traits>

#include "api/ketto_cpu.h"

namespace KernelForms {

// A table whose first form is the portable one and whose features never fall, so that the
// forms a processor runs are the first ones and the last of them the fastest.
template <typename Form, size_t N> constexpr bool InOrder(const Form (&table)[N])
{
    if (table[0].needs != KETTO_CPU_PORTABLE)
        return false;
    for (size_t i = 1; i < N; ++i)
        if (table[i].needs < table[i - 1].needs)
            return false;
    return true;
}

// The forms of Table this processor runs, the portable reference first and the fastest last.
// The count is found on the first call and kept, so each later call costs one load.
template <const auto &Table> auto Runnable()
{
    using Form = std::remove_cvref_t<decltype(Table[0])>;
    static_assert(InOrder(Table), "a table of forms starts portable and climbs");
    static size_t kept;
    return std::span<const Form>(Table, KettoCpuForms(&kept, &Table[0].needs, sizeof(Form), std::size(Table)));
}

// The fastest form of Table this processor runs.
template <const auto &Table> const auto &Fastest() { return Runnable<Table>().back(); }

} // namespace KernelForms
