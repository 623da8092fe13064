/*
 * Serialises a scene into one binary file: a header, a directory, sixteen sections, the last of
 * them a manifest describing the chunks. Both public functions wrap their geometry source in a
 * pass that shows each geometry as a GeometryView, and write_sidecar runs that pass twice. The
 * first run checks and totals the geometries and spools the pick grids to temporary files; the
 * second, with all sizes and offsets known, writes records and tables. Both runs must therefore
 * yield the same geometries in the same order. Geometry sections go through SectionStream and
 * ChunkBatch to seeked positions, the other chunked sections through Chunker. The header hash is
 * patched in just before the commit.
 */
#include "viewport/ViewportSidecarWriter.hpp"

#include <algorithm>
#include <cstdio>
#include <array>
#include <vector>

#include "object/ParallelWork.hpp"
#include "object/ReplacingFile.hpp"
#include "viewport/ViewportFinishing.hpp"
#include "viewport/ViewportSidecarFormat.hpp"

namespace zelk {

using namespace sidecar;

namespace {

using Descriptor = SidecarChunkDescriptor;

using Counters = std::array<uint64_t, 6>;

// Cuts one record section (or part) into chunks while it is written.
class Chunker {
public:
    // `first_record` and `byte_offset` are positions within the section, so a second part can
    // carry on the numbering of the first, as the grid entries do after the bucket heads.
    Chunker(SidecarWriter& writer, std::vector<Descriptor>& out, uint32_t kind, uint32_t part, uint64_t first_record,
            uint64_t byte_offset)
        : writer_(writer), out_(out), size_(record_size(kind, part)), capacity_(chunk_capacity(kind, part)) {
        current_.kind = kind;
        current_.part = part;
        next_record_ = first_record;
        next_offset_ = byte_offset;
    }

    // Must run before the first byte of a record is written, because it restarts the writer's
    // chunk hash from the FNV basis. A full chunk is closed here, when another record follows, so
    // an exactly filled last chunk stays open until finish().
    void before(const Counters& counters) {
        if (open_ && current_.record_count == capacity_) close();
        if (open_) return;
        current_.byte_offset = next_offset_;
        current_.first_record = next_record_;
        current_.record_count = 0;
        current_.start = current_.end = counters;
        writer_.chunk = {fnv_basis, true};
        open_ = true;
    }
    // Must run once per record after its bytes. The counters of the latest call remain as the
    // chunk's end values.
    void after(const Counters& counters) {
        ++current_.record_count;
        current_.end = counters;
    }
    // Without this call the last chunk would be missing from the descriptors, and write_sidecar
    // would fail on its chunk count. With no records nothing is open and nothing is added.
    void finish() {
        if (open_) close();
    }

private:
    // Derives the byte size from the record count, so the caller has to write exactly the record
    // size between before() and after(). The next chunk starts where this one ends.
    void close() {
        writer_.chunk.enabled = false;
        current_.byte_size = current_.record_count * size_;
        current_.hash = writer_.chunk.hash;
        out_.push_back(current_);
        next_record_ += current_.record_count;
        next_offset_ += current_.byte_size;
        open_ = false;
    }

    SidecarWriter& writer_;
    std::vector<Descriptor>& out_;
    uint64_t size_;
    uint64_t capacity_;
    // Reused from chunk to chunk; kind and part keep their values from the constructor.
    Descriptor current_;
    uint64_t next_record_ = 0;
    uint64_t next_offset_ = 0;
    bool open_ = false;
};

// Closed chunks of the sections below waiting for their hashes. FNV-1a is
// one long chain of multiplications per chunk, so chunks are hashed side by
// side, a batch at a time, and then written, each at its place.
class ChunkBatch {
public:
    // A batch holds as many chunks as there are worker threads before it is hashed and written.
    explicit ChunkBatch(std::iostream& stream) : stream_(stream), team_(true), limit_(worker_threads()) {}

    // Takes the bytes of a chunk whose descriptor is `list`[`index`].
    bool add(std::vector<uint8_t>& bytes, uint64_t file_offset, std::vector<Descriptor>& list, size_t index) {
        // Keeps the list by address and the descriptor by index, because the list may grow and
        // reallocate before the hash arrives. The list object itself has to stay in place until
        // the next flush. The caller's buffer is moved away and replaced by an empty, possibly
        // recycled one.
        waiting_.push_back({std::move(bytes), file_offset, &list, index, 0});
        bytes = take_buffer();
        return waiting_.size() < limit_ || flush();
    }
    // Each job touches its own entry alone, so hashing needs no lock. The writes follow one after
    // another on the calling thread, since they share one stream and its single position. An empty
    // batch returns true.
    bool flush() {
        team_.run(waiting_.size(), [&](size_t k) {
            const std::vector<uint8_t>& bytes = waiting_[k].bytes;
            waiting_[k].hash = viewport_fnv1a(bytes.data(), bytes.size());
        });
        bool good = true;
        for (Waiting& w : waiting_) {
            (*w.list)[w.index].hash = w.hash;
            stream_.seekp(static_cast<std::streamoff>(w.file_offset));
            stream_.write(reinterpret_cast<const char*>(w.bytes.data()), static_cast<std::streamsize>(w.bytes.size()));
            // A failed write does not end the loop, but the result stays false for the whole
            // batch.
            good = good && static_cast<bool>(stream_);
            // Clearing keeps the capacity, so the next chunk can fill this buffer without
            // allocating again.
            w.bytes.clear();
            spare_.push_back(std::move(w.bytes));
        }
        waiting_.clear();
        return good;
    }
    // Hands out a cleared buffer from an earlier flush, or a fresh one without capacity when none
    // is spare.
    std::vector<uint8_t> take_buffer() {
        if (spare_.empty()) return {};
        std::vector<uint8_t> buffer = std::move(spare_.back());
        spare_.pop_back();
        return buffer;
    }

private:
    // A chunk between add() and flush(); the hash is a placeholder zero until the parallel step
    // fills it in.
    struct Waiting {
        std::vector<uint8_t> bytes;
        uint64_t file_offset;
        std::vector<Descriptor>* list;
        size_t index;
        uint64_t hash;
    };
    std::iostream& stream_;
    WorkTeam team_;
    size_t limit_;
    std::vector<Waiting> waiting_;
    std::vector<std::vector<uint8_t>> spare_;
};

// One record section written at its own place in the file while other
// sections are written at theirs, so that one pass over the geometry fills
// them all: the bytes of its open chunk gather in memory, and a closed chunk
// goes to the batch for its hash and its place in the file.
class SectionStream {
public:
    // `file_offset` is the section's absolute place in the file, while the descriptors hold
    // offsets relative to the section. Sections written this way have a single part, 0.
    SectionStream(ChunkBatch& batch, uint64_t file_offset, uint32_t kind)
        : batch_(batch), file_offset_(file_offset), size_(record_size(kind, 0)), capacity_(chunk_capacity(kind, 0)) {
        current_.kind = kind;
    }

