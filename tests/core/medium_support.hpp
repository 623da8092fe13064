#pragma once
// A medium for core tests: its material is a byte string, stored in both
// forms; a few switches make its operations fail.
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "object/Config.hpp"
#include "object/JsonTree.hpp"
#include "technology/Medium.hpp"

namespace zelk {

class FakeMedium : public Medium {
public:
    explicit FakeMedium(std::string material = {}) : material(std::move(material)) {}

    std::string material;
    bool fail_write = false;  // no JSON data and no bytes
    bool fail_copy = false;

    std::string str(bool repr) const override { return (repr ? "Fake(" : "fake ") + material + (repr ? ")" : ""); }
    std::shared_ptr<Medium> copy(bool) const override {
        return fail_copy ? nullptr : std::make_shared<FakeMedium>(material);
    }
    bool equals(const Medium& other) const override {
        auto fake = dynamic_cast<const FakeMedium*>(&other);
        return fake && fake->material == material;
    }
    uint64_t hash() const override { return medium_bytes_hash(material); }
    bool write_json_data(nlohmann::json& out) const override {
        if (fail_write) return false;
        out = medium_bytes_to_json(material);
        return true;
    }
    // Reads what the other operations write; a material "corrupt" is refused.
    std::shared_ptr<Medium> read_json_data(const nlohmann::json& data) const override {
        std::string bytes;
        bool keep = false;
        if (!medium_json_to_bytes(data, bytes, keep)) return nullptr;
        return read_bytes(bytes);
    }
    bool write_bytes(std::string& out) const override {
        if (fail_write) return false;
        out = material;
        return !out.empty();
    }
    std::shared_ptr<Medium> read_bytes(std::string_view bytes) const override {
        ++reads;
        if (bytes == "corrupt") return nullptr;
        return std::make_shared<FakeMedium>(std::string(bytes));
    }
    std::shared_ptr<Medium> read_legacy_bytes(std::string_view) const override { return nullptr; }

    mutable int reads = 0;  // read_bytes calls on this object (the prototype)
};

// Installs a FakeMedium prototype for the scope and restores the previous one.
class MediumPrototypeScope {
public:
    MediumPrototypeScope() : previous_(config.medium_prototype), prototype(std::make_shared<FakeMedium>()) {
        config.medium_prototype = prototype;
    }
    ~MediumPrototypeScope() { config.medium_prototype = previous_; }
    MediumPrototypeScope(const MediumPrototypeScope&) = delete;
    MediumPrototypeScope& operator=(const MediumPrototypeScope&) = delete;

private:
    std::shared_ptr<Medium> previous_;

public:
    std::shared_ptr<FakeMedium> prototype;
};

inline std::shared_ptr<FakeMedium> fake_medium(std::string material) {
    return std::make_shared<FakeMedium>(std::move(material));
}

}  // namespace zelk
