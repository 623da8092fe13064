#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "object/PyRef.hpp"
#include "technology/Medium.hpp"

namespace zelk::python {

// The medium of the core backed by one model of the simulation package. Its
// byte form (made by the package's `_orthovex_to_bytes`, read by
// `_orthovex_from_bytes`) is cached on first need and never invalidated: a
// wrapped model is treated as immutable. Equality and hashing work on the
// bytes. The prototype in the configuration record holds no model.
//
// A failed call into Python leaves its exception pending and gives the
// operation's failure result; an operation entered with an exception pending
// fails at once without calling Python. Equality and hashing, which cannot
// fail, clear the exception of a failed call instead.
class OrthovexBaseModel : public zelk::Medium {
public:
    OrthovexBaseModel() noexcept = default;
    OrthovexBaseModel(PyRef model, std::string bytes) noexcept : model_(std::move(model)), bytes_(std::move(bytes)) {}
    // Leaves the reference alone once the interpreter has finished.
    ~OrthovexBaseModel() override;

    PyObject* model() const noexcept { return model_.get(); }
    // The model of a medium (a new reference when asked, else borrowed), or
    // RuntimeError "Missing base model." when it holds none.
    static PyObject* get_object(const zelk::Medium* medium, bool new_ref);

    // The model's text from `_orthovex_to_str`, "<null>" without a model;
    // throws std::logic_error (the Python error set) when there is no text.
    std::string str(bool repr) const override;
    std::shared_ptr<zelk::Medium> copy(bool deep) const override;
    bool equals(const zelk::Medium& other) const override;
    uint64_t hash() const override;
    bool write_json_data(nlohmann::json& out) const override;
    std::shared_ptr<zelk::Medium> read_json_data(const nlohmann::json& data) const override;
    bool write_bytes(std::string& out) const override;
    std::shared_ptr<zelk::Medium> read_bytes(std::string_view bytes) const override;
    std::shared_ptr<zelk::Medium> read_legacy_bytes(std::string_view bytes) const override;

    // Fills the byte cache when it is empty; false with a Python error.
    bool ensure_bytes() const;

private:
    PyRef model_;
    mutable std::string bytes_;
};

// A new medium holding a new reference to `model`.
std::shared_ptr<OrthovexBaseModel> make_orthovex_base_model(PyObject* model);
// A new medium from a byte form (`keep`: the bytes become its cache); empty
// with a Python error when the package cannot read them.
std::shared_ptr<OrthovexBaseModel> make_orthovex_base_model_from_bytes(std::string_view bytes, bool keep);

// Media from a Python argument: None (TypeError "'<name>' cannot be 'None'."
// when required), one model of the package (the optical medium), or a dict
// with the keys "optical" and "electrical" (other keys warned about and
// ignored). False with a Python error; `media` is then left as it was.
bool media_from_object(PyObject* value, const char* name, bool required, zelk::Media& media);
// The optical model when it is the only medium, else a dict of the set ones.
PyObject* media_to_object(const zelk::Media& media);

// Makes instances of the package's base model class stored as media (by the
// store export and inside native values); called once its class is known.
bool bind_orthovex_model_type(PyObject* base_model);

}  // namespace zelk::python
