// The table the build packed from the web interface's build folder.
#include <cstdio>
#include <cstdlib>

#include "assets.h"

extern "C" const uint8_t lorvane_assets_blob[];
extern "C" const uint8_t lorvane_assets_blob_end[];

namespace lorvane::shell {

const AssetTable& AssetTable::embedded() {
  static const AssetTable table = [] {
    auto t = AssetTable::from_blob(
        {lorvane_assets_blob, size_t(lorvane_assets_blob_end - lorvane_assets_blob)});
    if (!t) {
      std::fprintf(stderr, "the generated application context failed while being created: %s\n",
                   t.error().text().c_str());
      std::exit(101);
    }
    return std::move(*t);
  }();
  return table;
}

}  // namespace lorvane::shell
