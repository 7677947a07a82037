// lorvane-assetpack <web build folder> <output blob>: run by the build.
#include <cstdio>
#include <fstream>

#include "tools/asset_pack.h"

// Exits with 2 for wrong usage and 1 for a failed pack, write or rename, so a build step can stop
// on it.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <web build folder> <output blob>\n", argv[0]);
    return 2;
  }
  auto blob = lorvane::tools::pack_assets(argv[1]);
  if (!blob) {
    std::fprintf(stderr, "lorvane-assetpack: %s\n", blob.error().text().c_str());
    return 1;
  }
  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(blob->data()), std::streamsize(blob->size()));
    if (!out) {
      std::fprintf(stderr, "lorvane-assetpack: can't write %s\n", tmp.c_str());
      return 1;
    }
  }
  // The stream's scope has ended, so the file is closed before it is renamed. Readers of the
  // output path don't see a half-written blob.
  if (std::rename(tmp.c_str(), argv[2]) != 0) {
    std::perror("lorvane-assetpack: rename");
    return 1;
  }
  return 0;
}
