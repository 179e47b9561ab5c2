/*
 * Tests the scanner on real temporary folders. photos walks a root for regular JPEG or PNG files,
 * fingerprint hashes a file's length, head and, for large files, its tail, content_type maps a
 * path to a media type, and cards finds volumes holding a DCIM folder. Expected orders are built
 * from the system's own listing of each folder, since the filesystem decides that order. Names
 * that are not valid UTF-8 are compared after lossy conversion.
 */
#include "scan/scan.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/utf8.h"
#include "scan/fingerprint_fd.h"

namespace fs = std::filesystem;
using zi::testing::TempDir;
using zi::testing::write_file;

namespace {

// Expected texts are built by placing R next to literals wherever the scanner should put a
// replacement character.
#define R "\xEF\xBF\xBD"  // U+FFFD

// Sets both times without following a final symlink; an ASSERT inside a void helper ends only the
// helper, not the calling test.
void set_mtime(const fs::path& p, time_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::vector<std::string> paths_of(const std::vector<zi::scan::Found>& found) {
  std::vector<std::string> out;
  for (const auto& f : found) out.push_back(f.path);
  return out;
}

using Names = std::vector<std::string>;

// What a walk of `root` finds, as paths below the root, sorted: for tests where
// the order does not matter.
Names found_below(const fs::path& root) {
  Names out;
  // The prefix goes through path_text, so a root whose name is not valid UTF-8 still matches found
  // paths that were converted the same way.
  const std::string prefix = zi::path_text(root) + "/";
  for (const auto& f : zi::scan::photos(root)) {
    EXPECT_EQ(f.path.compare(0, prefix.size(), prefix), 0) << f.path;
    out.push_back(f.path.substr(prefix.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The names of a folder in the order the system lists them.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  // native keeps the raw bytes, so invalid names can be compared byte for byte with the ones the
  // test wrote.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
  return out;
}

bool running_as_root() { return ::geteuid() == 0; }

// --- photos -----------------------------------------------------------------

TEST(Photos, FindsJpegAndPngFilesInListingOrder) {
  TempDir dir;
  write_file(dir / "IMG_0001.JPG", 3);
  write_file(dir / "b.jpeg", 10);
  // A photo of size zero is still found.
  write_file(dir / "c.png", 0);
  write_file(dir / "d.txt", 5);
  // A hidden name directly inside the root is skipped, and so is one deeper down.
  write_file(dir / ".e.jpg", 5);
  // The nonzero fraction of a second lets the test show that mtime keeps only whole seconds.
  for (const char* name : {"IMG_0001.JPG", "b.jpeg", "c.png"}) set_mtime(dir / name, 1700000000, 250000000);

  const auto found = zi::scan::photos(dir.path());

  std::vector<std::string> expected;
  // Filtering the system listing gives the order photos must keep without fixing it in the test.
  for (const auto& name : listing(dir.path()))
    if (name == "IMG_0001.JPG" || name == "b.jpeg" || name == "c.png") expected.push_back((dir / name).string());
  EXPECT_EQ(paths_of(found), expected);
  for (const auto& f : found) {
    const auto name = fs::path(f.path).filename();
    EXPECT_EQ(f.size, name == "IMG_0001.JPG" ? 3u : name == "b.jpeg" ? 10u : 0u) << f.path;
    EXPECT_EQ(f.mtime, 1700000000u) << f.path;
  }
}

TEST(Photos, WalksEachSubfolderWholeBeforeTheRestOfItsFolder) {
  TempDir dir;
  for (const char* rel : {"a.jpg", "z.png", "m/1.jpg", "m/2.jpg", "m/deep/3.png", "m/deep/er/4.jpg", "q/5.jpg",
                          "q/6.png", "k/7.jpeg", "k/x.txt"})
    write_file(dir / rel, 1);
  // An empty folder adds nothing to the result.
  fs::create_directories(dir / "empty");

  // libstdc++'s recursive iterator walks the same way: pre-order, listing order, no links.
  std::vector<std::string> expected;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file() && zi::scan::content_type(e.path().native())) expected.push_back(e.path().string());
  // Guards against a trivially empty comparison: 9 of the 10 files have a photo extension, and
  // k/x.txt does not.
  ASSERT_EQ(expected.size(), 9u);
  EXPECT_EQ(paths_of(zi::scan::photos(dir.path())), expected);
}

TEST(Photos, SkipsHiddenNamesBelowTheRootOnly) {
  TempDir dir;
  // The root itself is hidden and is still walked, because only names below it are checked.
  const fs::path root = dir / ".shots";
  write_file(root / "a.jpg", 1);
  write_file(root / ".thumbs/b.jpg", 1);
  // A hidden folder at any depth cuts off its whole subtree, including deeper, unhidden folders.
  write_file(root / "sub/.cache/deeper/c.jpg", 1);
  write_file(root / "sub/d.png", 1);

  EXPECT_EQ(found_below(root), (Names{"a.jpg", "sub/d.png"}));
}

TEST(Photos, FollowsNoLinkExceptTheRoot) {
  TempDir dir;
  const fs::path real = dir / "real";
  write_file(real / "a.jpg", 1);
  write_file(real / "sub/b.png", 1);
  write_file(dir / "other/c.jpg", 1);
  // A link to a file and a link to a folder, both inside the walked tree, must each be left out.
  fs::create_symlink(dir / "other/c.jpg", real / "link.jpg");
  fs::create_symlink(dir / "other", real / "linkdir");
  fs::create_symlink(real, dir / "rootlink");

  EXPECT_EQ(found_below(real), (Names{"a.jpg", "sub/b.png"}));
  // A root reached through a symlink is followed, and found paths keep the link's path as their
  // prefix, as found_below checks.
  EXPECT_EQ(found_below(dir / "rootlink"), (Names{"a.jpg", "sub/b.png"}));
}

TEST(Photos, KeepsOnlyRegularFiles) {
  TempDir dir;
  write_file(dir / "a.jpg", 1);
  // A pipe and a folder with photo extensions show that the name alone is not enough.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.png");

  EXPECT_EQ(found_below(dir.path()), Names{"a.jpg"});
}

TEST(Photos, DropsTimesBeforeTheEpochAndTheFractionOfASecond) {
  struct Case {
    time_t sec;
    long nsec;
    std::optional<std::uint64_t> mtime;
  };
  // A negative second count leaves the file out entirely, even with a positive fraction (-1 s plus
  // 0.5 s). From zero upward the fraction is dropped, so 0.9 s gives 0.
  const Case cases[] = {
      {-1, 500000000, std::nullopt},  // 1969-12-31 23:59:59.5
      {-315532800, 0, std::nullopt},  // 1960-01-01
      {0, 0, 0},
      {0, 900000000, 0},  // 1970-01-01 00:00:00.9
      {1700000000, 999999999, 1700000000},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "p.jpg", 1);
    set_mtime(dir / "p.jpg", c.sec, c.nsec);
    const auto found = zi::scan::photos(dir.path());
    SCOPED_TRACE(::testing::Message() << c.sec << "s " << c.nsec << "ns");
    if (!c.mtime) {
      EXPECT_TRUE(found.empty());
    } else {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].mtime, *c.mtime);
    }
  }
}

TEST(Photos, TurnsInvalidUtf8NamesIntoReplacementCharacters) {
  TempDir dir;
  write_file(dir / "bad\xFF.jpg", 1);
  write_file(dir / "dir\xC0\xAF/x.png", 1);

  // The folder's two bad bytes become two replacement characters, and the converted folder name
  // carries into the path of the file inside it.
  EXPECT_EQ(found_below(dir.path()), (Names{"bad" R ".jpg", "dir" R R "/x.png"}));
}

TEST(Photos, MissingRootGivesNothingAndAFileRootIsItself) {
  TempDir dir;
  EXPECT_TRUE(zi::scan::photos(dir / "missing").empty());
  write_file(dir / "one.jpg", 4);
  // A root that is itself a photo gives a single result whose path is the root as given.
  const auto found = zi::scan::photos(dir / "one.jpg");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, (dir / "one.jpg").string());
  EXPECT_EQ(found[0].size, 4u);
}

