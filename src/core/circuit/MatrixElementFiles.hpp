#pragma once
// The stored forms of the elements of the S, terminal and pole-residue
// matrices. Design file: their count, then per element its two names and its
// values as (real, imaginary) pairs; sampled matrices put their frequencies
// first. JSON: [[name, name], [[real, imaginary], ...]] per element, null
// for no values; a part that is not finite is stored as "nan", "inf" or
// "-inf" (JSON has no such numbers).
#include <complex>
#include <cstdint>
#include <limits>
#include <ostream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/StoredNumbers.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

inline JsonTree complex_to_json(std::complex<double> value) {
    return nlohmann::json::array({stored_number_to_json(value.real()), stored_number_to_json(value.imag())});
}

// Inverse of complex_to_json. A null part, which documents written before
// non-finite parts had a form of their own hold, reads as NaN.
inline std::complex<double> complex_from_json(const nlohmann::json& pair) {
    auto part = [](const nlohmann::json& value) {
        return value.is_null() ? std::numeric_limits<double>::quiet_NaN() : stored_number_from_json(value);
    };
    return {part(pair.at(0)), part(pair.at(1))};
}

// Frequencies: numbers, with the same forms for those that are not finite.
inline JsonTree frequencies_to_json(const std::vector<double>& frequencies) {
    JsonTree out = nlohmann::json::array();
    for (double f : frequencies) json_append(out, stored_number_to_json(f));
    return out;
}

inline std::vector<double> frequencies_from_json(const nlohmann::json& list) {
    std::vector<double> out;
    out.reserve(list.size());
    for (const nlohmann::json& value : list)
        out.push_back(value.is_null() ? std::numeric_limits<double>::quiet_NaN() : stored_number_from_json(value));
    return out;
}

template <typename Elements>
JsonTree json_elements(const Elements& elements) {
    using json = nlohmann::json;
    JsonTree out = json::array();
    for (const auto& [key, values] : elements) {
        JsonTree list = nullptr;
        if (!values.empty()) {
            list = json::array();
            for (const std::complex<double>& value : values) json_append(list, complex_to_json(value));
        }
        json_append(out, json_array(json::array({key.first, key.second}), std::move(list)));
    }
    return out;
}

template <typename Elements>
void write_qlf_elements(std::ostream& out, const Elements& elements) {
    write_varint(out, elements.size());
    for (const auto& [key, values] : elements) {
        write_string(out, key.first);
        write_string(out, key.second);
        for (const std::complex<double>& value : values) {
            write_f64(out, value.real());
            write_f64(out, value.imag());
        }
    }
}

// Reads what write_qlf_elements wrote, `count` values to each element; false
// when the input ends early or cannot hold what the counts announce.
template <typename Elements>
bool read_qlf_elements(QlfStream& stream, uint64_t count, Elements& elements) {
    const uint64_t size = read_varint(stream);
    // Each element holds two names (a byte each at least) and its values.
    if (!stream.good() || !stream.can_hold(size, 2 + 16 * count)) return false;
    for (uint64_t e = 0; e < size; ++e) {
        typename Elements::key_type key;
        key.first = stream.read_string();
        key.second = stream.read_string();
        if (!stream.good() || !stream.can_hold(count, 16)) return false;
        typename Elements::mapped_type values(count);
        for (std::complex<double>& value : values) {
            const double re = stream.read_f64();
            value = {re, stream.read_f64()};
        }
        elements[std::move(key)] = std::move(values);
    }
    return true;
}

// The frequencies (their count, then each), then the elements.
template <typename Elements>
void write_qlf_samples(std::ostream& out, const std::vector<double>& frequencies, const Elements& elements) {
    write_varint(out, frequencies.size());
    for (double f : frequencies) write_f64(out, f);
    write_qlf_elements(out, elements);
}

// Reads what write_qlf_samples wrote; false as read_qlf_elements.
template <typename Elements>
bool read_qlf_samples(QlfStream& stream, std::vector<double>& frequencies, Elements& elements) {
    const uint64_t count = read_varint(stream);
    if (!stream.good() || !stream.can_hold(count, 8)) return false;
    frequencies.resize(count);
    for (double& f : frequencies) f = stream.read_f64();
    return read_qlf_elements(stream, count, elements);
}

}  // namespace zelk