    // `count` records of the section's size, as stored. The geometry
    // records' chunks carry the running counters before their first and
    // after their last record: `before` and `after` of a single record.
    bool put(const uint8_t* bytes, uint64_t count, const Counters& before = {}, const Counters& after = {}) {
        // One call may span several chunks. With a capacity of 4 and 3 records in the open chunk,
        // 6 more records are split into 1, 4 and 1.
        while (count > 0) {
            if (!open_) {
                current_.byte_offset = next_record_ * size_;
                current_.first_record = next_record_;
                current_.record_count = 0;
                current_.start = before;
                open_ = true;
                // Reserves the full chunk at once so that appending does not reallocate; a
                // recycled buffer usually has the room already.
                bytes_.reserve(static_cast<size_t>(capacity_ * size_));
            }
            current_.end = after;
            const uint64_t n = std::min(count, capacity_ - current_.record_count);
            const uint64_t length = n * size_;
            bytes_.insert(bytes_.end(), bytes, bytes + length);
            bytes += length;
            count -= n;
            current_.record_count += n;
            next_record_ += n;
            // Closes as soon as the chunk is full, so an open chunk has room for at least one
            // record and `n` above cannot become zero.
            if (current_.record_count == capacity_ && !close()) return false;
        }
        return true;
    }
    // For a section whose records are eight bytes long, such as the ring table.
    bool put_u64(uint64_t value) {
        uint8_t bytes[8];
        store_u64(bytes, value);
        return put(bytes, 1);
    }
    // Closes the open chunk; the descriptors are complete once the batch has
    // been flushed.
    bool finish() { return !open_ || close(); }
    // The hashes in here are final only after finish() on this stream and a flush of the batch.
    const std::vector<Descriptor>& chunks() const { return chunks_; }

private:
    // The descriptor is appended before the bytes are handed over, because add() may flush at once
    // and store the hash into that very element. Afterwards `bytes_` is an empty buffer for the
    // next chunk.
    bool close() {
        current_.byte_size = current_.record_count * size_;
        chunks_.push_back(current_);
        open_ = false;
        const uint64_t at = file_offset_ + current_.byte_offset;
        return batch_.add(bytes_, at, chunks_, chunks_.size() - 1);
    }

    ChunkBatch& batch_;
    uint64_t file_offset_;
    uint64_t size_;
    uint64_t capacity_;
    Descriptor current_;
    uint64_t next_record_ = 0;
    bool open_ = false;
    std::vector<Descriptor> chunks_;
    std::vector<uint8_t> bytes_;
};

// What the first pass learns about one cell for the manifest. `layer_runs` counts stretches of
// consecutive geometries on the same layer: layers 2, 2, 5, 2 make 3 runs.
struct CellFacts {
    std::array<int64_t, 4> bounds{};
    uint64_t depth = 0;
    uint64_t triangles = 0;
    uint64_t edges = 0;
    uint64_t layer_runs = 0;
};

// Longest placement path from a root per cell; false for an unknown child
// or a cycle.
bool cell_depths(const ViewportScene& scene, std::vector<uint64_t>& depth) {
    // Walks the cells in topological order. A cell is queued once all placements that name it have
    // been followed, so its depth is final before it is passed on to its children.
    const uint64_t n = scene.cell_count();
    std::vector<uint64_t> parents(n, 0);
    for (uint64_t p = 0; p < scene.placement_count(); ++p) {
        const uint64_t child = scene.placement_record(p).child;
        if (child >= n) return false;
        // Counts placements, not distinct parents: a child placed twice by one cell gets 2 here
        // and is decremented twice below.
        ++parents[child];
    }
    depth.assign(n, 0);
    std::vector<uint64_t> queue;
    queue.reserve(n);
    for (uint64_t c = 0; c < n; ++c)
        if (parents[c] == 0) queue.push_back(c);
    // Indexed rather than iterated, because the loop appends to the queue it reads.
    for (size_t k = 0; k < queue.size(); ++k) {
        const uint64_t cell = queue[k];
        const ViewportRange range = scene.cells[cell].placement_range;
        for (uint64_t j = 0; j < range.second; ++j) {
            const uint64_t child = scene.placement_record(range.first + j).child;
            // If A places B and C, and B places C, then C first gets 1 from A and is raised to 2
            // by B.
            depth[child] = std::max(depth[child], depth[cell] + 1);
            if (--parents[child] == 0) queue.push_back(child);
        }
    }
    // Cells on a cycle, and those below one, keep a nonzero parent count and are not queued, which
    // leaves the queue short.
    return queue.size() == n;
}

// False on overflow, when `total` already holds the wrapped sum; callers give up instead of using
// it.
bool add(uint64_t& total, uint64_t value) { return !__builtin_add_overflow(total, value, &total); }

// If the product itself overflows, `total` is left as it was.
bool add_product(uint64_t& total, uint64_t a, uint64_t b) {
    uint64_t product;
    return !__builtin_mul_overflow(a, b, &product) && add(total, product);
}

// Rounds up without the overflow that adding capacity - 1 first could cause: 10 records at a
// capacity of 4 make 3 chunks, and 0 records make none. The result has to match what Chunker and
// SectionStream produce, as the manifest is sized from it.
uint64_t chunks_of(uint64_t records, uint32_t kind, uint32_t part) {
    const uint64_t capacity = chunk_capacity(kind, part);
    return records / capacity + (records % capacity != 0 ? 1 : 0);
}

// An anonymous temporary file of little-endian words, closed (and so
// deleted) with its holder.
class GridFile {
public:
    GridFile() = default;
    // Copying is forbidden because two holders would close the same FILE.
    GridFile(const GridFile&) = delete;
    GridFile& operator=(const GridFile&) = delete;
    ~GridFile() {
        if (file_) std::fclose(file_);
    }

