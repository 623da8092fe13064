// Opening a layout file as a viewport scene.
#include "layout/LayoutLoading.hpp"
#include "object/Properties.hpp"
#include "viewport/ViewportScene.hpp"
#include "viewport/ViewportSceneBuilder.hpp"

namespace zelk {

std::shared_ptr<ViewportScene> ViewportScene::open(const std::string& path,
                                                   const std::shared_ptr<Technology>& technology,
                                                   const std::optional<std::string>& top_cell,
                                                   const std::optional<std::string>&, const Settings& settings,
                                                   ErrorHandler& error) {
    ViewportSceneBuilder builder(settings, error);
    std::shared_ptr<Properties> library_properties;
    if (!layout::read_layout(std::filesystem::path(path), builder, library_properties, settings, error) ||
        error.has_error())
        return nullptr;
    std::shared_ptr<ViewportScene> scene = builder.build(technology, top_cell);
    if (!scene && !error.has_error()) error.error("Viewport scene layout holds no cells.");
    // Without the sidecar cache the field lives in memory only.
    if (scene) scene->build_direct_field();
    return scene;
}

}  // namespace zelk
