/*
 * Finds files built into the program by binary search over a table, and hands out views of that
 * table and the admin page without copying.
 */
#include "web/EmbeddedAssets.h"

#include <algorithm>

namespace vantorell::hushwarden {

std::span<const EmbeddedAssetEntry> embeddedAssets() noexcept {
    return {kEmbeddedAssetTable, kEmbeddedAssetCount};
}

const EmbeddedAsset* findEmbeddedAsset(std::string_view path) noexcept {
    const auto table = embeddedAssets();
    // The table must be sorted by path in byte order, or existing entries are missed.
    const auto it = std::lower_bound(table.begin(), table.end(), path,
                                     [](const EmbeddedAssetEntry& e, std::string_view p) {
                                         return std::string_view(e.path) < p;
                                     });
    if (it == table.end() || std::string_view(it->path) != path) return nullptr;
    return &it->asset;
}

std::string_view adminPageHtml() noexcept {
    return {kAdminPage, kAdminPageSize};
}

}  // namespace vantorell::hushwarden