    // Has to succeed before put(), rewind() or get(), which use the handle without testing it.
    bool open() {
        file_ = std::tmpfile();
        return file_ != nullptr;
    }
    // Shifts the bytes out one at a time, so the order does not depend on the host: 0x0102 is
    // stored as 02 01 followed by six zeros.
    bool put(uint64_t value) {
        uint8_t bytes[8];
        for (int k = 0; k < 8; ++k) bytes[k] = static_cast<uint8_t>(value >> (8 * k));
        return std::fwrite(bytes, 1, 8, file_) == 8;
    }
    // The C library requires a flush or a reposition between writing and reading one stream. The
    // flush also reports buffered words that could not be written.
    bool rewind() { return std::fflush(file_) == 0 && std::fseek(file_, 0, SEEK_SET) == 0; }
    // Reads the next `n` words in the order they were put; false at the end of the file or on a
    // read error.
    bool get(uint64_t* words, int n) {
        for (int i = 0; i < n; ++i) {
            uint8_t bytes[8];
            if (std::fread(bytes, 1, 8, file_) != 8) return false;
            words[i] = load_u64(bytes);
        }
        return true;
    }

private:
    FILE* file_ = nullptr;
};

// One geometry as a writer pass sees it, from a scene's records or from a
// builder's staged records. Mesh indices of triangles and edges count from
// the geometry's first mesh vertex.
struct GeometryView {
    // The source is the scene with `record` when `scene` is set, and `staged` otherwise; the
    // accessors below choose by that pointer. The plain fields are filled for both sources, so
    // most of the writing code need not tell them apart.
    uint64_t cell = 0;
    uint64_t layer = 0;
    uint32_t source_type = 0;
    bool implicit = false;
    uint64_t code = 0;
    std::array<int64_t, 4> bounds{};
    uint64_t trailing_value = 0;
    std::array<uint64_t, 5> counts{};  // coordinates, rings, mesh vertices, triangles, edges
    const ViewportScene* scene = nullptr;
    ViewportGeometry record;  // with a scene
    // Points at the argument of the running builder callback, so it is to be used during the
    // visit.
    const StagedGeometry* staged = nullptr;

