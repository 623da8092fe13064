// zelk::PoleResidueMatrix: evaluation, RMS error, residue arrays, text forms
// and comparison.
#include "circuit/PoleResidueMatrix.hpp"

#include <algorithm>
#include <cmath>
#include <locale>
#include <numbers>
#include <ostream>
#include <set>
#include <string_view>
#include <unordered_map>

#include "circuit/NamedPorts.hpp"
#include "circuit/PassivityTest.hpp"
#include "object/TextStream.hpp"

namespace zelk {

namespace {

// Evaluates the rational model, measures it against data, converts its residues to and from a
// dense array, and prints and compares it. `get_rms_error` is built on `evaluate`, and
// `is_passive` on `residue_array`, which shares its column-by-column layout with
// `set_residue_array`. `evaluate` works through the frequencies in blocks: it first tabulates the
// pole terms of a block, then lets each element reuse that table. The code indexes residue vectors
// by the number of poles, so poles and residues have to be changed together.
void write_complex(std::ostream& out, std::complex<double> value) {
    if (value.real() == 0) {
        out << value.imag() << 'j';
        return;
    }
    out << value.real() << (value.imag() >= 0 ? '+' : '-') << std::fabs(value.imag()) << 'j';
}

void write_key(std::ostream& out, const SMatrixKey& key) {
    out << "('" << key.first << "', '" << key.second << "')";
}

// `first` is a reference so that the separator carries over from one map to the next: `str` calls
// this for `ports` and then `ports_3d` and gets a single dictionary. An entry without a port
// object is written as None.
template <typename Map>
void write_port_entries(std::ostream& out, const Map& map, bool& first) {
    for (const auto& [name, port] : map) {
        if (!first) out << ", ";
        first = false;
        out << '\'' << name << "': " << (port ? port->str(true) : std::string("None"));
    }
}

}  // namespace

std::ostream& write_complex_list(std::ostream& out, const ComplexVector& values) {
    out << '[';
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out << ", ";
        write_complex(out, values[i]);
    }
    return out << ']';
}

std::string PoleResidueMatrix::str(bool repr) const {
    TextStream out;
    // The classic locale keeps the point as decimal separator and leaves out digit grouping,
    // whatever global locale the process has set.
    out.imbue(std::locale::classic());
    if (!repr) {
        out << "Pole-residue matrix with " << poles.size() << " poles and " << ports.size() + ports_3d.size()
            << " ports";
        return out.str();
    }
    out << "PoleResidueMatrix(poles=";
    write_complex_list(out, poles);
    out << ", residues={";
    bool first = true;
    for (const auto& [key, values] : residues) {
        if (!first) out << ", ";
        first = false;
        write_key(out, key);
        out << ": ";
        write_complex_list(out, values);
    }
    out << "}, frequency_scaling=" << frequency_scaling << ", ports={";
    first = true;
    write_port_entries(out, ports, first);
    write_port_entries(out, ports_3d, first);
    out << "}, delays={";
    first = true;
    for (const auto& [key, delay] : delays) {
        if (!first) out << ", ";
        first = false;
        write_key(out, key);
        out << ": " << delay;
    }
    out << "})";
    return out.str();
}

namespace {

// The denominators s - p of one frequency, each with its reciprocal when
// that is safe to form as conj(g) / |g|^2 (no overflow, underflow or zero):
// one division per frequency and pole then serves every element.
struct PoleTerm {
    // Kept next to the reciprocal for the rows that have to fall back to full division.
    std::complex<double> denominator;
    double inverse_real;
    double inverse_imag;
};

// Bounds the table to 256 rows of pole terms however many frequencies are asked for; 600
// frequencies run as blocks of 256, 256 and 88.
constexpr size_t frequency_block = 256;

// Decides once per element whether the multiplied-out sum in `evaluate` may be used. With an
// infinite residue, the products there could turn into NaN through infinity times zero. The
// constant term is tested too, as it is the last value of the same vector.
bool all_finite(const ComplexVector& values) {
    for (const std::complex<double>& v : values)
        if (!std::isfinite(v.real()) || !std::isfinite(v.imag())) return false;
    return true;
}

}  // namespace

