#pragma once
// Parametric data for core tests: a function name and a number, stored in
// both forms; a switch makes its copies, writes and comparisons fail.
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "object/Config.hpp"
#include "object/ParametricData.hpp"

namespace zelk {

class FakeParametricData : public ParametricData {
public:
    explicit FakeParametricData(std::string function = {}, int64_t value = 0)
        : function(std::move(function)), value(value) {}

    std::string function;
    int64_t value = 0;
    bool fail = false;    // copies give nothing, writes fail, comparisons report an error
    bool deep = false;    // made by a deep copy

    std::shared_ptr<ParametricData> copy(bool deep_copy, DeepCopyMap&) const override {
        if (fail) return nullptr;
        auto result = std::make_shared<FakeParametricData>(function, value);
        result->deep = deep_copy;
        return result;
    }
    bool equals(const std::shared_ptr<ParametricData>& other, ErrorHandler& error) const override {
        auto data = dynamic_cast<const FakeParametricData*>(other.get());
        if (fail || (data && data->fail)) error.error("Unable to compare parametric data.");
        return data && data->function == function && data->value == value;
    }
    bool write_qlf(std::ostream& out, QlfStream&, ErrorHandler&) const override {
        if (fail) return false;
        write_string(out, function);
        write_signed_varint(out, value);
        return true;
    }
    // A function named "unreadable" reads as nothing, without a report.
    std::shared_ptr<ParametricData> read_qlf(QlfStream& stream, ErrorHandler& error) const override {
        auto data = std::make_shared<FakeParametricData>(stream.read_string());
        data->value = read_signed_varint(stream);
        if (!stream.good()) {
            error.error("Truncated parametric data.");
            return nullptr;
        }
        return data->function == "unreadable" ? nullptr : data;
    }
    bool write_json(nlohmann::json& out, Store&, ErrorHandler&) const override {
        if (fail) return false;
        out = {{"function", function}, {"value", value}};
        return true;
    }
    std::shared_ptr<ParametricData> read_json(const nlohmann::json& in, Store&, ErrorHandler&) const override {
        auto data = std::make_shared<FakeParametricData>(in.at("function").get<std::string>(),
                                                         in.at("value").get<int64_t>());
        return data->function == "unreadable" ? nullptr : data;
    }
    std::string function_name() const override { return function; }
};

// Installs a FakeParametricData prototype for the scope and restores the
// previous one.
class ParametricPrototypeScope {
public:
    ParametricPrototypeScope() : previous_(config.parametric_data_prototype) {
        config.parametric_data_prototype = std::make_shared<FakeParametricData>();
    }
    ~ParametricPrototypeScope() { config.parametric_data_prototype = previous_; }
    ParametricPrototypeScope(const ParametricPrototypeScope&) = delete;
    ParametricPrototypeScope& operator=(const ParametricPrototypeScope&) = delete;

private:
    std::shared_ptr<ParametricData> previous_;
};

}  // namespace zelk
