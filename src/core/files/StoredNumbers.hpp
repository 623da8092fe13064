#pragma once
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace zelk {

// JSON has no NaN or infinity (the library would write null): the stored
// forms of Expression and Interpolator write a non-finite double as one of
// the strings "nan", "inf" and "-inf", and every other double as a number.
inline nlohmann::json stored_number_to_json(double value) {
    if (std::isfinite(value)) return value;
    if (std::isnan(value)) return "nan";
    return value > 0 ? "inf" : "-inf";
}

// Inverse of stored_number_to_json; any other value throws std::runtime_error
// (strings) or the JSON library's type error (other kinds).
inline double stored_number_from_json(const nlohmann::json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
        if (text == "inf") return std::numeric_limits<double>::infinity();
        if (text == "-inf") return -std::numeric_limits<double>::infinity();
        throw std::runtime_error("Invalid number '" + text + "'.");
    }
    return value.get<double>();
}

}  // namespace zelk
