// zelk::SMatrix: text forms, port-mode labels, comparison, reciprocity and
// the Touchstone constructor and writer layer.
#include "circuit/SMatrix.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <locale>
#include <unordered_map>
#include <unordered_set>

#include "circuit/NamedPorts.hpp"
#include "circuit/Touchstone.hpp"
#include "object/TextStream.hpp"
#include "port/PortMode.hpp"

namespace zelk {

// Searches for the "@" from the second to last character backwards, so at least one character
// follows it, and requires a nonempty name before it. "P0@3" gives {"P0", 3}; "P0@", "@3" and
// "P0@x" come back whole without a mode. Leading zeros are accepted, so "P0@03" is mode 3 too. The
// returned name is a view into the caller's text and must not outlive it.
PortModeLabel split_port_mode(std::string_view label) {
    if (label.size() >= 3) {
        const size_t at = label.rfind('@', label.size() - 2);
        if (at != std::string_view::npos && at >= 1) {
            std::string_view digits = label.substr(at + 1);
            uint64_t mode = 0;
            const bool all_digits =
                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
            // The error code catches a digit run too large for 64 bits, which the digit check
            // alone would let through.
            auto [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), mode);
            if (all_digits && code == std::errc() && end == digits.data() + digits.size())
                return {label.substr(0, at), mode};
        }
    }
    return {label, std::nullopt};
}

SMatrix& SMatrix::operator=(SMatrix&& other) noexcept {
    swap(other);
    elements = std::move(other.elements);
    ports = std::move(other.ports);
    ports_3d = std::move(other.ports_3d);
    frequencies = std::move(other.frequencies);
    // Moving from a standard container leaves it valid but with unspecified contents; the clears
    // make sure that `other` ends up empty.
    other.elements.clear();
    other.ports.clear();
    other.ports_3d.clear();
    other.frequencies.clear();
    return *this;
}

namespace {

// Python style complex text: a zero real part, negative zero included, is dropped, giving "0.5j".
// Otherwise the sign is written separately from the magnitude, so that 1 - 2i reads "1-2j" and not
// "1+-2j".
void write_complex(std::ostream& out, std::complex<double> value) {
    if (value.real() == 0) {
        out << value.imag() << 'j';
        return;
    }
    out << value.real() << (value.imag() >= 0 ? '+' : '-') << std::fabs(value.imag()) << 'j';
}

// `first` belongs to the caller and carries over from one map to the next, so planar and 3D
// entries form one comma separated list even when either map is empty.
template <typename Map>
void write_port_entries(std::ostream& out, const Map& map, bool& first) {
    for (const auto& [name, port] : map) {
        if (!first) out << ", ";
        first = false;
        out << '\'' << name << "': " << (port ? port->str(true) : std::string("None"));
    }
}

}  // namespace

std::string SMatrix::str(bool repr) const {
    TextStream out;
    // The classic locale keeps the decimal point and leaves out digit grouping, whatever the
    // global locale is; a decimal comma would be confused with the list separators.
    out.imbue(std::locale::classic());
    if (!repr) {
        out << "S matrix with " << ports.size() + ports_3d.size() << " ports";
        return out.str();
    }
    out << "SMatrix(frequencies=[";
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
    out << "}, ports={";
    first = true;
    write_port_entries(out, ports, first);
    write_port_entries(out, ports_3d, first);
    out << "})";
    return out.str();
}

namespace {

// Every port entry with its number of modes (0 for a bare name), planar
// entries first.
std::vector<std::pair<std::string_view, uint64_t>> mode_counts(const SMatrix& matrix) {
    // Highest mode index seen per port name in the element labels, -1 when the name occurs only
    // bare. The keys are views into the labels of `matrix`, as the returned names are views into
    // its port maps, so neither may outlive it.
    std::unordered_map<std::string_view, int64_t> largest;
    for (const auto& [key, values] : matrix.elements) {
        for (const std::string* label : {&key.first, &key.second}) {
            PortModeLabel split = split_port_mode(*label);
            // Indices from INT64_MAX up are treated like a bare name, so that adding 1 in count_of
            // cannot overflow.
            const int64_t index =
                split.mode && *split.mode < uint64_t{INT64_MAX} ? static_cast<int64_t>(*split.mode) : -1;
            auto [it, inserted] = largest.try_emplace(split.name, index);
            if (!inserted && index > it->second) it->second = index;
        }
    }
    // Used for entries without a port object. Labels "P0@0" and "P0@2" give 3 modes, the gap
    // included; a name seen only bare gives -1 + 1 = 0; a name in no element gets one mode.
    auto count_of = [&](const std::string& name) -> uint64_t {
        auto it = largest.find(name);
        return it == largest.end() ? 1 : static_cast<uint64_t>(it->second + 1);
    };
    std::vector<std::pair<std::string_view, uint64_t>> counts;
    for (const auto& [name, port] : matrix.ports)
        counts.emplace_back(name, port ? (port->spec ? uint64_t{port->spec->num_modes} : uint64_t{0}) : count_of(name));
    for (const auto& [name, port] : matrix.ports_3d)
        counts.emplace_back(name, port ? (port->mode() ? uint64_t{port->mode()->num_modes()} : uint64_t{0})
                                       : count_of(name));
    return counts;
}

}  // namespace

