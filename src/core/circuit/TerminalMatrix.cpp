// zelk::TerminalMatrix: text forms, comparison, terminal order, reciprocity
// and the consistency check, instantiated for the three kinds.
#include "circuit/TerminalMatrix.hpp"
#include "object/TextStream.hpp"

#include <algorithm>
#include <cmath>
#include <locale>
#include <unordered_set>

namespace zelk {

namespace {

// Text, comparison and repair of frequency-sampled matrices, working directly on the public maps
// and frequency list with nothing cached between calls. The ordering and lookup members form a
// chain: the sorted names fix the row and column order, and the dense table is then resolved
// against exactly that list. Symmetrising changes the elements in place, so tables taken earlier
// see the new values but not newly added positions. The instantiations at the end supply the code
// that the header declares extern.
void write_complex(std::ostream& out, std::complex<double> value) {
    if (value.real() == 0) {
        out << value.imag() << 'j';
        return;
    }
    // The sign is written apart from the magnitude, so (1, -2) gives "1-2j" and not "1+-2j".
    out << value.real() << (value.imag() >= 0 ? '+' : '-') << std::fabs(value.imag()) << 'j';
}

// Equality without tolerance: 0.0 matches -0.0, while a NaN matches nothing, not even itself.
bool same_values(const TerminalValues& a, const TerminalValues& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i].real() == b[i].real() && a[i].imag() == b[i].imag())) return false;
    return true;
}

// Two nulls are equal through the pointer test; a single null is unequal and never dereferenced.
bool same_terminal(const std::shared_ptr<Terminal>& a, const std::shared_ptr<Terminal>& b) {
    if (a == b) return true;
    return a && b && *a == *b;
}

// The mix depends on order, so ("a", "b") and ("b", "a") normally get different hashes.
struct KeyHash {
    size_t operator()(const TerminalKey& key) const noexcept {
        const uint64_t h = std::hash<std::string>()(key.first);
        return h ^ (std::hash<std::string>()(key.second) + 0x517cc1b727220a95ULL + (h << 6) + (h >> 2));
    }
};

}  // namespace

template <typename Tag>
std::string TerminalMatrix<Tag>::str(bool full) const {
    TextStream out;
    // The classic locale keeps the decimal point and leaves out digit grouping whatever the global
    // locale is.
    out.imbue(std::locale::classic());
    if (!full) {
        out << Tag::label << " with " << terminals.size() << " terminals";
        return out.str();
    }
    out << Tag::class_name << "(frequencies=[";
    for (size_t i = 0; i < frequencies.size(); ++i) out << (i ? ", " : "") << frequencies[i];
    out << "], elements={";
    bool first = true;
    for (const auto& [key, values] : elements) {
        if (!first) out << ", ";
        first = false;
        out << "('" << key.first << "', '" << key.second << "'): [";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) out << ", ";
            write_complex(out, values[i]);
        }
        out << ']';
    }
    out << "}, terminals={";
    first = true;
    for (const auto& [name, terminal] : terminals) {
        if (!first) out << ", ";
        first = false;
        out << '\'' << name << "': " << (terminal ? terminal->str(true) : std::string("None"));
    }
    out << "})";
    return out.str();
}

template <typename Tag>
bool TerminalMatrix<Tag>::operator==(const TerminalMatrix& other) const {
    // Identity wins over values: a matrix holding a NaN equals itself but not its copy.
    if (this == &other) return true;
    // Equal sizes are a precondition of the paired loops below, which test only the left iterator
    // against its end.
    if (frequencies.size() != other.frequencies.size() || elements.size() != other.elements.size() ||
        terminals.size() != other.terminals.size())
        return false;
    for (size_t i = 0; i < frequencies.size(); ++i)
        if (!(frequencies[i] == other.frequencies[i])) return false;
    // Both maps iterate in key order, so equal key sets meet at the same step.
    for (auto i = elements.begin(), j = other.elements.begin(); i != elements.end(); ++i, ++j)
        if (i->first != j->first || !same_values(i->second, j->second)) return false;
    for (auto i = terminals.begin(), j = other.terminals.begin(); i != terminals.end(); ++i, ++j)
        if (i->first != j->first || !same_terminal(i->second, j->second)) return false;
    return true;
}