TEST(Photos, LeavesOutAFolderThatCannotBeRead) {
  if (running_as_root()) GTEST_SKIP() << "root reads every folder";
  TempDir dir;
  write_file(dir / "a.jpg", 1);
  write_file(dir / "locked/b.jpg", 1);
  write_file(dir / "open/c.jpg", 1);
  // With no permissions the folder cannot be listed, so its photo is missing while the walk still
  // goes on into open.
  fs::permissions(dir / "locked", fs::perms::none);

  EXPECT_EQ(found_below(dir.path()), (Names{"a.jpg", "open/c.jpg"}));
}

// --- fingerprint --------------------------------------------------------------

std::string hex_sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr), 1);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // Each byte becomes two lowercase hex digits, high nibble first, the form fingerprint is
    // compared in.
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Bytes that differ from one offset to the next, so a misplaced range shows.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  // 7*i alone would repeat every 256 bytes; adding i/251 shifts that cycle. For example, offset 0
  // gives 0 and offset 256 gives 1, so ranges misplaced by whole cycles still differ.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}

fs::path write_bytes(const fs::path& p, const std::string& bytes) {
  // The stream truncates, so writing a shorter content under a reused name leaves no old bytes
  // behind.
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

std::string fingerprint_ok(const fs::path& p) {
  auto fp = zi::scan::fingerprint(p.string());
  EXPECT_TRUE(fp) << p << ": " << (fp ? "" : fp.error().message());
  return fp ? *fp : std::string();
}

TEST(Fingerprint, KnownAnswers) {
  TempDir dir;
  // SHA-256 of eight zero bytes: the size 0 and nothing else.
  EXPECT_EQ(fingerprint_ok(write_bytes(dir / "empty.jpg", "")),
            "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
  // SHA-256 of 03 00 00 00 00 00 00 00 'a' 'b' 'c'.
  EXPECT_EQ(fingerprint_ok(write_bytes(dir / "abc.jpg", "abc")),
            "ce91dc5eec0139adf091900d225971d6ad246a845bad791b5693a9d0d55dd391");
}

// The hash covers 8 little-endian size bytes and the first 262144 bytes. Only above 524288 bytes
// does it also cover the last 262144, so head and tail never overlap. For 600000 the tail starts
// at 337856.
TEST(Fingerprint, HashesTheSizeTheHeadAndOnlyAboveHalfAMebibyteTheTail) {
  TempDir dir;
  for (std::size_t size : {1, 262143, 262144, 262145, 524288, 524289, 600000}) {
    const std::string bytes = pattern(size);
    std::string hashed;
    // The length goes in low byte first, as 8 bytes whatever the value.
    for (int i = 0; i < 8; ++i) hashed += static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xFF);
    hashed += bytes.substr(0, 262144);
    if (size > 524288) hashed += bytes.substr(size - 262144);
    EXPECT_EQ(fingerprint_ok(write_bytes(dir / "p.jpg", bytes)), hex_sha256(hashed)) << size;
  }
}

TEST(Fingerprint, ChangesOnlyWithTheHashedBytes) {
  struct Case {
    std::size_t size;
    std::size_t offset;
    bool changes;
  };
  // For 524288 the second half is not hashed at all. For 524289 the tail starts at 262145, so only
  // byte 262144 is outside both ranges. For 600000, bytes 262144 through 337855 are outside them.
  const Case cases[] = {
      {262144, 262143, true},  {524288, 262143, true},  {524288, 262144, false}, {524288, 524287, false},
      {524289, 0, true},       {524289, 262143, true},  {524289, 262144, false}, {524289, 262145, true},
      {524289, 524288, true},  {600000, 262143, true},  {600000, 262144, false}, {600000, 300000, false},
      {600000, 337855, false}, {600000, 337856, true},  {600000, 599999, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string bytes = pattern(c.size);
    const std::string before = fingerprint_ok(write_bytes(dir / "p.jpg", bytes));
    // Inverting every bit ensures the byte really differs, whatever its value was.
    bytes[c.offset] = static_cast<char>(~bytes[c.offset]);
    const std::string after = fingerprint_ok(write_bytes(dir / "p.jpg", bytes));
    EXPECT_EQ(before != after, c.changes) << "size " << c.size << ", byte " << c.offset;
  }
}

TEST(Fingerprint, TheLengthAlwaysTakesPart) {
  TempDir dir;
  // Same hashed bytes (the first 256 KiB), different lengths.
  EXPECT_NE(fingerprint_ok(write_file(dir / "a.jpg", 300000)), fingerprint_ok(write_file(dir / "b.jpg", 400000)));
  // One byte longer: the tail moves too, but the length alone must already differ.
  EXPECT_NE(fingerprint_ok(write_file(dir / "c.jpg", 600000)), fingerprint_ok(write_file(dir / "d.jpg", 600001)));
}

TEST(Fingerprint, AFileThatShrinksAfterItsSizeWasReadIsAnError) {
  struct Case {
    std::size_t size;
    std::size_t shrunk_to;
  };
  // Short in the head read, and so short that the tail cannot be reached.
  for (const Case c : {Case{600000, 100000}, Case{200000, 199999}, Case{600000, 0}}) {
    TempDir dir;
    const fs::path p = write_file(dir / "p.jpg", c.size);
    // The descriptor is opened before the file shrinks, and fingerprint_fd is given the old size,
    // as if that size had been read just before the file shrank.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Losing a single byte (200000 to 199999) must fail just as losing everything does.
    fs::resize_file(p, c.shrunk_to);
    const auto fp = zi::scan::detail::fingerprint_fd(fd, c.size);
    ::close(fd);
    EXPECT_FALSE(fp) << c.size << " -> " << c.shrunk_to;
  }
}

TEST(Fingerprint, ReportsTheErrorThatStoppedIt) {
  TempDir dir;
  const auto missing = zi::scan::fingerprint((dir / "gone.jpg").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  // Opening a folder succeeds on Linux, so this error has to come from a check on what was opened.
  const auto folder = zi::scan::fingerprint(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);

  // A pipe where the photo was: refused at once instead of waiting for a writer.
  const fs::path pipe = dir / "pipe.jpg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const auto fifo = zi::scan::fingerprint(pipe.string());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), std::errc::invalid_argument);
}

TEST(Fingerprint, ReportsAFileThatCannotBeOpened) {
  if (running_as_root()) GTEST_SKIP() << "root opens every file";
  TempDir dir;
  const fs::path p = write_file(dir / "p.jpg", 10);
  // With no permissions a non-root user cannot open the file, and the open's own error is what
  // comes back.
  fs::permissions(p, fs::perms::none);
  const auto fp = zi::scan::fingerprint(p.string());
  ASSERT_FALSE(fp);
  EXPECT_EQ(fp.error(), std::errc::permission_denied);
}

// --- content type -------------------------------------------------------------

TEST(ContentType, ByTheExtensionOfTheLastComponent) {
  struct Case {
    std::string path;
    std::optional<std::string_view> type;
  };
  const Case cases[] = {
      {"/p/IMG_0001.JPG", "image/jpeg"},
      {"/p/a.Jpeg", "image/jpeg"},
      {"/p/a.jpeg", "image/jpeg"},
      {"a.jpg", "image/jpeg"},
      {"/p/a.PNG", "image/png"},
      {"/p/a.jpeg.png", "image/png"},
      {"/p/..png", "image/png"},
      {"/p/a.jpg/", "image/jpeg"},
      {"/p/name.", std::nullopt},
      {"/p/jpg", std::nullopt},
      {"/p/.png", std::nullopt},
      {"/p.jpg/readme", std::nullopt},
      {"/p/a.png.txt", std::nullopt},
      {"/p/a.jpe", std::nullopt},
      {"/p/a.JPG\xFF", std::nullopt},
      {"/p/a.\xFFjpg", std::nullopt},
      {"/p/a.\xC4\xB0PG", std::nullopt},  // only ASCII letters are lowercased
      {"", std::nullopt},
      {"/", std::nullopt},
      {"..", std::nullopt},
  };
  // Only the text after the last dot of the final component counts, matched case-insensitively for
  // ASCII letters, and a trailing slash is ignored. A name made of just a dot and an extension has
  // no extension, while one starting with two dots does.
  for (const Case& c : cases) EXPECT_EQ(zi::scan::content_type(c.path), c.type) << c.path;
}

// --- cards ----------------------------------------------------------------------

TEST(Cards, VolumesWithADcimFolderInListingOrder) {
  TempDir dir;
  const fs::path volumes = dir / "volumes";
  fs::create_directories(volumes / "CARD_A/DCIM");
  // A DCIM folder holding subfolders still marks a card.
  fs::create_directories(volumes / "CARD_B/DCIM/100CANON");
  fs::create_directories(volumes / "bad\xFF/DCIM");
  // A DCIM that is a file, a volume without DCIM and a stray file are each left out.
  write_file(volumes / "USB/DCIM", 10);  // a file, not a folder
  fs::create_directories(volumes / "EMPTY");
  write_file(volumes / "notes.txt", 1);
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(volumes / "LINKED");
  // A DCIM symlink to a real folder counts; the dangling one below does not.
  fs::create_symlink(dir / "elsewhere", volumes / "LINKED/DCIM");
  fs::create_directories(volumes / "DANGLING");
  fs::create_symlink(dir / "nowhere", volumes / "DANGLING/DCIM");

  std::vector<std::string> names;
  std::vector<fs::path> dcims;
  for (const auto& card : zi::scan::cards(volumes)) {
    names.push_back(card.volume_name);
    dcims.push_back(card.dcim);
  }

  std::vector<std::string> expected_names;
  std::vector<fs::path> expected_dcims;
  const std::set<std::string> cards = {"CARD_A", "CARD_B", "bad\xFF", "LINKED"};
  for (const auto& name : listing(volumes)) {
    if (!cards.count(name)) continue;
    // volume_name is the converted text, while dcim keeps the raw bytes, so a card with an invalid
    // name can still be opened by its path.
    expected_names.push_back(zi::lossy_utf8(name));
    expected_dcims.push_back(volumes / name / "DCIM");
  }
  EXPECT_EQ(names, expected_names);
  EXPECT_EQ(dcims, expected_dcims);
  // The converted name must really appear, not just match in an order that could both be empty.
  EXPECT_NE(std::find(names.begin(), names.end(), "bad" R), names.end());
}

TEST(Cards, NoVolumesFolderMeansNoCards) {
  TempDir dir;
  EXPECT_TRUE(zi::scan::cards(dir / "missing").empty());
  write_file(dir / "file", 1);
  // A volumes path that is a file gives no cards, just as a missing one does.
  EXPECT_TRUE(zi::scan::cards(dir / "file").empty());
}

}  // namespace
