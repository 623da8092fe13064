// Opening a layout file as a viewport scene, through its sidecar cache when
// one can be used.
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
    std::shared_ptr<ViewportScene> scene = builder->build(technology, top_cell, !sidecar);
    if (interrupted(interrupt, error)) return nullptr;
    if (!scene) {
        if (top_cell)
            record(error, ("Viewport top cell '" + *top_cell + "' was not found in the layout.").c_str());
        else
            record(error, "Viewport layout contains no cells.");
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
