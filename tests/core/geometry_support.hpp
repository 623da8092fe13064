#pragma once
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

#include "geometry/Box.hpp"
#include "geometry/Vector.hpp"
#include "object/Config.hpp"

namespace zelk {

inline void PrintTo(const Vector<int64_t, 2>& p, std::ostream* os) { *os << '(' << p[0] << ", " << p[1] << ')'; }
inline void PrintTo(const Box<int64_t, 2>& b, std::ostream* os) {
    *os << '(' << b.min[0] << ", " << b.min[1] << ", " << b.max[0] << ", " << b.max[1] << ')';
}

// Restores the configured grid and tolerance after each test.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        grid_ = config.grid;
        tolerance_ = config.tolerance;
    }
    void TearDown() override {
        config.grid = grid_;
        config.tolerance = tolerance_;
    }

private:
    int64_t grid_ = 0, tolerance_ = 0;
};

}  // namespace zelk