std::vector<std::string> SMatrix::port_modes() const {
    std::vector<std::string> labels;
    for (const auto& [name, count] : mode_counts(*this)) {
        // A count of 0 still produces one label, the name without "@". write_snp relies on this
        // when it counts labels before building them.
        if (count == 0) {
            labels.emplace_back(name);
            continue;
        }
        for (uint64_t mode = 0; mode < count; ++mode) {
            std::string label(name);
            label += '@';
            label += std::to_string(mode);
            labels.push_back(std::move(label));
        }
    }
    std::sort(labels.begin(), labels.end());
    return labels;
}

bool SMatrix::operator==(const SMatrix& other) const {
    if (this == &other) return true;
    if (frequencies.size() != other.frequencies.size() || elements.size() != other.elements.size()) return false;
    // A NaN frequency differs from itself, so such matrices compare unequal, except when an object
    // is compared with itself, which returned above.
    for (size_t i = 0; i < frequencies.size(); ++i)
        if (!(frequencies[i] == other.frequencies[i])) return false;
    // Both maps iterate in key order and their sizes are already known to match, so walking them
    // in step pairs equal keys and `j` cannot run past its end.
    for (auto i = elements.begin(), j = other.elements.begin(); i != elements.end(); ++i, ++j)
        if (i->first != j->first || !exactly_equal(i->second, j->second)) return false;
    return same_named_ports(*this, other);
}

