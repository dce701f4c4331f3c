// The network's inner loops, the version chosen for this processor and the portable one, against
// a double-precision reference on sizes with and without whole vectors and row blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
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
    void (*matVecPacked)(const dfkernels::PackedMatrix&, const float*, float*) noexcept;
    void (*fill)(float*, float, std::uint32_t) noexcept;
    void (*relu)(float*, std::uint32_t) noexcept;
    void (*sigmoid)(float*, std::uint32_t) noexcept;
    void (*tanh)(float*, std::uint32_t) noexcept;
};

TEST(DfKernels, EveryVersionComputesTheSameProductsOnAnyShape) {
    const Kernels versions[] = {
        {"chosen", dfkernels::matVec, dfkernels::matMulAdd, dfkernels::axpy,
         dfkernels::matVecPacked, dfkernels::fill, dfkernels::relu, dfkernels::sigmoid,
         dfkernels::tanh},
        {"portable", dfkernels::portable::matVec, dfkernels::portable::matMulAdd,
         dfkernels::portable::axpy, dfkernels::portable::matVecPacked, dfkernels::portable::fill,
         dfkernels::portable::relu, dfkernels::portable::sigmoid, dfkernels::portable::tanh},
    };
    const struct {
        std::uint32_t rows, cols;
    } shapes[] = {{1, 1},     {3, 7},   {8, 8},   {9, 17}, {16, 96},
                  {768, 256}, {13, 40}, {45, 64}, {40, 3}};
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
            // Y (rows x n) += W (rows x cols) X (cols x n), n = rows % 50 + 5 to vary the
            // width (6 to 50: every tile width of the product and a remainder).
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
            // The packed half-precision product equals the plain one on the rounded weights;
            // y is written for the real rows only.
            const dfkernels::PackedMatrix packed = dfkernels::pack(w.data(), s.rows, s.cols);
            std::vector<float> yp(s.rows + 8, 99.0f);
            k.matVecPacked(packed, x.data(), yp.data());
            for (std::uint32_t r = 0; r < s.rows; ++r) {
                double ref = 0.0;
                for (std::uint32_t c = 0; c < s.cols; ++c) {
                    ref += double{dfkernels::fromHalf(dfkernels::toHalf(w[r * s.cols + c]))} * x[c];
                }
                ASSERT_NEAR(yp[r], ref, 1e-4) << "packed row " << r;
            }
            for (std::uint32_t r = s.rows; r < s.rows + 8; ++r) ASSERT_EQ(yp[r], 99.0f);
            std::vector<float> yf(s.cols + 1, 7.0f);
            k.fill(yf.data(), -2.5f, s.cols);
            for (std::uint32_t c = 0; c < s.cols; ++c) ASSERT_EQ(yf[c], -2.5f);
            ASSERT_EQ(yf[s.cols], 7.0f);
            auto yr = x;
            k.relu(yr.data(), s.cols);
            for (std::uint32_t c = 0; c < s.cols; ++c) ASSERT_EQ(yr[c], x[c] > 0.0f ? x[c] : 0.0f);
            auto ya = randomVector(rng, s.cols);
            const auto ya0 = ya;
            k.axpy(0.5f, x.data(), ya.data(), s.cols);
            for (std::uint32_t c = 0; c < s.cols; ++c) ASSERT_FLOAT_EQ(ya[c], ya0[c] + 0.5f * x[c]);
        }
    }
}

TEST(DfKernels, ActivationsMatchTheMathLibraryOverTheWholeRange) {
    // Far outside the clamp of the exponential, around zero, and a dense sweep of the range in
    // which the gates actually change; 4012 values in all, so a partial last vector is done too.
    std::vector<float> xs = {-1000.0f, -100.0f, -88.0f, -20.0f, -1e-6f, 0.0f,
                             1e-6f,    20.0f,   88.0f,  100.0f, 1000.0f};
    for (int k = 0; k < 4001; ++k) xs.push_back(-20.0f + 0.01f * static_cast<float>(k));
    const struct {
        const char* name;
        void (*sigmoid)(float*, std::uint32_t) noexcept;
        void (*tanh)(float*, std::uint32_t) noexcept;
    } versions[] = {{"chosen", dfkernels::sigmoid, dfkernels::tanh},
                    {"portable", dfkernels::portable::sigmoid, dfkernels::portable::tanh}};
    for (const auto& v : versions) {
        SCOPED_TRACE(v.name);
        auto s = xs;
        auto t = xs;
        v.sigmoid(s.data(), static_cast<std::uint32_t>(s.size()));
        v.tanh(t.data(), static_cast<std::uint32_t>(t.size()));
        for (std::size_t k = 0; k < xs.size(); ++k) {
            const double sRef = 1.0 / (1.0 + std::exp(-double{xs[k]}));
            ASSERT_NEAR(s[k], sRef, 1e-7 + 1e-6 * sRef) << "sigmoid " << xs[k];
            ASSERT_NEAR(t[k], std::tanh(double{xs[k]}), 1e-6) << "tanh " << xs[k];
        }
    }
}

float bitsToFloat(std::uint32_t b) {
    float f = 0.0f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

TEST(DfKernels, HalfPrecisionRoundsToNearestEvenAndKeepsTheSpecialValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        std::uint16_t half;
    } cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3c00},
        {-2.5f, 0xc100},
        {1.0f + 1.0f / 2048.0f, 0x3c00},          // tie between 1 and 1 + 2^-10: even wins
        {1.0f + 3.0f / 2048.0f, 0x3c02},          // tie, the upper neighbour is even
        {1.0f + 1.0f / 2048.0f + 1e-6f, 0x3c01},  // just above the tie
        {65504.0f, 0x7bff},                       // largest half
        {65519.0f, 0x7bff},
        {65520.0f, 0x7c00},  // rounds to infinity
        {inf, 0x7c00},
        {-inf, 0xfc00},
        {bitsToFloat(0x38800000u), 0x0400},  // 2^-14, the smallest normal half
        {bitsToFloat(0x33800000u), 0x0001},  // 2^-24, the smallest subnormal
        {bitsToFloat(0x33000000u), 0x0000},  // 2^-25: tie, rounds to even zero
        {bitsToFloat(0x33c00000u), 0x0002},  // 3 * 2^-25: tie, rounds to even 2
        {bitsToFloat(0x387fc000u), 0x03ff},  // 1023 * 2^-24, the largest subnormal half
        {bitsToFloat(0x387fe000u), 0x0400},  // tie with the smallest normal: even wins
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(dfkernels::toHalf(c.in), c.half);
    }
    EXPECT_TRUE(std::isnan(dfkernels::fromHalf(dfkernels::toHalf(std::nanf("")))));
    // Every half value (but NaNs) comes back unchanged through float.
    for (std::uint32_t h = 0; h < 0x10000u; ++h) {
        if ((h & 0x7c00u) == 0x7c00u && (h & 0x3ffu) != 0) continue;
        ASSERT_EQ(dfkernels::toHalf(dfkernels::fromHalf(static_cast<std::uint16_t>(h))), h) << h;
    }
}

}  // namespace
}  // namespace vantorell::hushwarden
