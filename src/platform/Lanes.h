#pragma once
// Four lanes of floats or ints (GCC and Clang vector extensions; SSE2 on
// x86-64) for per-pixel loops that must give, lane by lane, what their
// one-value form gives: the same operations in the same order. Our targets
// have no fused multiply-add, so no lane is rounded differently from the
// scalar result, and the scalar tails of such loops use the same templates
// with T = float.

#include <cstring>
#include <type_traits>

namespace orvanta::lanes {

using F4 = float __attribute__((vector_size(16)));
using I4 = int __attribute__((vector_size(16)));
constexpr int kCount = 4;

template <class T> [[gnu::always_inline]] inline T load(const float *p) {
    if constexpr (std::is_same_v<T, float>) {
        return *p;
    } else {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
}

template <class T> [[gnu::always_inline]] inline void store(float *p, T v) {
    if constexpr (std::is_same_v<T, float>)
        *p = v;
    else
        std::memcpy(p, &v, sizeof v);
}

template <class T> [[gnu::always_inline]] inline T splat(float v) {
    return T{} + v;
}

// m ? a : b, per lane.
template <class M, class T> [[gnu::always_inline]] inline T pick(M m, T a, T b) {
    return m ? a : b;
}

// Truncation toward zero, as static_cast<int> of each lane.
inline I4 truncate(F4 v) {
    return __builtin_convertvector(v, I4);
}

} // namespace orvanta::lanes