std::shared_ptr<SMatrix> PoleResidueMatrix::evaluate(const std::vector<double>& frequencies) const {
    auto result = std::make_shared<SMatrix>();
    result->frequencies = frequencies;
    result->ports = ports;
    result->ports_3d = ports_3d;
    const size_t count = frequencies.size(), pole_count = poles.size();
    const double h = frequency_scaling;

    // What the inner loops need of one element, looked up once so that no map search is repeated
    // per block. The pointers lead into `residues`, `delays` and the result, so none of these
    // entries may move while the loops run.
    struct Element {
        const ComplexVector* values;
        ComplexVector* out;
        const double* delay;
        bool finite;
    };
    std::vector<Element> elements;
    elements.reserve(residues.size());
    for (const auto& [key, values] : residues) {
        ComplexVector& out = result->elements[key];
        out.resize(count);
        auto delay = delays.find(key);
        // A null delay pointer means that no phase factor is applied. A delay whose key has no
        // residues is never looked up.
        elements.push_back({&values, &out, delay == delays.end() ? nullptr : &delay->second, all_finite(values)});
    }

    std::vector<PoleTerm> terms(std::min(count, frequency_block) * pole_count);
    std::vector<char> row_safe(std::min(count, frequency_block));
    for (size_t start = 0; start < count; start += frequency_block) {
        const size_t stop = std::min(count, start + frequency_block);
        for (size_t k = start; k < stop; ++k) {
            const double f = frequencies[k];
            PoleTerm* row = terms.data() + (k - start) * pole_count;
            bool safe = true;
            for (size_t n = 0; n < pole_count; ++n) {
                // This is s - p with s = -i h f, split into its parts. For h = 1, f = 3 and p =
                // -2+1j it gives g = 2-4j, |g|^2 = 20 and the reciprocal 0.1+0.2j, so a residue of
                // 10 adds 1+2j to the sum.
                const std::complex<double> g(0.0 - poles[n].real(), (-f) * h - poles[n].imag());
                const double norm = g.real() * g.real() + g.imag() * g.imag();
                row[n] = {g, g.real() / norm, -g.imag() / norm};
                // A normal |g|^2 keeps both parts of the reciprocal finite and normal.
                safe = safe && std::isnormal(norm);
            }
            // One unsuitable pole sends the whole row to full division. A pole lying exactly at s,
            // for example, gives |g|^2 = 0, which is not a normal number.
            row_safe[k - start] = safe;
        }
        for (const Element& element : elements) {
            const std::complex<double>* r = element.values->data();
            for (size_t k = start; k < stop; ++k) {
                const PoleTerm* row = terms.data() + (k - start) * pole_count;
                // The sum starts from the constant term, stored after the N residues; a vector
                // shorter than N + 1 would be read past its end here. Without poles this term is
                // the whole sum.
                std::complex<double> sum = r[pole_count];
                // Both conditions are needed: the row flag vouches for the reciprocals, the
                // element flag for the residues they are multiplied with.
                if (element.finite && row_safe[k - start]) {
                    double re = sum.real(), im = sum.imag();
                    for (size_t n = 0; n < pole_count; ++n) {
                        re += r[n].real() * row[n].inverse_real - r[n].imag() * row[n].inverse_imag;
                        im += r[n].real() * row[n].inverse_imag + r[n].imag() * row[n].inverse_real;
                    }
                    sum = {re, im};
                } else {
                    // Infinite or zero quotients keep the full division's recovery.
                    for (size_t n = 0; n < pole_count; ++n) sum += r[n] / row[n].denominator;
                }
                if (element.delay) {
                    const double d = *element.delay, f = frequencies[k];
                    sum = sum * std::exp(std::complex<double>(0.0, ((d + d) * std::numbers::pi) * f));
                }
                (*element.out)[k] = sum;
            }
        }
    }
    return result;
}

