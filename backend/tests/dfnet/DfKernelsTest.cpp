// The network's inner loops, the version chosen for this processor and the portable one, against
// a double-precision reference on sizes with and without whole vectors and row blocks.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "dfnet/DfKernels.h"

namespace vantorell::hushwarden {
namespace {

std::vector<float> randomVector(std::mt19937& rng, std::size_t n) {
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

struct Kernels {
    const char* name;
    void (*matVec)(const float*, const float*, float*, std::uint32_t, std::uint32_t) noexcept;
    void (*matMulAdd)(const float*, const float*, float*, std::uint32_t, std::uint32_t,
                      std::uint32_t) noexcept;
    void (*axpy)(float, const float*, float*, std::uint32_t) noexcept;
};

TEST(DfKernels, EveryVersionComputesTheSameProductsOnAnyShape) {
    const Kernels versions[] = {
        {"chosen", dfkernels::matVec, dfkernels::matMulAdd, dfkernels::axpy},
        {"portable", dfkernels::portable::matVec, dfkernels::portable::matMulAdd,
         dfkernels::portable::axpy},
    };
    const struct {
        std::uint32_t rows, cols;
    } shapes[] = {{1, 1}, {3, 7}, {8, 8}, {9, 17}, {16, 96}, {768, 256}, {13, 40}};
    std::mt19937 rng(1);
    for (const Kernels& k : versions) {
        for (const auto& s : shapes) {
            SCOPED_TRACE(std::string(k.name) + " " + std::to_string(s.rows) + "x" +
                         std::to_string(s.cols));
            const auto w = randomVector(rng, std::size_t{s.rows} * s.cols);
            const auto x = randomVector(rng, s.cols);
            std::vector<float> y(s.rows, 99.0f);
            k.matVec(w.data(), x.data(), y.data(), s.rows, s.cols);
            for (std::uint32_t r = 0; r < s.rows; ++r) {
                double ref = 0.0;
                for (std::uint32_t c = 0; c < s.cols; ++c) ref += double{w[r * s.cols + c]} * x[c];
                ASSERT_NEAR(y[r], ref, 1e-4) << "row " << r;
            }
            // Y (rows x n) += W (rows x cols) X (cols x n), n = rows + 5 to vary the width.
            const std::uint32_t n = s.rows % 50 + 5;
            const auto xm = randomVector(rng, std::size_t{s.cols} * n);
            auto ym = randomVector(rng, std::size_t{s.rows} * n);
            const auto before = ym;
            k.matMulAdd(w.data(), xm.data(), ym.data(), s.rows, s.cols, n);
            for (std::uint32_t r = 0; r < s.rows; ++r) {
                for (std::uint32_t j = 0; j < n; ++j) {
                    double ref = before[r * n + j];
                    for (std::uint32_t c = 0; c < s.cols; ++c) {
                        ref += double{w[r * s.cols + c]} * xm[c * n + j];
                    }
                    ASSERT_NEAR(ym[r * n + j], ref, 1e-4) << r << "," << j;
                }
            }
            auto ya = randomVector(rng, s.cols);
            const auto ya0 = ya;
            k.axpy(0.5f, x.data(), ya.data(), s.cols);
            for (std::uint32_t c = 0; c < s.cols; ++c) ASSERT_FLOAT_EQ(ya[c], ya0[c] + 0.5f * x[c]);
        }
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
