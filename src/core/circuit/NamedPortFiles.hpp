#pragma once
// Stored forms of the named ports of circuit matrices (S and pole-residue
// matrices): planar ports in `ports`, 3D ports in `ports_3d`, each entry
// possibly without a port object. Included by the two matrices' file code.
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/Qlf6Stream.hpp"
#include "files/QlfPrimitives.hpp"
#include "files/QlfStream.hpp"
#include "files/Store.hpp"
#include "object/JsonTree.hpp"
#include "port/Port3DFiles.hpp"
#include "port/PortFiles.hpp"

namespace zelk {

// [[name, port form or null], ...]: the planar entries, then the 3D ones.
template <typename Matrix>
JsonTree named_ports_to_json(Store& store, const Matrix& matrix, ErrorHandler& error) {
    JsonTree ports = nlohmann::json::array();
    for (const auto& [name, port] : matrix.ports)
        json_append(ports, json_array(name, port ? json_write(store, *port, error) : JsonTree(nullptr)));
    for (const auto& [name, port] : matrix.ports_3d)
        json_append(ports, json_array(name, port ? json_write(store, *port, error) : JsonTree(nullptr)));
    return ports;
}

// A name stands in one map only. One without a port object belongs to the
// one name table the comparison uses, whichever map held it; the planar map
// keeps it here.
template <typename Matrix>
void named_ports_from_json(Store& store, const nlohmann::json& ports, Matrix& matrix, ErrorHandler& error) {
    constexpr uint8_t planar_port_type = static_cast<uint8_t>(TypeId::Port);
    for (const nlohmann::json& item : ports) {
        std::string name = item.at(0).get<std::string>();
        const nlohmann::json& form = item.at(1);
        if (form.is_null()) {
            matrix.ports_3d.erase(name);
            matrix.ports[name] = nullptr;
        } else if (json_type_id(form.at("type")) == planar_port_type) {
            matrix.ports_3d.erase(name);
            matrix.ports[name] = json_read(store, form, error, static_cast<Port*>(nullptr));
        } else {
            matrix.ports.erase(name);
            matrix.ports_3d[name] = json_read(store, form, error, static_cast<Port3D*>(nullptr));
        }
    }
}

// Record offsets of the port objects (0 for none), planar then 3D. The stream
// appends records as it meets them, so these go before the owner's header.
struct NamedPortRecords {
    std::vector<uint64_t> planar, spatial;
};

template <typename Matrix>
NamedPortRecords store_named_port_records(QlfStream& stream, const Matrix& matrix, ErrorHandler& error) {
    NamedPortRecords records;
    for (const auto& [name, port] : matrix.ports)
        records.planar.push_back(port ? stream.store_object(port, false, error) : 0);
    for (const auto& [name, port] : matrix.ports_3d)
        records.spatial.push_back(port ? stream.store_object(port, false, error) : 0);
    return records;
}

// Count, then (name, offset) per entry; planar, then 3D.
template <typename Matrix>
void write_named_ports(std::ostream& out, const Matrix& matrix, const NamedPortRecords& records) {
    write_varint(out, matrix.ports.size());
    size_t i = 0;
    for (const auto& [name, port] : matrix.ports) {
        write_string(out, name);
        write_varint(out, records.planar[i++]);
    }
    write_varint(out, matrix.ports_3d.size());
    i = 0;
    for (const auto& [name, port] : matrix.ports_3d) {
        write_string(out, name);
        write_varint(out, records.spatial[i++]);
    }
}

// The entries as written by write_named_ports, each count weighed against
// the bytes left; false on a damaged record.
using NamedPortEntries = std::vector<std::pair<std::string, uint64_t>>;

inline bool read_named_port_entries(QlfStream& stream, NamedPortEntries& planar, NamedPortEntries& spatial) {
    for (NamedPortEntries* entries : {&planar, &spatial}) {
        const uint64_t size = read_varint(stream);
        if (!stream.good() || !stream.can_hold(size, 2)) return false;
        for (uint64_t p = 0; p < size; ++p) {
            std::string name = stream.read_string();
            entries->emplace_back(std::move(name), read_varint(stream));
        }
        if (!stream.good()) return false;
    }
    return true;
}

// Loads the port objects of the entries; the first entry of a name stays.
template <typename Matrix>
void load_named_ports(QlfStream& stream, const NamedPortEntries& planar, const NamedPortEntries& spatial,
                      Matrix& matrix, ErrorHandler& error) {
    for (const auto& [name, offset] : planar)
        matrix.ports.try_emplace(name, offset ? stream.load_object<Port>(offset, false, "", error) : nullptr);
    for (const auto& [name, offset] : spatial)
        matrix.ports_3d.try_emplace(name, offset ? stream.load_object<Port3D>(offset, false, "", error) : nullptr);
}

// The named ports of an older matrix record: per map (planar, then 3D) a
// count, then per entry a name, a presence byte and, when it is not 0, the
// port's reference. The first entry of a name stays; false when a present
// port does not load.
template <typename Matrix>
bool read_qlf6_named_ports(Qlf6Stream& stream, Matrix& matrix, ErrorHandler& error) {
    auto read = [&]<typename T>(std::map<std::string, std::shared_ptr<T>>& ports, uint8_t kind) {
        const uint64_t count = stream.read_varint();
        // An entry is at least its name's length byte and its presence byte.
        if (!stream.check_count(count, 2)) return false;
        for (uint64_t i = 0; i < count; ++i) {
            std::string name = stream.read_string();
            std::shared_ptr<T> port;
            if (stream.read_u8() != 0) {
                port = stream.load_reference<T>(kind, error);
                if (!port) return false;
            }
            ports.try_emplace(std::move(name), std::move(port));
        }
        return true;
    };
    return read(matrix.ports, Qlf6Stream::port_kind) && read(matrix.ports_3d, Qlf6Stream::port3d_kind);
}

}  // namespace zelk