double PoleResidueMatrix::get_rms_error(const SMatrix& data) const {
    const std::shared_ptr<SMatrix> model = evaluate(data.frequencies);
    const size_t count = data.frequencies.size();
    // The union of both key sets makes an element that only one side has count with its full
    // magnitude, as if the other side were zero there.
    std::set<SMatrixKey> keys;
    for (const auto& [key, values] : data.elements) keys.insert(key);
    for (const auto& [key, values] : model->elements) keys.insert(key);
    double sum = 0.0;
    for (const SMatrixKey& key : keys) {
        auto m = model->elements.find(key);
        auto d = data.elements.find(key);
        for (size_t k = 0; k < count; ++k) {
            std::complex<double> difference;
            // Each key comes from at least one of the two maps, so when `m` is missing `d` is
            // valid. Data values beyond the end of a short vector count as zero.
            if (m == model->elements.end())
                difference = k < d->second.size() ? d->second[k] : 0.0;
            else if (d == data.elements.end())
                difference = m->second[k];
            else
                difference = m->second[k] - (k < d->second.size() ? d->second[k] : 0.0);
            sum += difference.real() * difference.real() + difference.imag() * difference.imag();
        }
    }
    // The mean runs over frequencies times elements. One frequency and two elements that are off
    // by 3 and 4j give sqrt(25 / 1 / 2), about 3.54.
    return std::sqrt((sum / static_cast<double>(count)) / static_cast<double>(keys.size()));
}

void PoleResidueMatrix::residue_array(std::vector<ComplexVector>& array, std::vector<std::string>& rows,
                                      std::vector<std::string>& columns) const {
    std::unordered_map<std::string, size_t> row_index, column_index;
    for (const auto& [key, values] : residues) {
        // `rows.size()` is taken before the label is appended, so it is the index the new label
        // gets; a known label leaves both the map and the list alone.
        if (row_index.try_emplace(key.first, rows.size()).second) rows.push_back(key.first);
        if (column_index.try_emplace(key.second, columns.size()).second) columns.push_back(key.second);
    }
    // The first element can stand for all, since every residue vector has N + 1 values.
    const size_t length = residues.empty() ? 0 : residues.begin()->second.size();
    const size_t row_count = rows.size();
    // Keys (a, x), (a, y), (b, x) give rows a, b and columns x, y. Then (b, x) lands at 1 + 2 * 0
    // = 1, (a, y) at 0 + 2 * 1 = 2, and position 3 for (b, y) keeps its zeros.
    array.assign(row_count * columns.size(), ComplexVector(length));
    for (const auto& [key, values] : residues)
        array[row_index.at(key.first) + row_count * column_index.at(key.second)] = values;
}

void PoleResidueMatrix::set_residue_array(const std::vector<ComplexVector>& array, const std::vector<std::string>& rows,
                                          const std::vector<std::string>& columns) {
    const size_t row_count = rows.size();
    // `array` must hold rows times columns vectors. Every position is stored, so zero vectors that
    // `residue_array` filled in become elements of their own after a round trip. Elements with
    // other keys stay, and the poles are not touched.
    for (size_t j = 0; j < columns.size(); ++j)
        for (size_t i = 0; i < row_count; ++i) residues[SMatrixKey{rows[i], columns[j]}] = array[i + row_count * j];
}

// The check takes a full matrix, so elements without residues enter it as zeros.
bool PoleResidueMatrix::is_passive(InterruptCheck* interrupt) const {
    std::vector<ComplexVector> array;
    std::vector<std::string> rows, columns;
    residue_array(array, rows, columns);
    // Inputs are the columns of the modelled matrix, outputs its rows.
    return check_passivity(poles, array, rows.size(), columns.size(), frequency_scaling, interrupt);
}

bool PoleResidueMatrix::operator==(const PoleResidueMatrix& other) const {
    // Besides saving work, this makes a matrix equal to itself even if its scaling is NaN, which
    // the comparison below would reject.
    if (this == &other) return true;
    if (!(frequency_scaling == other.frequency_scaling) || residues.size() != other.residues.size() ||
        !exactly_equal(poles, other.poles))
        return false;
    // Both maps are sorted by key, so equal maps match position by position. The size comparison
    // above keeps `j` from running past its end.
    for (auto i = residues.begin(), j = other.residues.begin(); i != residues.end(); ++i, ++j)
        if (i->first != j->first || !exactly_equal(i->second, j->second)) return false;
    return same_named_ports(*this, other);
}

}  // namespace zelk
