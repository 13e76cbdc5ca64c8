// fmt_runtime.cpp: the compiled part of fmt, inside the programs that carry the C++ runtime.
// Debian has fmt only as a shared library, and that library needs the shared C++ runtime, which the
// programs linked by quorvale_link_cxx_runtime_inside no longer load: its code is compiled
// here from fmt's own headers instead, with the two templates that fmt's library instantiates.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE
