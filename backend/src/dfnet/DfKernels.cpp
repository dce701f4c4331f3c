#include "dfnet/DfKernels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HW_DF_AVX2 1
#include <immintrin.h>
#endif

namespace vantorell::hushwarden::dfkernels {

namespace {

void matVecPortable(const float* w, const float* x, float* y, std::uint32_t rows,
                    std::uint32_t cols) noexcept {
    for (std::uint32_t r = 0; r < rows; ++r) {
        const float* row = w + static_cast<std::size_t>(r) * cols;
        float acc = 0.0f;
        for (std::uint32_t c = 0; c < cols; ++c) acc += row[c] * x[c];
        y[r] = acc;
    }
}

void axpyPortable(float a, const float* x, float* y, std::uint32_t n) noexcept {
    for (std::uint32_t k = 0; k < n; ++k) y[k] += a * x[k];
}

void matMulAddPortable(const float* w, const float* x, float* y, std::uint32_t rows,
                       std::uint32_t k, std::uint32_t n) noexcept {
    for (std::uint32_t m = 0; m < rows; ++m) {
        for (std::uint32_t i = 0; i < k; ++i) axpyPortable(w[m * k + i], x + i * n, y + m * n, n);
    }
}

#ifdef HW_DF_AVX2
__attribute__((target("avx2,fma"))) inline float horizontalSum(__m256 v) {
    const __m128 lo = _mm256_castps256_ps128(v);
    const __m128 hi = _mm256_extractf128_ps(v, 1);
    __m128 s = _mm_add_ps(lo, hi);
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}

// Eight rows at a time: every load of x serves eight rows, and eight independent sums keep
// the FMA units busy while each one waits on its previous result.
__attribute__((target("avx2,fma"))) void matVecAvx2(const float* w, const float* x, float* y,
                                                    std::uint32_t rows,
                                                    std::uint32_t cols) noexcept {
    const std::uint32_t vecCols = cols - cols % 8;
    std::uint32_t r = 0;
    for (; r + 8 <= rows; r += 8) {
        const float* base = w + static_cast<std::size_t>(r) * cols;
        // Named accumulators, so that they live in registers for the whole row.
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
               a3 = _mm256_setzero_ps(), a4 = _mm256_setzero_ps(), a5 = _mm256_setzero_ps(),
               a6 = _mm256_setzero_ps(), a7 = _mm256_setzero_ps();
        for (std::uint32_t c = 0; c < vecCols; c += 8) {
            const __m256 xv = _mm256_loadu_ps(x + c);
            const float* p = base + c;
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(p), xv, a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(p + cols), xv, a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 2 * cols), xv, a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 3 * cols), xv, a3);
            a4 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 4 * cols), xv, a4);
            a5 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 5 * cols), xv, a5);
            a6 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 6 * cols), xv, a6);
            a7 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 7 * cols), xv, a7);
        }
        const __m256 sums[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
        for (int k = 0; k < 8; ++k) {
            float s = horizontalSum(sums[k]);
            const float* row = base + k * cols;
            for (std::uint32_t c = vecCols; c < cols; ++c) s += row[c] * x[c];
            y[r + k] = s;
        }
    }
    for (; r < rows; ++r) {
        const float* row = w + static_cast<std::size_t>(r) * cols;
        __m256 a = _mm256_setzero_ps();
        for (std::uint32_t c = 0; c < vecCols; c += 8) {
            a = _mm256_fmadd_ps(_mm256_loadu_ps(row + c), _mm256_loadu_ps(x + c), a);
        }
        float s = horizontalSum(a);
        for (std::uint32_t c = vecCols; c < cols; ++c) s += row[c] * x[c];
        y[r] = s;
    }
}

__attribute__((target("avx2,fma"))) void axpyAvx2(float a, const float* x, float* y,
                                                  std::uint32_t n) noexcept {
    const __m256 av = _mm256_set1_ps(a);
    std::uint32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        _mm256_storeu_ps(y + k,
                         _mm256_fmadd_ps(av, _mm256_loadu_ps(x + k), _mm256_loadu_ps(y + k)));
    }
    for (; k < n; ++k) y[k] += a * x[k];
}

__attribute__((target("avx2,fma"))) void matMulAddAvx2(const float* w, const float* x, float* y,
                                                       std::uint32_t rows, std::uint32_t k,
                                                       std::uint32_t n) noexcept {
    const std::uint32_t vecN = n - n % 8;
    for (std::uint32_t m = 0; m < rows; ++m) {
        float* yr = y + m * n;
        const float* wr = w + m * k;
        std::uint32_t j = 0;
        // Up to four vectors of the output row stay in registers over the whole sum.
        for (; j + 32 <= vecN; j += 32) {
            __m256 a0 = _mm256_loadu_ps(yr + j), a1 = _mm256_loadu_ps(yr + j + 8);
            __m256 a2 = _mm256_loadu_ps(yr + j + 16), a3 = _mm256_loadu_ps(yr + j + 24);
            for (std::uint32_t i = 0; i < k; ++i) {
                const __m256 wv = _mm256_set1_ps(wr[i]);
                const float* xr = x + i * n + j;
                a0 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(xr), a0);
                a1 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(xr + 8), a1);
                a2 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(xr + 16), a2);
                a3 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(xr + 24), a3);
            }
            _mm256_storeu_ps(yr + j, a0);
            _mm256_storeu_ps(yr + j + 8, a1);
            _mm256_storeu_ps(yr + j + 16, a2);
            _mm256_storeu_ps(yr + j + 24, a3);
        }
        for (; j < vecN; j += 8) {
            __m256 a = _mm256_loadu_ps(yr + j);
            for (std::uint32_t i = 0; i < k; ++i) {
                a = _mm256_fmadd_ps(_mm256_set1_ps(wr[i]), _mm256_loadu_ps(x + i * n + j), a);
            }
            _mm256_storeu_ps(yr + j, a);
        }
        for (; j < n; ++j) {
            float s = yr[j];
            for (std::uint32_t i = 0; i < k; ++i) s += wr[i] * x[i * n + j];
            yr[j] = s;
        }
    }
}

bool cpuHasAvx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#endif

struct Choice {
    bool avx2 = false;
    void (*matVec)(const float*, const float*, float*, std::uint32_t,
                   std::uint32_t) noexcept = matVecPortable;
    void (*axpy)(float, const float*, float*, std::uint32_t) noexcept = axpyPortable;
    void (*matMulAdd)(const float*, const float*, float*, std::uint32_t, std::uint32_t,
                      std::uint32_t) noexcept = matMulAddPortable;
    Choice() {
#ifdef HW_DF_AVX2
        if (cpuHasAvx2()) {
            avx2 = true;
            matVec = matVecAvx2;
            axpy = axpyAvx2;
            matMulAdd = matMulAddAvx2;
        }
#endif
    }
};

const Choice& choice() noexcept {
    static const Choice c;
    return c;
}

}  // namespace

void matVec(const float* w, const float* x, float* y, std::uint32_t rows,
            std::uint32_t cols) noexcept {
    choice().matVec(w, x, y, rows, cols);
}

void matMulAdd(const float* w, const float* x, float* y, std::uint32_t rows, std::uint32_t k,
               std::uint32_t n) noexcept {
    choice().matMulAdd(w, x, y, rows, k, n);
}

void axpy(float a, const float* x, float* y, std::uint32_t n) noexcept {
    choice().axpy(a, x, y, n);
}

bool usesAvx2() noexcept {
    return choice().avx2;
}

namespace portable {

void matVec(const float* w, const float* x, float* y, std::uint32_t rows,
            std::uint32_t cols) noexcept {
    matVecPortable(w, x, y, rows, cols);
}

void matMulAdd(const float* w, const float* x, float* y, std::uint32_t rows, std::uint32_t k,
               std::uint32_t n) noexcept {
    matMulAddPortable(w, x, y, rows, k, n);
}

void axpy(float a, const float* x, float* y, std::uint32_t n) noexcept {
    axpyPortable(a, x, y, n);
}

}  // namespace portable

}  // namespace vantorell::hushwarden::dfkernels
