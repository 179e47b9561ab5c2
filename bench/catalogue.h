// Catalogues of the size a working photographer reaches, made fast for the
// benchmarks and for bench/idle-cpu: raw SQL in one transaction on a catalogue
// whose schema the program itself made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/expected.h"

struct sqlite3;

namespace zi::bench {

struct CatalogueRecipe {
  std::int64_t files = 0;  // rows in table files, spread evenly over the sources
  int sources = 1;         // watched folders
  int events = 1;          // connected events; source i belongs to event i % events
  // Nothing left to do: no queued or uploading file (what would be queued is
  // uploaded), so a program started on it has no upload to make.
  bool settled = false;
  // The folder under which the sources' folders lie.
  std::filesystem::path root = "/home/photographer/Pictures";
};

// The folder of source i (0-based) under root, e.g. "Shoot 03 - Café Müller".
std::filesystem::path source_folder(const std::filesystem::path& root, int index);
// A camera's layout below a source, one folder a memory card copied in:
// "Card 001/DCIM/100CANON/IMG_0001.JPG", 500 files a folder, 50,000 a card.
// Paths rise with the index, as a catalogue filled over time has them.
std::string photo_relative_path(std::int64_t index);

// Adds the recipe's connections, sources and files to a catalogue that has the
// program's schema, in one transaction. Statuses are mixed as in real use
// (mostly uploaded, some skipped, queued, failed and rejected); paths, sizes,
// times and fingerprints differ from row to row. The generated rows are the
// same for the same recipe.
Expected<void, std::string> fill(sqlite3* db, const CatalogueRecipe& recipe);

// A batch in flight: the three newest queued files become uploading. (Opening
// the catalogue puts uploading files back in the queue, so this comes after.)
Expected<void, std::string> mark_in_flight(sqlite3* db);

// The file of a catalogue made by fill() (by fill_on_disk() when on_disk, its
// photos under recipe.root) on the program's schema, followed by `extra_sql`
// when given, kept in `cache_dir` for the next run: a million rows take longer
// to write than to measure. The file's name holds what it was made from
// (recipe, schema, extra SQL), so a changed schema makes a new one. Copy it
// before opening it.
Expected<std::filesystem::path, std::string> cached_catalogue(const std::filesystem::path& cache_dir,
                                                              const CatalogueRecipe& recipe,
                                                              const std::string& extra_sql = {},
                                                              bool on_disk = false);

// The folder beside the running program where cached_catalogue keeps its files.
std::filesystem::path cache_folder();

// Writes recipe.files / recipe.sources small photo files below each of the recipe's
// source folders (the layout of photo_relative_path) with a modification time
// well in the past, leaving those already there as they are, then records
// every file that the program's photo walk finds there, as the scan pass would
// have, with the same status mix as fill(). Gives the number of files recorded.
Expected<std::int64_t, std::string> fill_on_disk(sqlite3* db, const CatalogueRecipe& recipe);

// Runs one statement without parameters; its error text otherwise.
Expected<void, std::string> exec(sqlite3* db, const std::string& sql);

}  // namespace zi::bench
