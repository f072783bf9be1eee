// SPDX-License-Identifier: MIT
// The median of a list of figures (the upper one of an even count; 0 for none).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zulo::test {

inline int64_t median(std::vector<int64_t> v)
{
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

} // namespace zulo::test
