// Opening a layout file as a viewport scene, through its sidecar cache when
// one can be used.
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "layout/LayoutLoading.hpp"
#include "object/Properties.hpp"
#include "viewport/ViewportCache.hpp"
#include "viewport/ViewportScene.hpp"
#include "viewport/ViewportSceneBuilder.hpp"
#include "viewport/ViewportSidecarFormat.hpp"
#include "viewport/ViewportSidecarMapping.hpp"
#include "viewport/ViewportSidecarReader.hpp"
#include "viewport/ViewportSidecarWriter.hpp"

namespace zelk {

namespace {

void record(ErrorHandler& error, const char* message) {
    if (!error.has_error()) error.error(message);
}

// Once the caller has stopped the open, the exception its query left pending
// is what the open raises, whatever a step recorded on its way out.
bool interrupted(const InterruptCheck& interrupt, ErrorHandler& error) {
    if (!interrupt.stopped()) return false;
    interrupt.report(error, "Opening the viewport scene");
    error.raised = true;
    return true;
}

// The sidecar scene of `sidecar`, marked as read from it, or empty.
std::shared_ptr<ViewportScene> map_sidecar(const std::filesystem::path& sidecar,
                                           const ViewportSourceIdentity& identity,
                                           const std::optional<std::string>& top_cell, uint64_t style_key,
                                           InterruptCheck& interrupt) {
    std::shared_ptr<ViewportSidecarMapping> mapping = ViewportSidecarMapping::open(sidecar.native());
    if (!mapping) return nullptr;
    std::shared_ptr<ViewportScene> scene = read_viewport_sidecar(mapping, identity, top_cell, style_key);
    if (!scene) return nullptr;
    scene->file_backed = true;
    scene->sidecar_path = sidecar.native();
    // The field file is keyed by the sidecar's header checksum.
    scene->load_direct_field(scene->sidecar_path, sidecar::load_u64(mapping->data() + 32), &interrupt);
    // Pages come back on demand; an open scene need not hold them.
    mapping->advise_unused();
    return scene;
}

// Whether the open's scene may be held in memory: its tables within twice
// what a load of the file holds of the same shapes, beside one outline's
// fill (at least 32 MiB, so that small files never go to disk).
bool fits_in_memory(const ViewportSceneBuilder::MemoryEstimate& estimate) {
    const uint64_t allowance = std::max<uint64_t>(uint64_t{32} << 20, estimate.largest_fill);
    return estimate.scene <= allowance || (estimate.scene - allowance) / 2 <= estimate.load;
}

// A private folder of the temporary directory, removed with what it holds.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::error_code code;
        const std::filesystem::path temporary = std::filesystem::temp_directory_path(code);
        if (code) return;
        std::string name = (temporary / "zelphane-scene-XXXXXX").native();
        if (::mkdtemp(name.data())) path_ = name;
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() { remove(); }
    const std::filesystem::path& path() const noexcept { return path_; }
    void remove() noexcept {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        path_.clear();
    }

private:
    std::filesystem::path path_;
};

// Why a build gave no scene, when nothing else was recorded.
void record_missing_top(ErrorHandler& error, const std::optional<std::string>& top_cell) {
    if (top_cell)
        record(error, ("Viewport top cell '" + *top_cell + "' was not found in the layout.").c_str());
    else
        record(error, "Viewport layout contains no cells.");
}

// The scene of a file opened without the cache whose tables would not fit
// in memory: written as a sidecar into a private temporary folder, mapped,
// and the file removed at once, so that its pages come from the disk on
// demand as a cached open's do. False, with nothing built, when no such
// file can be made (the caller builds the scene in memory); otherwise true
// with `scene` what the open gives (null once an error is recorded).
bool open_through_temporary_file(std::optional<ViewportSceneBuilder>& builder, const std::string& path,
                                 const std::shared_ptr<Technology>& technology,
                                 const std::optional<std::string>& top_cell, uint64_t style_key,
                                 ErrorHandler& error, InterruptCheck& interrupt,
                                 std::shared_ptr<ViewportScene>& scene) {
    ViewportSourceIdentity identity;
    TemporaryFolder folder;
    if (folder.path().empty() || !viewport_source_identity(path, identity)) return false;
    scene = builder->build(technology, top_cell, false);
    if (interrupted(interrupt, error)) {
        scene.reset();
        return true;
    }
    if (!scene) record_missing_top(error, top_cell);
    if (!scene || error.has_error()) return true;
    const std::filesystem::path file = folder.path() / "scene.qlvs";
    const bool written = write_viewport_sidecar(*builder, *scene, file, identity, top_cell, style_key, &interrupt);
    scene.reset();
    builder.reset();
    if (!written) {
        if (!interrupted(interrupt, error)) record(error, "Unable to write the viewport scene's temporary file.");
        return true;
    }
    if (interrupt.check()) {
        interrupted(interrupt, error);
        return true;
    }
    errno = 0;
    std::shared_ptr<ViewportSidecarMapping> mapping = ViewportSidecarMapping::open(file.native());
    // No room in the address space for the file is what a build in memory
    // would meet too.
    if (!mapping && errno == ENOMEM) {
        error.memory_error("Not enough memory to map the viewport scene's temporary file.");
        return true;
    }
    folder.remove();
    if (mapping) scene = read_viewport_sidecar(mapping, identity, top_cell, style_key);
    if (!scene) {
        record(error, "Viewport scene's temporary file failed validation.");
        return true;
    }
    scene->file_backed = true;
    try {
        scene->build_direct_field(&interrupt);
    } catch (...) {
        scene->direct_field.reset();
    }
    if (interrupted(interrupt, error)) {
        scene.reset();
        return true;
    }
    mapping->advise_unused();
    return true;
}

}  // namespace

