#pragma once
// Comparison helpers shared by the circuit matrices that name their ports
// (S and pole-residue matrices): planar ports in `ports`, 3D ports in
// `ports_3d`, each entry possibly without a port object.
#include <algorithm>
#include <complex>
#include <string_view>
#include <vector>

namespace zelk {

// Values equal bit for bit in value (NaN never equals, -0 equals 0).
inline bool exactly_equal(const std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i].real() == b[i].real() && a[i].imag() == b[i].imag())) return false;
    return true;
}

// Equal port objects under the same names; entries without a port object
// count as one name table whichever map holds them (a constructor may keep
// them with the 3D ports, the JSON form reads them back as planar ones), so
// a matrix equals its own round trip.
template <typename Matrix>
bool same_named_ports(const Matrix& a, const Matrix& b) {
    auto same_objects = [](const auto& x, const auto& y) {
        auto next = [](auto it, const auto& map) {
            while (it != map.end() && !it->second) ++it;
            return it;
        };
        auto i = next(x.begin(), x), j = next(y.begin(), y);
        for (; i != x.end() && j != y.end(); i = next(++i, x), j = next(++j, y))
            if (i->first != j->first || (i->second != j->second && !(*i->second == *j->second))) return false;
        return i == x.end() && j == y.end();
    };
    auto names_without_port = [](const Matrix& matrix) {
        std::vector<std::string_view> names;
        for (const auto& [name, port] : matrix.ports)
            if (!port) names.push_back(name);
        for (const auto& [name, port] : matrix.ports_3d)
            if (!port) names.push_back(name);
        std::sort(names.begin(), names.end());
        return names;
    };
    return same_objects(a.ports, b.ports) && same_objects(a.ports_3d, b.ports_3d) &&
           names_without_port(a) == names_without_port(b);
}

}  // namespace zelk