    ViewportCoordinate coordinate(uint64_t k) const {
        if (scene) return scene->coordinate(record.coordinate_range.first + k);
        return {load_i64(staged->coordinates + 16 * k), load_i64(staged->coordinates + 16 * k + 8)};
    }
    // For a staged fan the mesh vertices are the geometry's own coordinates converted to double,
    // so no vertex table is read.
    ViewportMeshVertex vertex(uint64_t k) const {
        if (scene) return scene->mesh_vertex(record.mesh_vertex_range.first + k);
        if (staged->fan) {
            const ViewportCoordinate c = coordinate(k);
            return {static_cast<double>(c[0]), static_cast<double>(c[1])};
        }
        return {load_f64(staged->mesh_vertices + 16 * k), load_f64(staged->mesh_vertices + 16 * k + 8)};
    }
    // False when an index lies outside the geometry's own vertices.
    bool triangle(uint64_t k, ViewportTriangle& out) const {
        if (scene) {
            out = scene->triangle(record.triangle_range.first + k);
            // Scene indices count over the whole scene. One below the geometry's first vertex
            // wraps around, so 99 with a first vertex of 100 becomes the largest 64-bit value, and
            // the range check at the end rejects it.
            for (uint64_t& v : out) v -= record.mesh_vertex_range.first;
        } else if (staged->fan) {
            out = fan_triangle(k, staged->fan > 0);
        } else {
            for (int v = 0; v < 3; ++v) out[v] = load_u64(staged->triangles + 24 * k + 8 * v);
        }
        return std::all_of(out.begin(), out.end(), [&](uint64_t v) { return v < counts[2]; });
    }
    // Works like triangle(), including the wrap-around of indices that are too small; a fan edge
    // also needs the edge count.
    bool edge(uint64_t k, ViewportEdge& out) const {
        if (scene) {
            out = scene->edge(record.edge_range.first + k);
            for (uint64_t& v : out) v -= record.mesh_vertex_range.first;
        } else if (staged->fan) {
            out = fan_edge(k, counts[4], staged->fan > 0);
        } else {
            for (int v = 0; v < 2; ++v) out[v] = load_u64(staged->edges + 16 * k + 8 * v);
        }
        return out[0] < counts[2] && out[1] < counts[2];
    }
};

using GeometryVisit = CallRef<bool(const GeometryView&)>;
// Visits every geometry of the scene in record order; false when a record
// cannot be read or the visit fails.
using GeometryPass = CallRef<bool(GeometryVisit)>;

// `interrupt` (may be null) is polled per record of every pass.
bool write_sidecar(const ViewportScene& scene, const std::filesystem::path& output,
                   const ViewportSourceIdentity& identity, const std::optional<std::string>& top_cell,
                   uint64_t layer_digest, GeometryPass each, InterruptCheck* interrupt);

}  // namespace

// Takes the geometries from the scene's own records, by ascending index. It passes no interrupt,
// so this variant runs to its end or to an error.
bool write_viewport_sidecar(const ViewportScene& scene, const std::filesystem::path& output,
                            const ViewportSourceIdentity& identity, const std::optional<std::string>& top_cell,
                            uint64_t layer_digest) {
    auto pass = [&](GeometryVisit visit) {
        GeometryView view;
        view.scene = &scene;
        for (uint64_t g = 0; g < scene.geometry_count(); ++g) {
            view.record = scene.geometry_record(g);
            const ViewportGeometry& r = view.record;
            // Geometry g must own exactly ring g. That makes the ring count 1 for each geometry,
            // which the ring table and the check of totals in write_sidecar build on.
            if (r.ring_range != ViewportRange{g, 1}) return false;
            view.cell = r.cell;
            view.layer = r.layer;
            view.source_type = r.source_type;
            view.implicit = r.implicit;
            view.code = r.packed_corner_code;
            view.bounds = r.bounds;
            view.trailing_value = r.trailing_value;
            view.counts = {r.coordinate_range.second, 1, r.mesh_vertex_range.second, r.triangle_range.second,
                           r.edge_range.second};
            if (!visit(view)) return false;
        }
        return scene.ok();
    };
    return write_sidecar(scene, output, identity, top_cell, layer_digest, GeometryPass(pass), nullptr);
}

// Takes the geometries from the builder's staged records, while cells, placements, labels, ports
// and layers still come from the scene. Cells are read in ascending order, as the first pass of
// write_sidecar demands.
bool write_viewport_sidecar(ViewportSceneBuilder& builder, const ViewportScene& scene,
                            const std::filesystem::path& output, const ViewportSourceIdentity& identity,
                            const std::optional<std::string>& top_cell, uint64_t layer_digest,
                            InterruptCheck* interrupt) {
    auto pass = [&](GeometryVisit visit) {
        GeometryView view;
        for (uint64_t c = 0; c < scene.cell_count(); ++c) {
            view.cell = c;
            auto each = [&](const StagedGeometry& g) {
                view.staged = &g;
                // Staged records name their layer in the builder's terms; the stored record needs
                // the index into the scene's layer table.
                view.layer = builder.layer_index(g.layer);
                view.source_type = g.source_type;
                view.implicit = g.implicit;
                view.code = g.code;
                view.bounds = g.bounds;
                view.trailing_value = g.trailing_value;
                view.counts = {g.coordinate_count, 1, g.mesh_vertex_count, g.triangle_count, g.edge_count};
                // A geometry without coordinates or with a layer outside the table fails the pass
                // before it is visited.
                return g.coordinate_count > 0 && view.layer < scene.layer_count() && visit(view);
            };
            if (!builder.read_staged_cell(c, each)) return false;
        }
        return true;
    };
    return write_sidecar(scene, output, identity, top_cell, layer_digest, GeometryPass(pass), interrupt);
}

namespace {

// Any failure or interruption returns false before the commit, which is the last step.
bool write_sidecar(const ViewportScene& scene, const std::filesystem::path& output,
                   const ViewportSourceIdentity& identity, const std::optional<std::string>& top_cell,
                   uint64_t layer_digest, GeometryPass each, InterruptCheck* interrupt) {
    const auto stop = [interrupt] { return interrupt && interrupt->poll(); };
    const uint64_t cell_count = scene.cell_count();
    // Needs at least one cell, a top cell that exists and one layer list per cell; later code
    // indexes all three without asking again.
    if (cell_count == 0 || scene.top_cell >= cell_count || scene.distinct_layers.size() != cell_count) return false;
    const uint64_t P = scene.placement_count(), K = scene.repetition_offset_count();
    uint64_t G = 0;
    // The cells' geometry ranges must follow each other without gaps, starting at 0. Ranges {0,3}
    // and {3,2} give G = 5, while a second range of {4,2} is refused.
    for (const ViewportCell& cell : scene.cells)
        if (cell.geometry_range.first != G || !add(G, cell.geometry_range.second)) return false;

    // First pass: per-cell facts, totals, implicit rectangles and the pick
    // grids, cell by cell as the records come.
    std::vector<CellFacts> facts(cell_count);
    std::vector<ViewportCellGrid> grids;
    grids.reserve(cell_count);
    // The grid tables go to two anonymous temporary files; only one cell's
    // bucket heads are in memory at a time.
    GridFile heads_file, entries_file;
    if (!heads_file.open() || !entries_file.open()) return false;
    ViewportCellGridBuilder grid;
    // Bucket heads spooled so far, which is also the index of the next cell's first bucket.
    uint64_t H = 0;
    // The grid builder's callback returns nothing, so a failed write is remembered here and
    // examined after the pass.
    bool grid_written = true;
    auto emit = [&](const ViewportGridEntry& entry) {
        grid_written = grid_written && entries_file.put(entry.geometry) && entries_file.put(entry.next);
    };
    // Called while the builder still holds the finished cell's heads, ahead of the begin() for the
    // next cell.
    auto store_heads = [&]() {
        for (uint64_t head : grid.heads) grid_written = grid_written && heads_file.put(head);
        H += grid.heads.size();
    };
    // In the order of GeometryView::counts: coordinates, rings, mesh vertices, triangles, edges.
    uint64_t totals[5] = {0, 0, 0, 0, 0};
    uint64_t R = 0, g = 0, previous_layer = 0;
    uint64_t next_cell = 0;  // cells before it have their grids
    // Closes the open cell's grid and opens the next until cell `end` - 1 is open, so cells
    // without geometry get a grid too. With cell 0 open, a geometry of cell 3 calls this with 4:
    // the grids of cells 0, 1 and 2 are stored and cell 3 stays open.
    auto finish_cells_before = [&](uint64_t end) {
        for (; next_cell < end; ++next_cell) {
            if (next_cell > 0 || !grids.empty()) {
                store_heads();
                grids.push_back(grid.finish());
            }
            grid.begin(scene.cells[next_cell].bounds, scene.cells[next_cell].geometry_range.second, H,
                       grid.entry_total());
        }
    };
    grids.clear();
    // Cell 0 is opened by hand, which is why `next_cell` starts at 1.
    grid.begin(scene.cells[0].bounds, scene.cells[0].geometry_range.second, 0, 0);
    next_cell = 1;
    auto first = [&](const GeometryView& v) {
        if (v.cell >= cell_count || stop()) return false;
        const ViewportRange range = scene.cells[v.cell].geometry_range;
        // The running index has to lie in the range of the cell the geometry names, and cells may
        // not go backwards because their grids are already closed. The subtraction cannot wrap, as
        // the first test has ruled out a smaller g.
        if (g < range.first || g - range.first >= range.second || v.cell + 1 < next_cell) return false;
        finish_cells_before(v.cell + 1);
        CellFacts& f = facts[v.cell];
        const bool first_of_cell = g == range.first;
        // Starts from the first box instead of zeros, which would stretch a cell lying at 5 to 9
        // down to 0.
        if (first_of_cell) {
            f.bounds = v.bounds;
        } else {
            f.bounds = {std::min(f.bounds[0], v.bounds[0]), std::min(f.bounds[1], v.bounds[1]),
                        std::max(f.bounds[2], v.bounds[2]), std::max(f.bounds[3], v.bounds[3])};
        }
        if (!add(f.triangles, v.counts[3]) || !add(f.edges, v.counts[4])) return false;
        // `previous_layer` survives from the cell before, so a cell's first geometry starts a run
        // even on the same layer.
        if (first_of_cell || previous_layer != v.layer) ++f.layer_runs;
        previous_layer = v.layer;
        for (int t = 0; t < 5; ++t)
            if (!add(totals[t], v.counts[t])) return false;
        if (v.implicit) ++R;
        grid.add(g, v.bounds, emit);
        ++g;
        return true;
    };
    // The count check catches a pass that ends early without reporting an error.
    if (!each(GeometryVisit(first)) || g != G) return false;
    // Gives grids to trailing cells without geometry; the last cell is then still open and is
    // closed by the two lines below.
    finish_cells_before(cell_count);
    store_heads();
    grids.push_back(grid.finish());
    const uint64_t N = grid.entry_total();
    if (!grid_written || !heads_file.rewind() || !entries_file.rewind()) return false;

    // The number of preceding implicit rectangles is later shifted left by one into a 32-bit flags
    // word, so it must fit in 31 bits.
    if (totals[1] != G || R > 0x7fffffffu) return false;
    uint64_t stored[5];
    for (int t = 0; t < 5; ++t) {
        // Implicit rectangles count in the totals, but their table entries are not written. The
        // test keeps the unsigned subtraction below from wrapping.
        if (implicit_entries[t] * R > totals[t]) return false;
        stored[t] = totals[t] - implicit_entries[t] * R;
    }
    std::vector<uint64_t> depth;
    if (!cell_depths(scene, depth)) return false;
    uint64_t list_total = 0;
    for (const auto& list : scene.distinct_layers)
        if (!add(list_total, list.size())) return false;

    // The number of chunks must be known before anything is written, because it decides the size
    // of the manifest and so the file size in the header.
    uint64_t chunk_count = chunks_of(G, geometry, 0) + chunks_of(P, placements, 0) +
                           chunks_of(K, repetition_offsets, 0) + chunks_of(H, pick_grids, 1) +
                           chunks_of(N, pick_grids, 2);
    // Relies on the five table kinds having consecutive values from `coordinates` on, in the order
    // of `totals`.
    for (int t = 0; t < 5; ++t) chunk_count += chunks_of(stored[t], coordinates + t, 0);

    // Section sizes, checked for overflow.
    uint64_t sizes[17] = {};
    // No request and an empty request look alike here; a separate flag word in section 1 tells
    // them apart.
    const std::string requested = top_cell.value_or(std::string());
    const std::string& top_name = scene.cells[scene.top_cell].name;
    // The fixed part is seven eight-byte words: three string lengths, the file size, the write
    // time, the request flag and the layer digest.
    sizes[1] = 56;
    bool fits = add(sizes[1], identity.canonical_path.size()) && add(sizes[1], requested.size()) &&
                add(sizes[1], top_name.size());
    sizes[2] = 16;
    sizes[3] = 8;
    // 152 bytes per cell besides its name: the name's length 8, the box 32, the validity flag and
    // geometry slot 16, five ranges 80, and two effective counts 16.
    for (const ViewportCell& cell : scene.cells) fits = fits && add(sizes[3], 152) && add(sizes[3], cell.name.size());
    sizes[4] = 8;
    for (const ViewportLayer& layer : scene.layers)
        fits = fits && add(sizes[4], 32) && add(sizes[4], layer.name.size()) && add(sizes[4], layer.description.size());
    sizes[7] = 8;
    for (const ViewportLabel& label : scene.labels) fits = fits && add(sizes[7], 72) && add(sizes[7], label.text.size());
    sizes[8] = 8;
    for (const ViewportPort& port : scene.ports) fits = fits && add(sizes[8], 88) && add(sizes[8], port.name.size());
    // Fixed record sizes times counts. Section 15 adds up two parts, 8 bytes per bucket head and
    // 16 per grid entry. These sizes must change together with the code that writes the records.
    fits = fits && add_product(sizes[5], G, 144) && add_product(sizes[6], P, 160) &&
           add_product(sizes[9], stored[0], 16) && add_product(sizes[10], stored[1], 8) &&
           add_product(sizes[11], stored[2], 16) && add_product(sizes[12], stored[3], 24) &&
           add_product(sizes[13], stored[4], 16) && add_product(sizes[14], K, 16) &&
           add_product(sizes[15], H, 8) && add_product(sizes[15], N, 16);
    sizes[16] = manifest_header_size;
    fits = fits && add_product(sizes[16], cell_count, cell_summary_size) && add_product(sizes[16], list_total, 8) &&
           add_product(sizes[16], chunk_count, chunk_descriptor_size);
    uint64_t file_size = directory_end;
    for (int k = 1; k <= 16; ++k) fits = fits && add(file_size, sizes[k]);
    if (!fits) return false;

    ReplacingFile file(output, ReplacingFile::Private{});
    if (!file.is_open()) return false;
    std::iostream& stream = file.stream();
    SidecarWriter w(stream);
    // The fields before the last one take 32 bytes, so the zero written at the end is the
    // placeholder that the header hash replaces.
    bool good = w.write_magic("QLVS") && w.write_u16(1) && w.write_u16(scene_revision) && w.write_u32(0x01020304u) &&
                w.write_u32(section_count) && w.write_u64(header_size) && w.write_u64(file_size) && w.write_u64(0);
    // From here the header hash covers the directory and the unchunked sections 1 to 4, 7, 8 and
    // 16. It is switched off around the chunked sections, whose chunks carry hashes of their own.
    w.header.enabled = true;
    uint64_t offset = directory_end;
    // A directory entry is the section number, a zero word, the absolute offset and the size, 24
    // bytes in all.
    for (uint32_t i = 0; i < section_count && good; ++i) {
        good = w.write_u32(i + 1) && w.write_u32(0) && w.write_u64(offset) && w.write_u64(sizes[i + 1]);
        offset += sizes[i + 1];
    }
    // Sections 1 to 4.
    good = good && w.write_string(identity.canonical_path) && w.write_u64(identity.file_size) &&
           w.write_i64(identity.last_write_time) && w.write_u64(top_cell ? 1 : 0) && w.write_string(requested) &&
           w.write_string(top_name) && w.write_u64(layer_digest);
    good = good && w.write_u64(scene.top_cell) && w.write_u64(scene.instance_count) && w.write_u64(cell_count);
    for (uint64_t c = 0; c < cell_count && good; ++c) {
        const ViewportCell& cell = scene.cells[c];
        good = w.write_string(cell.name) && w.write_box(cell.bounds) && w.write_u64(cell.bounds_valid ? 1 : 0) &&
               w.write_i64(cell.geometry_slot);
        for (const ViewportRange& range : {cell.geometry_range, cell.placement_range, cell.label_range,
                                           cell.port_range, cell.connection_range})
            good = good && w.write_pair(range.first, range.second);
        good = good && w.write_u64(cell.effective_geometry_count) && w.write_u64(cell.effective_instance_count);
    }
    good = good && w.write_u64(scene.layer_count());
    for (const ViewportLayer& layer : scene.layers) {
        good = good && w.write_u32(layer.layer) && w.write_u32(layer.datatype) && w.write_string(layer.name) &&
               w.write_string(layer.description) && w.write_bytes(layer.color.data(), 4) &&
               w.write_u32(layer.pattern);
    }
    w.header.enabled = false;

    std::vector<Descriptor> descriptors;
    descriptors.reserve(static_cast<size_t>(chunk_count));
    uint64_t section_offset[17] = {};
    section_offset[1] = directory_end;
    // The same running sum as in the directory, kept for the seeks below.
    for (int k = 2; k <= 16; ++k) section_offset[k] = section_offset[k - 1] + sizes[k - 1];
    // Sections 5 and 9 to 13 in one pass over the geometry, each at its own
    // place: the record of every geometry, then the entries of every one
    // that is no implicit rectangle.
    good = good && w.flush();
    ChunkBatch batch(stream);
    SectionStream records(batch, section_offset[5], geometry);
    std::vector<SectionStream> tables;
    // The batch keeps addresses of the chunk lists inside these streams, so the streams must not
    // move once records are put into them.
    tables.reserve(5);
    for (int t = 0; t < 5; ++t) tables.emplace_back(batch, section_offset[9 + t], coordinates + t);
    {
        // `run`[0] counts the implicit rectangles so far, and `run`[1] to `run`[5] the entries of
        // the five tables, including those of implicit rectangles that are not stored.
        Counters run{};
        std::vector<uint8_t> scratch;
        uint8_t record[144];
        auto write_geometry = [&](const GeometryView& v) {
            if (stop()) return false;
            // The record is written from the running counters, so the scene's own ranges have to
            // be contiguous and equal to them. Staged geometries carry no ranges to compare.
            if (v.scene) {
                const ViewportGeometry& r = v.record;
                const ViewportRange ranges[5] = {r.coordinate_range, r.ring_range, r.mesh_vertex_range,
                                                 r.triangle_range, r.edge_range};
                for (int t = 0; t < 5; ++t)
                    if (ranges[t].first != run[t + 1]) return false;
            }
            // Bit 0 marks an implicit rectangle and the bits above count the implicit ones before
            // it: an implicit geometry after three others gets 3 * 2 + 1 = 7.
            const uint32_t flags = static_cast<uint32_t>(run[0] << 1) | (v.implicit ? 1u : 0u);
            store_u64(record, v.cell);
            store_u64(record + 8, v.layer);
            store_u32(record + 16, v.source_type);
            store_u32(record + 20, flags);
            for (int k = 0; k < 4; ++k) store_u64(record + 24 + 8 * k, static_cast<uint64_t>(v.bounds[k]));
            // Five pairs of first entry and count start at bytes 56, 72, 88, 104 and 120. For an
            // implicit rectangle the coordinate count's place holds its corner code.
            store_u64(record + 56, run[1]);
            store_u64(record + 64, v.implicit ? v.code : v.counts[0]);
            for (int t = 1; t < 5; ++t) {
                store_u64(record + 56 + 16 * t, run[t + 1]);
                store_u64(record + 64 + 16 * t, v.counts[t]);
            }
            store_u64(record + 136, v.trailing_value);
            // Taken before the counters advance, so a chunk can record the state before its first
            // and after its last geometry.
            const Counters before = run;
            // The geometry's first mesh vertex in the whole scene; it has to be read before
            // `run`[3] moves past the geometry.
            const uint64_t base = run[3];
            if (v.implicit) ++run[0];
            for (int t = 0; t < 5; ++t) run[t + 1] += v.counts[t];
            if (!records.put(record, 1, before, run)) return false;
            if (v.implicit) return true;

            // Entries as stored; triangles and edges rebased to the geometry's
            // first mesh vertex in the scene.
            const uint64_t n = v.counts[0], vertices = v.counts[2], triangles = v.counts[3], edges = v.counts[4];
            // Staged tables already have the stored byte layout and are copied as they are. Fans
            // have to compute their vertices, and scene values have to be encoded.
            if (v.staged && !v.staged->fan) {
                if (!tables[0].put(v.staged->coordinates, n) || !tables[2].put(v.staged->mesh_vertices, vertices))
                    return false;
            } else {
                // One buffer serves both tables in turn: put() has copied the coordinates before
                // the vertices overwrite them.
                scratch.resize(16 * std::max(n, vertices));
                if (v.staged) {
                    if (!tables[0].put(v.staged->coordinates, n)) return false;
                } else {
                    for (uint64_t k = 0; k < n; ++k) {
                        const ViewportCoordinate c = v.coordinate(k);
                        store_u64(&scratch[16 * k], static_cast<uint64_t>(c[0]));
                        store_u64(&scratch[16 * k + 8], static_cast<uint64_t>(c[1]));
                    }
                    if (!tables[0].put(scratch.data(), n)) return false;
                }
                for (uint64_t k = 0; k < vertices; ++k) {
                    const ViewportMeshVertex m = v.vertex(k);
                    store_u64(&scratch[16 * k], std::bit_cast<uint64_t>(m[0]));
                    store_u64(&scratch[16 * k + 8], std::bit_cast<uint64_t>(m[1]));
                }
                if (!tables[2].put(scratch.data(), vertices)) return false;
            }
            // `run`[1] has already advanced, so a ring's entry is the coordinate index just past
            // its end. Geometries with 4 and then 5 coordinates store 4 and 9.
            if (!tables[1].put_u64(run[1])) return false;
            scratch.resize(std::max(24 * triangles, 16 * edges));
            for (uint64_t k = 0; k < triangles; ++k) {
                ViewportTriangle tri;
                if (!v.triangle(k, tri)) return false;
                // With a base of 100, the local triangle 0, 1, 2 is stored as 100, 101, 102.
                for (int c = 0; c < 3; ++c) store_u64(&scratch[24 * k + 8 * c], base + tri[c]);
            }
            if (!tables[3].put(scratch.data(), triangles)) return false;
            for (uint64_t k = 0; k < edges; ++k) {
                ViewportEdge edge;
                if (!v.edge(k, edge)) return false;
                store_u64(&scratch[16 * k], base + edge[0]);
                store_u64(&scratch[16 * k + 8], base + edge[1]);
            }
            return tables[4].put(scratch.data(), edges);
        };
        good = good && each(GeometryVisit(write_geometry));
    }
    good = good && records.finish();
    for (SectionStream& table : tables) good = good && table.finish();
    // The flush has to come before the descriptors are copied into the common list, or the copies
    // would lack the hashes of the last batch.
    good = good && batch.flush();
    descriptors.insert(descriptors.end(), records.chunks().begin(), records.chunks().end());
    // Sections 6, 7 and 8 follow section 5.
    stream.seekp(static_cast<std::streamoff>(section_offset[6]));
    good = good && static_cast<bool>(stream);
    // Section 6.
    {
        Chunker chunker(w, descriptors, placements, 0, 0, 0);
        // Running number of explicit repetition offsets, kept in the first counter so that a chunk
        // states how many come before and after its placements.
        uint64_t offsets = 0;
        for (uint64_t p = 0; p < P && good; ++p) {
            if (stop()) return false;
            const ViewportPlacement r = scene.placement_record(p);
            chunker.before({offsets, 0, 0, 0, 0, 0});
            good = w.write_u64(r.parent) && w.write_u64(r.child) && w.write_pair(r.origin[0], r.origin[1]) &&
                   w.write_f64(r.rotation) && w.write_f64(r.magnification) && w.write_u64(r.x_reflection ? 1 : 0) &&
                   w.write_u32(r.columns) && w.write_u32(r.rows) && w.write_pair(r.spacing[0], r.spacing[1]) &&
                   w.write_u32(r.explicit_offsets ? 1 : 0) && w.write_u32(0) && w.write_f64(r.base_point[0]) &&
                   w.write_f64(r.base_point[1]) && w.write_f64(r.column_vector[0]) &&
                   w.write_f64(r.column_vector[1]) && w.write_f64(r.row_vector[0]) && w.write_f64(r.row_vector[1]) &&
                   w.write_u64(r.first_explicit_offset) && w.write_u64(r.explicit_offset_count) &&
                   w.write_u64(r.trailing_value);
            offsets += r.explicit_offset_count;
            chunker.after({offsets, 0, 0, 0, 0, 0});
        }
        chunker.finish();
    }
    // Sections 7 and 8.
    w.header.enabled = true;
    // No seek is needed here, since section 6 has just been written in full and 7 and 8 follow it
    // directly. The header hash resumes where it stopped after section 4.
    good = good && w.write_u64(scene.label_count());
    for (const ViewportLabel& l : scene.labels)
        good = good && w.write_u64(l.cell) && w.write_u64(l.layer) && w.write_string(l.text) &&
               w.write_pair(l.origin[0], l.origin[1]) && w.write_f64(l.rotation) && w.write_f64(l.magnification) &&
               w.write_u32(l.anchor) && w.write_u32(l.x_reflection ? 1 : 0) && w.write_u64(l.trailing_value);
    good = good && w.write_u64(scene.port_count());
    for (const ViewportPort& p : scene.ports) {
        // One bit per property: a port that is electrical and inverted gets 1 + 4 = 5.
        const uint32_t flags = (p.electrical ? 1u : 0u) | (p.extended ? 2u : 0u) | (p.inverted ? 4u : 0u);
        good = good && w.write_u64(p.cell) && w.write_string(p.name) && w.write_u32(p.kind) && w.write_u32(flags);
        for (int64_t v : p.center) good = good && w.write_i64(v);
        for (double v : p.input_vector) good = good && w.write_f64(v);
        good = good && w.write_i64(p.bend_radius) && w.write_i64(p.width);
    }
    w.header.enabled = false;
    // Added only now so that the descriptors follow section order: 5, 6, 9 to 13, then 14 and 15.
    for (const SectionStream& table : tables)
        descriptors.insert(descriptors.end(), table.chunks().begin(), table.chunks().end());
    // Sections 14 to 16 follow section 13.
    good = good && w.flush();
    stream.seekp(static_cast<std::streamoff>(section_offset[14]));
    good = good && static_cast<bool>(stream);
    // Records of these sections carry no running counters.
    const Counters zero{};
    // Sections 14 and 15.
    {
        Chunker chunker(w, descriptors, repetition_offsets, 0, 0, 0);
        for (uint64_t k = 0; k < K && good; ++k) {
            if (stop()) return false;
            chunker.before(zero);
            const ViewportCoordinate v = scene.repetition_offset(k);
            good = w.write_pair(v[0], v[1]);
            chunker.after(zero);
        }
        chunker.finish();
    }
    {
        Chunker head_chunks(w, descriptors, pick_grids, 1, 0, 0);
        uint64_t word[2];
        for (uint64_t b = 0; b < H && good; ++b) {
            if (stop()) return false;
            head_chunks.before(zero);
            // The words come back in the order the first pass spooled them, cell after cell, which
            // is what each grid's first bucket index refers to.
            good = heads_file.get(word, 1) && w.write_u64(word[0]);
            head_chunks.after(zero);
        }
        head_chunks.finish();
        // The entries continue the section's record and byte numbering after the heads: with H =
        // 100 the first entry is record 100 at byte 800.
        Chunker entry_chunks(w, descriptors, pick_grids, 2, H, 8 * H);
        for (uint64_t e = 0; e < N && good; ++e) {
            if (stop()) return false;
            entry_chunks.before(zero);
            good = entries_file.get(word, 2) && w.write_pair(word[0], word[1]);
            entry_chunks.after(zero);
        }
        entry_chunks.finish();
    }
    // The manifest's size was fixed from `chunk_count`, so the number of collected descriptors
    // must agree with it. scene.ok() is asked again because placements and offsets were read since
    // the last pass.
    if (!good || descriptors.size() != chunk_count || !scene.ok()) return false;

    // Section 16, the manifest.
    w.header.enabled = true;
    good = w.write_magic("QLVM") && w.write_u16(1) && w.write_u16(1) && w.write_u32(0) &&
           w.write_u32(manifest_header_size) && w.write_u32(cell_summary_size) && w.write_u32(chunk_descriptor_size) &&
           w.write_u64(chunk_count) && w.write_u64(cell_count) && w.write_u64(list_total) && w.write_u64(G) &&
           w.write_u64(P);
    // Each pair gives the entries counted over all geometries, then those actually in the file.
    for (int t = 0; t < 5; ++t) good = good && w.write_pair(totals[t], stored[t]);
    good = good && w.write_u64(K) && w.write_u64(H) && w.write_u64(N) && w.write_u64(R);
    // Index of a cell's first entry in the joined layer lists: lists of 2, 0 and 3 layers start at
    // 0, 2 and 2.
    uint64_t first_list = 0;
    for (uint64_t c = 0; c < cell_count && good; ++c) {
        const CellFacts& f = facts[c];
        const ViewportCellGrid& grid = grids[c];
        const uint64_t list_count = scene.distinct_layers[c].size();
        // A cell without geometry gets a zero box and a zero flag, so it can be told from one
        // whose real bounds are all zero.
        const bool has_geometry = scene.cells[c].geometry_range.second != 0;
        good = w.write_box(has_geometry ? f.bounds : std::array<int64_t, 4>{}) && w.write_u32(has_geometry ? 1 : 0) &&
               w.write_u32(0) && w.write_u64(depth[c]) && w.write_u64(f.triangles) && w.write_u64(f.edges) &&
               w.write_u64(f.layer_runs) && w.write_u64(first_list) && w.write_u64(list_count) &&
               w.write_u32(grid.columns) && w.write_u32(grid.rows) && w.write_pair(grid.first_bucket, grid.bucket_count) &&
               w.write_pair(grid.first_entry, grid.entry_count) && w.write_u64(grid.overflow_head);
        first_list += list_count;
    }
    // Same cell order as above, or the start indices would point at the wrong lists. The scene is
    // const, so a copy is sorted.
    for (const auto& list : scene.distinct_layers) {
        std::vector<uint64_t> sorted = list;
        std::sort(sorted.begin(), sorted.end());
        for (uint64_t layer : sorted) good = good && w.write_u64(layer);
    }
    for (const Descriptor& d : descriptors) {
        good = good && w.write_u32(d.kind) && w.write_u32(d.part) && w.write_u64(d.byte_offset) &&
               w.write_u64(d.byte_size) && w.write_u64(d.first_record) && w.write_u64(d.record_count);
        for (uint64_t v : d.start) good = good && w.write_u64(v);
        for (uint64_t v : d.end) good = good && w.write_u64(v);
        good = good && w.write_u64(d.hash);
    }
    w.header.enabled = false;
    // The flush comes first so that the position counts every byte. A position other than the
    // computed size means that sections 14 to 16 were not written as sized.
    if (!good || !w.flush() || !stream.good() || static_cast<uint64_t>(stream.tellp()) != file_size) return false;
    // Byte 32 is the hash placeholder in the header. Header hashing is already off, so writing the
    // value does not change it.
    stream.seekp(32);
    if (!stream.good() || !w.write_u64(w.header.hash) || !w.flush()) return false;
    // Reached only after all bytes, including the patched hash, have been flushed.
    return file.commit();
}

}  // namespace

}  // namespace zelk
