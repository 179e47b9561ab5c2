// make-catalogue: writes a catalogue of a chosen size into a data folder, as
// the program would have built it over time; bench/idle-cpu starts the program
// on it.
//
//   make-catalogue DATA_DIR FILES [--sources N] [--events N] [--settled] [--on-disk ROOT]
//
// DATA_DIR gets uploader.db with the program's schema. Sources lie under ROOT
// (default /home/photographer/Pictures, which need not exist); with
// --on-disk the photo files are written there too and recorded as found.
// --settled leaves nothing to upload.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "catalogue.h"
#include "store/store.h"

int main(int argc, char** argv) {
  auto usage = [&] {
    std::fprintf(stderr,
                 "usage: %s DATA_DIR FILES [--sources N] [--events N] [--settled] [--on-disk ROOT]\n", argv[0]);
    return 2;
  };
  if (argc < 3) return usage();
  zi::bench::CatalogueRecipe recipe;
  recipe.files = std::atoll(argv[2]);
  bool on_disk = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--sources" && has_value) recipe.sources = std::atoi(argv[++i]);
    else if (arg == "--events" && has_value) recipe.events = std::atoi(argv[++i]);
    else if (arg == "--settled") recipe.settled = true;
    else if (arg == "--on-disk" && has_value) recipe.root = argv[++i], on_disk = true;
    else return usage();
  }
  if (recipe.files < 0 || recipe.sources < 1 || recipe.events < 1) return usage();

  // The program's own schema first; the rows then go in through a plain connection.
  if (auto store = zi::Store::open(argv[1]); !store) {
    std::fprintf(stderr, "%s: %s\n", argv[1], store.error().message.c_str());
    return 1;
  }
  sqlite3* db = nullptr;
  const std::string file = std::string(argv[1]) + "/uploader.db";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), sqlite3_errmsg(db));
    return 1;
  }
  std::string error;
  std::int64_t rows = recipe.files;
  if (on_disk) {
    auto done = zi::bench::fill_on_disk(db, recipe);
    if (done) rows = *done;
    else error = done.error();
  } else if (auto done = zi::bench::fill(db, recipe); !done) {
    error = done.error();
  }
  sqlite3_close(db);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("%s: %lld files in %d sources of %d events%s\n", file.c_str(), static_cast<long long>(rows),
              recipe.sources, recipe.events, on_disk ? (", on disk under " + recipe.root.string()).c_str() : "");
  return 0;
}
