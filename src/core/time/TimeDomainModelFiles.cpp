// JSON form and design-file records of zelk::TimeDomainModel.
#include "time/TimeDomainModelFiles.hpp"

#include <ostream>

#include <nlohmann/json.hpp>

#include "circuit/PoleResidueMatrixFiles.hpp"
#include "files/ClassRecord.hpp"
#include "files/PropertiesFiles.hpp"
#include "files/Qlf6Stream.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "files/StoredNumbers.hpp"
#include "object/JsonTree.hpp"

namespace zelk {

using json = nlohmann::json;
using Complex = std::complex<double>;

namespace {

constexpr uint8_t model_type = static_cast<uint8_t>(TypeId::TimeDomainModel);
// Goes to write_object_header when writing and to read_object_header when reading, so both sides
// of the record agree on one number. The fields themselves carry no names, so a change to their
// order or width in qlf_write has to be matched in qlf_read.
constexpr uint8_t model_class_version = 0;

// Gives one [real, imaginary] pair per value, in order; an empty vector becomes an empty list
// rather than null. append_values is the inverse.
JsonTree values_to_json(const std::vector<Complex>& values) {
    JsonTree out = json::array();
    for (const Complex& v : values)
        json_append(out, json::array({stored_number_to_json(v.real()), stored_number_to_json(v.imag())}));
    return out;
}

// Adds behind whatever `values` already holds and does not clear it. json_read passes map entries
// that operator[] creates on first use, so a key listed twice ends up with both lists joined: one
// value and then two values give three. A pair with fewer than two elements makes at() throw.
void append_values(const json& list, std::vector<Complex>& values) {
    for (const json& v : list) values.emplace_back(stored_number_from_json(v.at(0)), stored_number_from_json(v.at(1)));
}

void write_values(std::ostream& out, const std::vector<Complex>& values) {
    write_varint(out, values.size());
    for (const Complex& v : values) {
        write_f64(out, v.real());
        write_f64(out, v.imag());
    }
}

// A value count and the values; false when the count cannot be in the input.
bool read_values(QlfStream& stream, std::vector<Complex>& values) {
    // The count comes from the input, so it is tested before it sizes anything. A value takes two
    // 8-byte numbers, hence 16: a count of 1000 is accepted only if 16000 bytes can still follow.
    // Without the test a damaged count would go straight to resize.
    const uint64_t count = read_varint(stream);
    if (!stream.good() || !stream.can_hold(count, 16)) return false;
    values.resize(count);
    for (Complex& v : values) {
        // The real part is read first, the order in which write_values puts the two numbers out.
        const double re = stream.read_f64();
        v = {re, stream.read_f64()};
    }
    // The loop does not test the stream, so this check catches input that failed part way through.
    // It also covers the key strings that qlf_read reads just before calling here without testing
    // them.
    return stream.good();
}

// A stored time step whose delay lines no memory holds (a damaged record
// can ask for any) is refused before any line is made.
bool lines_fit(const PoleResidueMatrix& matrix, double time_step, ErrorHandler& error) {
    // An empty text means the lines fit; otherwise the text itself becomes the memory error, and
    // the caller returns null without recording another.
    std::string problem = TimeDomainModel::line_memory_problem(matrix, time_step);
    if (problem.empty()) return true;
    error.memory_error(std::move(problem));
    return false;
}

}  // namespace

JsonTree json_write(Store& store, const TimeDomainModel& model, ErrorHandler& error) {
    // A model whose native_runs is above zero is refused before its state is looked at, and
    // nothing is written. qlf_write applies the same rule with the same message.
    if (model.native_runs > 0) {
        error.error(TimeDomainModel::stepped_read_message);
        return JsonTree();
    }
    JsonTree state = json::array();
    for (const auto& [key, values] : model.state_by_key()) json_append(state, json_array(key, values_to_json(values)));
    JsonTree output = json::array();
    for (const auto& [pair, values] : model.output_history())
        json_append(output, json_array(json::array({pair.first, pair.second}), values_to_json(values)));
    JsonTree out = json::object();
    json_set(out, "output", std::move(output));
    json_set(out, "pole_residue_matrix", json_write(store, *model.pole_residue_matrix(), error));
    json_set(out, "properties", json_properties(store, model, error));
    json_set(out, "state", std::move(state));
    json_set(out, "time_step", stored_number_to_json(model.time_step()));
    json_set(out, "type", model_type);
    json_set(out, "type_version", "0.0");
    return out;
}

// The unnamed pointer parameter is never read; its type alone selects this overload, which is why
// callers pass a typed null. A wrong type is recorded in `error` and gives null, whereas a missing
// member makes at() throw.
std::shared_ptr<TimeDomainModel> json_read(Store& store, const json& value, ErrorHandler& error, TimeDomainModel*) {
    const uint8_t type = json_type_id(value.at("type"));
    if (type != model_type) {
        error.error(type_mismatch_message("TimeDomainModel", type));
        return nullptr;
    }
    auto matrix = json_read(store, value.at("pole_residue_matrix"), error, static_cast<PoleResidueMatrix*>(nullptr));
    if (!matrix) return nullptr;
    TimeDomainModel::SavedState state;
    // State keys are not compared with the matrix here. The lists are collected as they stand, and
    // restore() ignores a key the model does not have.
    for (const json& entry : value.at("state")) append_values(entry.at(1), state[entry.at(0).get<std::string>()]);
    TimeDomainModel::OutputHistory history;
    for (const json& entry : value.at("output")) {
        const json& pair = entry.at(0);
        append_values(entry.at(1), history[{pair.at(0).get<std::string>(), pair.at(1).get<std::string>()}]);
    }
    const double time_step = stored_number_from_json(value.at("time_step"));
    // Has to come before make_shared, which builds the model with its delay lines, and before the
    // matrix is moved away in that call.
    if (!lines_fit(*matrix, time_step, error)) return nullptr;
    auto model = std::make_shared<TimeDomainModel>(std::move(matrix), state, history, time_step);
    if (!read_json_properties(store, value, *model, error)) return nullptr;
    return model;
}

// The record is the header, the matrix reference, the time step, then two counted lists. The steps
// in between do not stop on an error; the final has_error() turns a failure recorded on the way
// into false, and it also answers false if the handler already held an error on entry.
bool qlf_write(QlfStream& stream, std::ostream& out, const TimeDomainModel& model, ErrorHandler& error) {
    if (model.native_runs > 0) {
        error.error(TimeDomainModel::stepped_read_message);
        return false;
    }
    // The matrix is stored as an object of its own, and the number returned is what this record
    // keeps. It must be known before the reference is written below; qlf_read passes the same
    // number to load_object.
    const uint64_t matrix = stream.store_object(model.pole_residue_matrix(), false, error);
    stream.write_object_header(out, model, model_class_version, error);
    write_varint(out, matrix);
    write_f64(out, model.time_step());
    const TimeDomainModel::SavedState state = model.state_by_key();
    write_varint(out, state.size());
    for (const auto& [key, values] : state) {
        write_string(out, key);
        write_values(out, values);
    }
    const TimeDomainModel::OutputHistory history = model.output_history();
    write_varint(out, history.size());
    for (const auto& [pair, values] : history) {
        write_string(out, pair.first);
        write_string(out, pair.second);
        write_values(out, values);
    }
    return !error.has_error();
}

std::shared_ptr<TimeDomainModel> qlf_read(QlfStream& stream, ErrorHandler& error, TimeDomainModel*) {
    std::shared_ptr<Properties> properties;
    if (!stream.read_object_header(model_type, model_class_version, properties, error)) return nullptr;
    // Used for damage to this record's own bytes. The null returns that bypass it follow calls
    // that were given `error` themselves, so they add no second message.
    auto fail = [&]() -> std::shared_ptr<TimeDomainModel> {
        error.error(qlf_record_error_message(model_type));
        return nullptr;
    };
    const uint64_t offset = read_varint(stream);
    if (!stream.good()) return fail();
    auto matrix = stream.load_object<PoleResidueMatrix>(offset, true, "PoleResidueMatrix", error);
    if (!matrix) return nullptr;
    // Not tested on its own: the good() check after the state count covers both reads.
    const double time_step = stream.read_f64();
    // An entry takes at least a key length and a value count.
    const uint64_t state_count = read_varint(stream);
    if (!stream.good() || !stream.can_hold(state_count, 2)) return fail();
    TimeDomainModel::SavedState state;
    for (uint64_t e = 0; e < state_count; ++e) {
        // The string is not tested here, because read_values ends with a stream check and so
        // rejects the entry if the key failed.
        std::string key = stream.read_string();
        std::vector<Complex> values;
        if (!read_values(stream, values)) return fail();
        // A key that appears twice keeps its last values, unlike the JSON reader, which joins the
        // lists.
        state.insert_or_assign(std::move(key), std::move(values));
    }
    const uint64_t history_count = read_varint(stream);
    // An entry takes at least three bytes: two key lengths and a value count. A count of 100
    // therefore needs 300 bytes to follow, which bounds the loop before it starts.
    if (!stream.good() || !stream.can_hold(history_count, 3)) return fail();
    TimeDomainModel::OutputHistory history;
    for (uint64_t e = 0; e < history_count; ++e) {
        SMatrixKey pair;
        pair.first = stream.read_string();
        pair.second = stream.read_string();
        std::vector<Complex> values;
        if (!read_values(stream, values)) return fail();
        history.insert_or_assign(std::move(pair), std::move(values));
    }
    if (!lines_fit(*matrix, time_step, error)) return nullptr;
    auto model = std::make_shared<TimeDomainModel>(std::move(matrix), state, history, time_step);
    // The properties came with the header, before there was a model to hold them, so they are
    // attached last.
    model->set_properties(std::move(properties));
    return model;
}

// Reads in the fixed order matrix reference, time step, trailer. The trailer is read into the
// model, so the model has to exist first, and the line check has to precede its construction. No
// state or history is passed, so the two-argument constructor is used.
std::shared_ptr<TimeDomainModel> qlf6_read(Qlf6Stream& stream, ErrorHandler& error, TimeDomainModel*) {
    auto matrix = stream.load_reference<PoleResidueMatrix>(Qlf6Stream::pole_residue_matrix_kind, error);
    if (!matrix) return nullptr;
    // A failed input is reported by the dispatcher.
    const double time_step = stream.read_f64();
    if (!lines_fit(*matrix, time_step, error)) return nullptr;
    auto model = std::make_shared<TimeDomainModel>(std::move(matrix), time_step);
    stream.read_trailer(*model);
    return model;
}

// Dereferences the pointer without a test, so the model must not be null.
JsonTree time_domain_model_to_json(Store& store, const std::shared_ptr<TimeDomainModel>& model, ErrorHandler& error) {
    return json_write(store, *model, error);
}

std::shared_ptr<TimeDomainModel> time_domain_model_from_json(Store& store, const json& value, ErrorHandler& error) {
    return json_read(store, value, error, static_cast<TimeDomainModel*>(nullptr));
}

namespace {
// These objects do their work in their constructors, during static initialisation. No function
// here names them; they tie the class to its type id and the older format to its kind number.
const ClassRegistrar time_domain_model_record(make_class_record<TimeDomainModel>(TypeId::TimeDomainModel));
const Qlf6KindRegistrar time_domain_model_kind(
    make_qlf6_kind_record<TimeDomainModel>(Qlf6Stream::time_domain_model_kind));
}  // namespace

}  // namespace zelk
