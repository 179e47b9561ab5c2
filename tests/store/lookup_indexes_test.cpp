// The indexes behind the sources, recent and counts queries: the plans use them,
// and the answers are the ones the plain scans give.
#include <sqlite3.h>

#include <string>
#include <vector>

#include "store_fixture.h"

namespace zi {
namespace {

using testing::all_rows;
using testing::Extra;
using testing::Rows;

class LookupIndexesTest : public testing::StoreTest {
 protected:
  std::string plan(std::string_view sql) {
    std::string out;
    for (const auto& row : all_rows(store().handle(), "EXPLAIN QUERY PLAN " + std::string(sql)))
      out += row.back() + "\n";
    return out;
  }
};

TEST_F(LookupIndexesTest, RecentAndSourcesQueriesUseTheirIndexes) {
  std::string recent = plan(sql::recent);
  EXPECT_NE(recent.find("files_recent"), std::string::npos) << recent;
  EXPECT_EQ(recent.find("TEMP B-TREE"), std::string::npos) << recent;

  // Each source reads only its range of the index, never the table.
  std::string sources = plan(sql::sources);
  EXPECT_NE(sources.find("COVERING INDEX files_src_cover (event_code=? AND path>? AND path<?)"),
            std::string::npos)
      << sources;
}

// The sources query as it was before the range was added beside its prefix test.
constexpr const char* kPrefixOnlySources =
    "SELECT s.id, s.path, s.event_code, s.event_name, s.kind,\n"
    "COUNT(f.id),\n"
    "COALESCE(SUM(f.status IN ('uploaded', 'skipped')), 0),\n"
    "COALESCE(SUM(f.status IN ('queued', 'uploading')), 0),\n"
    "COALESCE(SUM(f.status IN ('failed', 'rejected')), 0)\n"
    "FROM sources s\n"
    "LEFT JOIN files f ON f.event_code = s.event_code AND substr(f.path, 1, length(s.path)) = s.path\n"
    "GROUP BY s.id ORDER BY s.id";

TEST_F(LookupIndexesTest, AnswersAreThoseOfThePlainScans) {
  const std::string e_acute = "\xC3\xA9", fffd = "\xEF\xBF\xBD", fffc = "\xEF\xBF\xBC",
                    u80 = "\xC2\x80", top = "\xF4\x8F\xBF\xBF";  // U+10FFFF
  struct SourceCase {
    std::string path, event;
  };
  // Nested and sibling prefixes, a trailing "/", non-ASCII names, U+FFFD, the
  // highest code point, a source without files and one whose event has none.
  const std::vector<SourceCase> sources = {
      {"/a/b", "E"},          {"/a/bc", "E"},          {"/a", "E"},      {"/a/b/", "F"},
      {"/", "F"},             {"/ph/" + e_acute, "E"}, {"/ph/" + fffd, "E"},
      {"/z" + top, "G"},      {"/empty", "G"},         {"/none", "H"}};
  const std::vector<std::string> paths = {
      "/a", "/a/b", "/a/b/1.jpg", "/a/b/sub/2.jpg", "/a/bc/3.jpg", "/a/bc", "/a/b0.jpg",
      "/a/b~", "/a/b\x7f", "/a/b" + u80 + ".jpg", "/a/b/" + fffd + ".jpg", "/a/c/4.jpg",
      "/A/b/5.jpg", "/ph/" + e_acute + "/6.jpg", "/ph/e/7.jpg", "/ph/" + e_acute + e_acute,
      "/ph/" + fffd + "/8.jpg", "/ph/" + fffd + fffd, "/ph/" + fffc + ".jpg",
      "/z" + top + "/9.jpg", "/z" + top + top, "/za.jpg", "/other/10.jpg"};
  const char* statuses[] = {"queued", "uploading", "uploaded", "failed", "skipped", "rejected"};
  const char* events[] = {"E", "F", "G"};

  for (const SourceCase& s : sources)
    ASSERT_TRUE(store().execute(sql::source_upsert, {s.path, s.event, "Event", "folder"}));
  ASSERT_TRUE(store().execute("BEGIN"));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    for (std::size_t e = 0; e < 3; ++e) {
      // Few distinct times, so that ties fall back to the id.
      put_file(paths[i], events[e], statuses[(i + e) % 6],
               Extra().updated_at(kStart + static_cast<std::int64_t>((i * 7 + e * 3) % 5)));
    }
  }
  ASSERT_TRUE(store().execute("COMMIT"));

  sqlite3* db = store().handle();
  const std::vector<std::int64_t> limits = {1, 5, 60, 1000};
  auto answers = [&](const std::string& sources_sql) {
    Rows out = all_rows(db, sources_sql);
    for (std::int64_t limit : limits) {
      Rows recent = all_rows(db, std::string(sql::recent), {limit});
      out.insert(out.end(), recent.begin(), recent.end());
    }
    Rows counts = all_rows(db, std::string(sql::counts));
    out.insert(out.end(), counts.begin(), counts.end());
    return out;
  };
  Rows now = answers(std::string(sql::sources));
  ASSERT_EQ(all_rows(db, std::string(sql::sources)).size(), sources.size());

  ASSERT_TRUE(store().execute("DROP INDEX files_src_cover"));
  ASSERT_TRUE(store().execute("DROP INDEX files_recent"));
  EXPECT_EQ(now, answers(kPrefixOnlySources));
}

}  // namespace
}  // namespace zi