namespace {

struct KeyHash {
    size_t operator()(const SMatrixKey& key) const noexcept {
        const size_t h = std::hash<std::string>()(key.first);
        // Mixing shifted copies of the first hash makes the result depend on the order of the
        // labels; a plain XOR would hash a pair and its transpose alike.
        return h ^ (std::hash<std::string>()(key.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

}  // namespace

void SMatrix::force_symmetric() {
    // Keys are collected first and the map changed afterwards: elements added during the walk
    // could be visited by it and end up in `average` as well.
    std::unordered_set<SMatrixKey, KeyHash> fill, average;
    for (const auto& [key, values] : elements) {
        if (key.first == key.second) continue;
        SMatrixKey transposed{key.second, key.first};
        if (!elements.contains(transposed))
            fill.insert(key);
        else if (key.first < key.second)
            average.insert(key);
    }
    for (const SMatrixKey& key : fill) {
        ComplexVector values = elements.at(key);
        elements.emplace(SMatrixKey{key.second, key.first}, std::move(values));
    }
    const size_t count = frequencies.size();
    for (const SMatrixKey& key : average) {
        ComplexVector& a = elements.at(key);
        ComplexVector& b = elements.at(SMatrixKey{key.second, key.first});
        // Both elements of an averaged pair end up with exactly one value per frequency: values
        // past `count` are dropped.
        ComplexVector mean(count);
        // Short vectors break the one-value-per-frequency rule; read them as zero.
        for (size_t i = 0; i < count; ++i) {
            const std::complex<double> x = i < a.size() ? a[i] : 0.0, y = i < b.size() ? b[i] : 0.0;
            mean[i] = {(x.real() + y.real()) * 0.5, (x.imag() + y.imag()) * 0.5};
        }
        a = mean;
        b = std::move(mean);
    }
}

SMatrix::SMatrix(const char* filename, const std::vector<std::pair<std::string, uint64_t>>& port_list,
                 ErrorHandler& error, InterruptCheck* interrupt)
    : BaseType(TypeId::SMatrix) {
    ComplexVector values;
    size_t port_count = 0;
    parse_touchstone(filename, values, frequencies, port_count, error, interrupt);
    if (error.has_error()) return;
    std::vector<std::pair<std::string, uint64_t>> defaults;
    const auto* list = &port_list;
    if (port_list.empty()) {
        if (port_count == 0) return;
        for (size_t i = 0; i < port_count; ++i) {
            std::string name(1, 'P');
            name += std::to_string(i);
            defaults.emplace_back(std::move(name), 1);
        }
        list = &defaults;
    }
    uint64_t total = 0;
    bool overflow = false;
    for (const auto& [name, modes] : *list) {
        // Tested before adding, because a wrapped sum could match by accident: UINT64_MAX and 3
        // modes add up to 2, which would pass for a 2-port file and start an enormous label loop.
        overflow |= modes > UINT64_MAX - total;
        total += modes;
    }
    if (overflow || total != port_count) {
        error.error("Number of port modes does not match the number in file '" + std::string(filename) +
                    "': expected " + std::to_string(port_count) + " port modes.");
        return;
    }
    std::vector<std::string> labels;
    labels.reserve(port_count);
    for (const auto& [name, modes] : *list) {
        // Creates the entry without a port object, so the mode count of this port is later derived
        // from the element labels. Labels follow list order, so labels[k] names the file's port k.
        ports.try_emplace(name);
        for (uint64_t mode = 0; mode < modes; ++mode) labels.push_back(name + "@" + std::to_string(mode));
    }
    const size_t n = port_count, frames = frequencies.size();
    // The bound on n is checked first and keeps n * n within 2^62, inside 64 bits.
    if (n > (size_t{1} << 31) || values.size() != frames * n * n) {
        error.error("Network data in file '" + std::string(filename) + "' does not match its " + std::to_string(n) +
                    " ports.");
        return;
    }
    for (size_t r = 0; r < n; ++r) {
        for (size_t c = 0; c < n; ++c) {
            ComplexVector element(frames);
            // Values are laid out by frequency, then row, then column: with n = 2, the entry at k
            // = 1, r = 0, c = 1 is values[5].
            for (size_t k = 0; k < frames; ++k) element[k] = values[k * n * n + r * n + c];
            // The column is the input and comes first in the key, the row is the output.
            elements[SMatrixKey{labels[c], labels[r]}] = std::move(element);
        }
    }
}

namespace {

// Natural order: runs of decimal digits compare by value (P2 before P10),
// other bytes byte by byte; texts equal that way (P01, P1) fall back to byte
// order, so the order stays strict.
bool natural_less(std::string_view a, std::string_view b) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t a_end = i, b_end = j;
            while (a_end < a.size() && digit(a[a_end])) ++a_end;
            while (b_end < b.size() && digit(b[b_end])) ++b_end;
            // Leading zeros aside, the longer run is the larger value.
            size_t a_start = i, b_start = j;
            while (a_start + 1 < a_end && a[a_start] == '0') ++a_start;
            while (b_start + 1 < b_end && b[b_start] == '0') ++b_start;
            // Stripping stops at the last digit, so "00" becomes "0" and not an empty run.
            // Comparing text instead of converting it allows runs of any length: "010" against "9"
            // becomes "10" against "9", and the longer one is larger.
            const std::string_view x = a.substr(a_start, a_end - a_start), y = b.substr(b_start, b_end - b_start);
            if (x.size() != y.size()) return x.size() < y.size();
            if (x != y) return x < y;
            // Equal values may have runs of different lengths, so each side resumes after its own
            // run.
            i = a_end;
            j = b_end;
            continue;
        }
        // Compared as unsigned, so bytes above 127 sort after ASCII whether or not char is signed.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // One text ended first, and that one sorts first: "P1" before "P1@0".
    if (i < a.size() || j < b.size()) return i == a.size();
    return a < b;
}

}  // namespace

void SMatrix::write_snp(const char* filename, ErrorHandler& error, InterruptCheck* interrupt) const {
    // The dense array holds labels^2 values per frequency: refuse one beyond
    // any memory (port specifications may declare any number of modes).
    constexpr uint64_t max_values = uint64_t{1} << 36;
    uint64_t label_count = 0;
    // Counts labels without building them, as port_modes() would allocate one string per declared
    // mode. A count of 0 stands for one bare label.
    for (const auto& [name, count] : mode_counts(*this)) label_count += std::max<uint64_t>(count, 1);
    // The first test keeps the square inside 64 bits. With 1024 frequencies the limit is 2^26
    // values each, so 8192 labels still pass.
    if (label_count > (uint64_t{1} << 31) ||
        label_count * label_count > max_values / std::max<uint64_t>(frequencies.size(), 1)) {
        error.error("S matrix too large to write: " + std::to_string(label_count) + " port modes at " +
                    std::to_string(frequencies.size()) + " frequencies.");
        return;
    }
    // The reader names file ports P0, P1, ... in file order and gives each
    // its modes in turn: natural order brings every element back under its
    // label (byte order would put P10 before P2, and mode 10 before mode 2).
    std::vector<std::string> labels = port_modes();
    std::sort(labels.begin(), labels.end(), natural_less);
    const size_t n = labels.size(), frames = frequencies.size();
    // Checked before allocating: a matrix with many labels and no elements
    // would otherwise ask for n * n values per frequency for nothing.
    for (size_t r = 0; r < n; ++r) {
        for (size_t c = 0; c < n; ++c) {
            auto it = elements.find(SMatrixKey{labels[c], labels[r]});
            if (it != elements.end() && it->second.size() != frames) {
                error.error("Number of frequencies does not match the number of elements in ('" + labels[c] +
                            "', '" + labels[r] + "').");
                return;
            }
        }
    }
    // Starts out all zero, so a pair without an element is written as zero.
    ComplexVector dense(frames * n * n);
    for (size_t r = 0; r < n; ++r) {
        for (size_t c = 0; c < n; ++c) {
            auto it = elements.find(SMatrixKey{labels[c], labels[r]});
            if (it == elements.end()) continue;
            // The same layout and key order as the Touchstone constructor reads, so the two must
            // change together.
            for (size_t k = 0; k < frames; ++k) dense[k * n * n + r * n + c] = it->second[k];
        }
    }
    write_touchstone(filename, dense, frequencies, n, error, interrupt);
}

}  // namespace zelk