template <typename Tag>
std::vector<std::string> TerminalMatrix<Tag>::sorted_terminal_names() const {
    std::vector<std::string> names;
    names.reserve(terminals.size());
    for (const auto& entry : terminals) names.push_back(entry.first);
    // The map already iterates in this order; sorting keeps the promise
    // independent of the map's comparison.
    std::sort(names.begin(), names.end());
    return names;
}

// `names` must be sorted and free of duplicates for the binary searches. The pointers refer into
// `elements` and hold only while the matrix and those entries exist.
template <typename Tag>
std::vector<const TerminalValues*> TerminalMatrix<Tag>::dense_elements(const std::vector<std::string>& names) const {
    const size_t n = names.size();
    std::vector<const TerminalValues*> table(n * n, nullptr);
    if (n == 0 || elements.empty()) return table;
    // Each element key is found by a binary search of its names instead of
    // n x n map lookups; names outside the list take no part.
    for (const auto& [key, values] : elements) {
        auto row = std::lower_bound(names.begin(), names.end(), key.first);
        if (row == names.end() || *row != key.first) continue;
        auto column = std::lower_bound(names.begin(), names.end(), key.second);
        if (column == names.end() || *column != key.second) continue;
        // Column-major index: with names a, b, c, element ("a", "c") lands at 2 * 3 + 0 = 6 and
        // ("c", "a") at 0 * 3 + 2 = 2.
        table[static_cast<size_t>(column - names.begin()) * n + static_cast<size_t>(row - names.begin())] = &values;
    }
    return table;
}

// Keys are sorted into two sets first and changed afterwards, so the scan never meets elements it
// added itself. Values 1 at (a, b) and 3 at (b, a) both become 2; a lone 1 at (a, b) is copied as
// 1, not halved. The diagonal stays as it is.
template <typename Tag>
void TerminalMatrix<Tag>::force_symmetric() {
    std::unordered_set<TerminalKey, KeyHash> mirror, average;
    for (const auto& [key, values] : elements) {
        if (key.first == key.second) continue;
        const TerminalKey transposed(key.second, key.first);
        // A pair present both ways is met twice; only the key with the smaller name first is kept,
        // so it is averaged once.
        if (!elements.contains(transposed))
            mirror.insert(key);
        else if (key.first < key.second)
            average.insert(key);
    }
    for (const TerminalKey& key : mirror) {
        TerminalValues values = elements.at(key);
        elements.insert_or_assign(TerminalKey(key.second, key.first), std::move(values));
    }
    for (const TerminalKey& key : average) {
        TerminalValues& ab = elements.at(key);
        TerminalValues& ba = elements.at(TerminalKey(key.second, key.first));
        // Bounded by both lists so a matrix breaking the one-value-per-frequency
        // rule cannot read past either.
        const size_t count = std::min({frequencies.size(), ab.size(), ba.size()});
        TerminalValues mean(count);
        for (size_t i = 0; i < count; ++i)
            mean[i] = {(ba[i].real() + ab[i].real()) * 0.5, (ba[i].imag() + ab[i].imag()) * 0.5};
        // Both lists end with `count` values, so a longer one is cut to that length.
        ab = mean;
        ba = std::move(mean);
    }
}

// Stops at the first failure, so one call reports at most one error. Terminals that no element
// names are accepted, and so is a null terminal, because only its name is looked up.
template <typename Tag>
bool TerminalMatrix<Tag>::check(ErrorHandler& error) const {
    for (const auto& [key, values] : elements) {
        if (values.size() != frequencies.size()) {
            error.error(std::string(Tag::class_name) + " element ('" + key.first + "', '" + key.second + "') has " +
                        std::to_string(values.size()) + " values, but there are " +
                        std::to_string(frequencies.size()) + " frequencies.");
            return false;
        }
        for (const std::string* name : {&key.first, &key.second}) {
            if (!terminals.contains(*name)) {
                error.error(std::string(Tag::class_name) + " element ('" + key.first + "', '" + key.second +
                            "') names terminal '" + *name + "', which is not among its terminals.");
                return false;
            }
        }
    }
    return true;
}

// Member bodies live here, so a new kind needs its own line here as well as a tag and an extern
// declaration in the header; otherwise its users fail to link.
template class TerminalMatrix<YMatrixTag>;
template class TerminalMatrix<ZMatrixTag>;
template class TerminalMatrix<MNAMatrixTag>;

}  // namespace zelk
