// The JSON forms of the row types, as they reach the web page.
#include <gtest/gtest.h>

#include "store/rows.h"

namespace zi {
namespace {

TEST(RowJson, CompactWithMembersInDeclarationOrder) {
  using J = nlohmann::ordered_json;
  // Each case pairs a row converted to ordered JSON with the exact compact text expected, and what
  // names the case in failure output.
  struct Case {
    const char* what;
    J json;
    const char* text;
  };
  // ordered_json keeps members in insertion order, so these strings fix each row type's member
  // order as well as its names; the quotes inside the first path must come out escaped, and the
  // inactive connection shows that empty strings and false are still written.
  const Case cases[] = {
      {"file", J(FileRow{7, "/p/\"a\".jpg", 1024, "EV1", "failed", "No network"}),
       R"({"id":7,"path":"/p/\"a\".jpg","size":1024,"event_code":"EV1","status":"failed","error":"No network"})"},
      {"source", J(Source{3, "/Volumes/X/DCIM", "EV1", "Wedding", "card", 10, 4, 5, 1}),
       R"({"id":3,"path":"/Volumes/X/DCIM","event_code":"EV1","event_name":"Wedding","kind":"card","found":10,"uploaded":4,"waiting":5,"failed":1})"},
      {"active connection", J(ConnectionRow{"EV1", "Wedding", "Studio", "Link", true}),
       R"({"event_code":"EV1","event_name":"Wedding","studio":"Studio","link_name":"Link","active":true})"},
      {"inactive connection", J(ConnectionRow{"EV2", "", "", "", false}),
       R"({"event_code":"EV2","event_name":"","studio":"","link_name":"","active":false})"},
      {"counts", J(Counts{1, 2, 3, 4, 5, 6}),
       R"({"queued":1,"uploading":2,"uploaded":3,"failed":4,"skipped":5,"rejected":6})"},
      {"connection", J(Connection{"EV1", "Wedding", "Studio", "Link"}),
       R"({"event_code":"EV1","event_name":"Wedding","studio":"Studio","link_name":"Link"})"},
  };
  // dump() with no indent gives the compact form, with no spaces after colons or commas.
  for (const Case& c : cases) EXPECT_EQ(c.json.dump(), c.text) << c.what;
}

}  // namespace
}  // namespace zi
