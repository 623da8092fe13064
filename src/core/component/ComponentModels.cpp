/*
 * Keeps a component's named models and selects the one that answers a simulation request. Two
 * names, one optical and one electrical, point into the model map, and either may name an entry
 * that does not exist. Requests compare their frequencies with a common limit, look up the
 * matching active model and forward the call to it, or report an error and return null.
 */
#include <algorithm>

#include "component/Model.hpp"
#include "component/Component.hpp"

namespace zelk {

namespace {

// An error already recorded is kept, so the first cause is the one reported.
void report_missing(bool electrical, const std::string& name, ErrorHandler& error) {
    if (error.has_error()) return;
    error.error((electrical ? "No active electrical model found in component '" : "No active model found in component '") +
                name + "'.");
}

}  // namespace

// A model already stored under the name is replaced. A false flag leaves the corresponding active
// name as it is.
void Component::set_model(std::shared_ptr<Model> model, const std::string& model_name, bool set_optical,
                          bool set_electrical) {
    models.insert_or_assign(model_name, std::move(model));
    if (set_optical) active_optical_model_name = model_name;
    if (set_electrical) active_electrical_model_name = model_name;
}

std::string Component::add_model(std::shared_ptr<Model> model, bool set_optical, bool set_electrical) {
    // Read before `model` is moved from below; a null model is stored under the fallback name.
    const std::string base = model ? model->class_name() : std::string("Model");
    std::string candidate = base;
    // The bare name is tried first, then numbers from 1: with "Model" and "Model1" taken, the
    // result is "Model2".
    for (uint64_t i = 1; models.count(candidate); ++i) candidate = base + std::to_string(i);
    set_model(std::move(model), candidate, set_optical, set_electrical);
    return candidate;
}

void Component::rename_model(const std::string& old_name, const std::string& new_name) {
    auto from = models.find(old_name);
    if (from != models.end() && old_name != new_name) {
        auto same = models.find(new_name);
        if (same != models.end()) {
            std::swap(from->second, same->second);
        } else {
            // The pointer is taken out first, as erasing destroys the entry that holds it.
            auto moved = std::move(from->second);
            models.erase(from);
            models.emplace(new_name, std::move(moved));
        }
    }
    if (active_optical_model_name == old_name) active_optical_model_name = new_name;
    if (active_electrical_model_name == old_name) active_electrical_model_name = new_name;
}

// Clearing the active names keeps a model stored later under the same name from becoming active
// unasked.
void Component::remove_model(const std::string& model_name) {
    models.erase(model_name);
    if (active_optical_model_name == model_name) active_optical_model_name.clear();
    if (active_electrical_model_name == model_name) active_electrical_model_name.clear();
}

// A missing name and a stored null both give null, and the callers report them alike.
std::shared_ptr<Model> Component::active_model(bool electrical) const {
    auto found = models.find(electrical ? active_electrical_model_name : active_optical_model_name);
    return found == models.end() ? nullptr : found->second;
}

std::shared_ptr<SMatrix> Component::s_matrix(const std::vector<double>& frequencies, bool show_progress,
                                             ModelKwargs kwargs, ErrorHandler& error) const {
    // One frequency below the limit makes the whole request electrical; an empty list counts as
    // optical.
    bool electrical = std::any_of(frequencies.begin(), frequencies.end(),
                                  [](double f) { return f < electrical_frequency_limit; });
    auto model = active_model(electrical);
    if (!model) {
        report_missing(electrical, name, error);
        return nullptr;
    }
    // The local shared pointer keeps the model alive for the length of the call.
    return model->s_matrix(*this, frequencies, show_progress, kwargs, error);
}

std::shared_ptr<TimeStepper> Component::setup_time_stepper(bool show_progress, ModelKwargs kwargs,
                                                           ErrorHandler& error, double time_step,
                                                           double carrier_frequency) const {
    // Without a positive carrier the inverse of the time step decides: a step of 0.01 compares 100
    // with the limit.
    bool electrical = carrier_frequency > 0 ? carrier_frequency < electrical_frequency_limit
                                            : 1 / time_step < electrical_frequency_limit;
    auto model = active_model(electrical);
    if (!model) {
        report_missing(electrical, name, error);
        return nullptr;
    }
    return model->setup_time_stepper(*this, show_progress, kwargs, error, time_step, carrier_frequency);
}

}  // namespace zelk