std::shared_ptr<ViewportScene> ViewportScene::open(const std::string& path,
                                                   const std::shared_ptr<Technology>& technology,
                                                   const std::optional<std::string>& top_cell,
                                                   const std::optional<std::string>& cache_dir,
                                                   const Settings& settings, ErrorHandler& error,
                                                   InterruptCheck interrupt) {
    const uint64_t style_key = viewport_style_key(technology);
    std::optional<std::filesystem::path> sidecar;
    ViewportSourceIdentity identity;
    if (std::optional<std::filesystem::path> directory = viewport_cache_directory(cache_dir)) {
        if (viewport_source_identity(path, identity))
            if (std::optional<std::filesystem::path> folder = prepare_viewport_cache_directory(*directory))
                sidecar = *folder / viewport_sidecar_name(viewport_cache_key(identity, top_cell, style_key));
    }
    // A name the cache may not trust is neither read nor replaced.
    if (sidecar && !usable_cache_file(sidecar->native())) sidecar.reset();

    if (sidecar) {
        try {
            std::shared_ptr<ViewportScene> scene = map_sidecar(*sidecar, identity, top_cell, style_key, interrupt);
            ViewportSourceIdentity again;
            if (scene && viewport_source_identity(path, again) && again == identity) {
                if (interrupted(interrupt, error)) return nullptr;
                scene->cache_hit = true;
                return scene;
            }
        } catch (...) {
            // Anything wrong with the old sidecar means building a new one.
        }
    }
    if (interrupted(interrupt, error)) return nullptr;

    // With a sidecar the geometry stays staged in the builder's files until
    // the writer streams it out. The fill budget grows with the bytes the
    // reader takes from the file, not with its size: padding after the
    // records buys nothing.
    std::optional<ViewportSceneBuilder> builder(std::in_place, settings, error, &interrupt);
    std::shared_ptr<Properties> library_properties;
    const bool read =
        layout::read_layout(std::filesystem::path(path), *builder, library_properties, settings, error, &interrupt);
    if (interrupted(interrupt, error) || !read || error.has_error()) return nullptr;
    if (!builder->fill_deferred() || interrupted(interrupt, error) || error.has_error()) return nullptr;
    if (!sidecar && !fits_in_memory(builder->memory_estimate())) {
        std::shared_ptr<ViewportScene> scene;
        if (open_through_temporary_file(builder, path, technology, top_cell, style_key, error, interrupt, scene))
            return scene;
    }
    std::shared_ptr<ViewportScene> scene = builder->build(technology, top_cell, !sidecar);
    if (interrupted(interrupt, error)) return nullptr;
    if (!scene) {
        record_missing_top(error, top_cell);
        return nullptr;
    }
    if (error.has_error()) return scene;
    if (!sidecar) {
        // Without the sidecar cache the field lives in memory only; a scene
        // is still useful without it.
        try {
            scene->build_direct_field(&interrupt);
        } catch (...) {
            scene->direct_field.reset();
        }
        return interrupted(interrupt, error) ? nullptr : scene;
    }

    ViewportSourceIdentity again;
    if (!viewport_source_identity(path, again) || again != identity) {
        record(error, "Viewport source changed while the sidecar was being built.");
        return nullptr;
    }
    try {
        // An interrupted writer publishes nothing.
        if (!write_viewport_sidecar(*builder, *scene, *sidecar, identity, top_cell, style_key, &interrupt)) {
            if (!interrupted(interrupt, error)) record(error, "Unable to publish the viewport sidecar.");
            return nullptr;
        }
        // Letting go of the staged geometry takes a while for a large file:
        // the caller is asked again once it is gone.
        scene.reset();
        builder.reset();
        if (interrupt.check()) {
            interrupted(interrupt, error);
            return nullptr;
        }
        std::shared_ptr<ViewportScene> published = map_sidecar(*sidecar, identity, top_cell, style_key, interrupt);
        if (interrupted(interrupt, error)) return nullptr;
        if (!published) record(error, "Published viewport sidecar failed validation.");
        return published;
    } catch (...) {
        record(error, "Unable to reopen the published viewport sidecar.");
        return nullptr;
    }
}

}  // namespace zelk
