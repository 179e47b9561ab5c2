#include "engine/send.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/api_testing.h"
#include "common/temp_dir.h"
#include "engine/file_name.h"
#include "fake_service/fake_service.h"

namespace {

using nlohmann::json;
using zi::ApiError;
using zi::testing::FakeService;
using zi::testing::Received;
using zi::testing::Reply;
using zi::testing::Route;
using zi::testing::run_sync;

const std::string kGone = "This file is no longer there. Was the card or drive removed?";

class SendTest : public ::testing::Test {
 protected:
  zi::runtime::Runtime rt{2, 2};
  FakeService fake;
  zi::testing::TempDir dir;
  zi::http::Client client;

  // The catalogue row of `path` as the file is now (size and mtime 0 when there is none).
  static zi::FileRow recorded(const std::filesystem::path& path) {
    zi::FileRow row;
    row.id = 1;
    row.path = path.string();
    struct stat st {};
    if (::stat(row.path.c_str(), &st) == 0) {
      row.size = st.st_size;
      row.mtime = st.st_mtim.tv_sec;
    }
    return row;
  }
  // Uploads `path` to the fake storage with these slot fields.
  zi::Expected<void, zi::engine::SendError> send(const std::filesystem::path& path, json fields = json::object(),
                                    std::optional<std::string> url = std::nullopt) {
    return send(recorded(path), std::move(fields), std::move(url));
  }
  zi::Expected<void, zi::engine::SendError> send(zi::FileRow row, json fields = json::object(),
                                    std::optional<std::string> url = std::nullopt) {
    zi::Slot slot{"tv-9", url.value_or(fake.base_url() + "/storage/tv-9"), std::move(fields)};
    return run_sync(rt, zi::engine::send_to_storage(rt, client, row, slot,
                                                    zi::engine::file_name(row.path)));
  }
  std::filesystem::path photo(const std::string& name, const std::string& bytes) {
    const auto p = dir / name;
    zi::testing::write_file(p, 0);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  Received only_request() {
    auto got = fake.requests();
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? Received{} : got[0];
  }
};

std::vector<std::string> names(const Received& r) {
  std::vector<std::string> out;
  for (const auto& p : r.parts) out.push_back(p.name);
  return out;
}

TEST_F(SendTest, FilePartLastWithNameTypeAndBytes) {
  const std::string bytes("\xFF\xD8\x00\r\n--x\xFF\xD9", 10);
  ASSERT_TRUE(send(photo("Beach.jpg", bytes), {{"key", "k"}}));
  const Received r = only_request();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/storage/tv-9");
  EXPECT_FALSE(r.header("Authorization"));
  EXPECT_EQ(r.header("User-Agent"), "ZevizarIvovadid/0.1.0");
  EXPECT_TRUE(r.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
  EXPECT_TRUE(r.header("Content-Length"));
  EXPECT_FALSE(r.chunked);
  ASSERT_EQ(names(r), (std::vector<std::string>{"key", "file"}));
  const auto& file = r.parts[1];
  EXPECT_EQ(file.filename, "Beach.jpg");
  EXPECT_EQ(file.content_type, "image/jpeg");
  EXPECT_EQ(file.data, bytes);
  EXPECT_FALSE(r.parts[0].filename);
}

TEST_F(SendTest, NamesWithQuotesOrLineBreaksAreSentEscapedNotRefused) {
  // File names may hold them; refusing would look like a lost network for good.
  const auto p = photo("a\nb \"c\".jpg", "x");
  ASSERT_TRUE(send(p, {{"line\nkey", "v"}}));
  const Received r = only_request();
  ASSERT_EQ(r.parts.size(), 2u);
  ASSERT_TRUE(r.parts[1].filename);
  EXPECT_EQ(r.parts[1].filename->find('\n'), std::string::npos) << *r.parts[1].filename;
  EXPECT_EQ(r.parts[1].data, "x");
}

TEST_F(SendTest, FieldsGoInAscendingKeyOrderWithTheirValues) {
  const auto p = photo("a.jpg", "x");
  ASSERT_TRUE(send(p));
  EXPECT_EQ(names(fake.requests().back()), (std::vector<std::string>{"file"}));

  json fields = json::parse(
      R"({"s":"text","n":12,"t":true,"f":false,"z":null,"o":{"k":[1,"x"]},"a":[1, 2],"B":"up"})");
  ASSERT_TRUE(send(p, fields));
  const Received r = fake.requests().back();
  ASSERT_EQ(names(r), (std::vector<std::string>{"B", "a", "f", "n", "o", "s", "t", "z", "file"}));
  const std::vector<std::string> values = {"up", "[1,2]", "false", "12", R"({"k":[1,"x"]})", "text", "true", "null"};
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(r.parts[i].data, values[i]) << r.parts[i].name;
}

TEST_F(SendTest, ContentTypeByExtension) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {{"A.JPG", "image/jpeg"}, {"b.jpeg", "image/jpeg"}, {"c.png", "image/png"},
               {"d.PnG", "image/png"}, {"e.gif", "image/jpeg"}, {"noext", "image/jpeg"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(send(photo(c.name, "x")));
    const zi::testing::Part file = fake.requests().back().parts.back();
    EXPECT_EQ(file.content_type, c.type) << c.name;
    EXPECT_EQ(file.filename, c.name);
  }
}

TEST_F(SendTest, EmptyFileIsSentAsAnEmptyPart) {
  ASSERT_TRUE(send(photo("empty.jpg", "")));
  const Received r = only_request();
  ASSERT_EQ(names(r), (std::vector<std::string>{"file"}));
  EXPECT_EQ(r.parts[0].data, "");
}

// Only the file the catalogue recorded is sent: one that is gone or is not a
// regular file ends as gone, one that has another size or mtime now as
// changed, and neither sends anything.
TEST_F(SendTest, GoneOrChangedFileSendsNothing) {
  struct Case {
    const char* name;
    std::function<zi::FileRow()> make;  // the row, with the file as it then is
    bool changed = false;
  };
  const auto changed = [this](const char* name, auto change) {
    return [this, name, change] {
      const auto p = photo(name, std::string(1000, 'x'));
      zi::FileRow row = recorded(p);
      change(p, row);
      return row;
    };
  };
  const Case cases[] = {
      {"deleted", changed("gone.jpg", [](const auto& p, auto&) { std::filesystem::remove(p); })},
      {"a folder", [this] { return recorded(dir.path()); }},
      // A pipe put where the photo was must not hold the upload either.
      {"a pipe", [this] {
         const auto p = dir.path() / "pipe.jpg";
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return recorded(p);
       }},
      {"replaced by a bigger file", changed("bigger.jpg", [](const auto& p, auto&) {
         std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(5000, 'y');
       }), true},
      {"shrunk to nothing", changed("empty.jpg", [](const auto& p, auto&) { std::filesystem::resize_file(p, 0); }),
       true},
      {"same size, another mtime", changed("touched.jpg", [](const auto&, auto& row) { row.mtime -= 60; }), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(c.make());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().changed, c.changed);
    if (!c.changed) {
      EXPECT_EQ(r.error().api, ApiError::http(kGone, 0));
    }
  }
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(SendTest, StorageStatus) {
  const struct {
    int status;
    std::optional<ApiError> error;
  } cases[] = {
      {200, {}}, {201, {}}, {204, {}},
      {403, ApiError::http("Storage refused the photo.", 403)},
      {404, ApiError::http("Storage refused the photo.", 404)},
      {429, ApiError::http("Storage refused the photo.", 429)},
      {503, ApiError::http("Storage refused the photo.", 503)},
  };
  const auto p = photo("a.jpg", "x");
  for (const auto& c : cases) {
    fake.push(Route::Storage, Reply::message(c.status, "ignored"));
    auto r = send(p);
    if (!c.error) {
      EXPECT_TRUE(r) << c.status;
    } else {
      ASSERT_FALSE(r) << c.status;
      EXPECT_EQ(r.error().api, *c.error);
      EXPECT_EQ(r.error().api.passing(), c.status == 429 || c.status >= 500);
    }
  }
}

TEST_F(SendTest, NoAnswerIsNetwork) {
  const auto p = photo("a.jpg", "x");
  for (const std::string url : {"", "not a url", "storage/tv-9"}) {
    auto r = send(p, json::object(), url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().api.is_network()) << url;
  }
  fake.push(Route::Storage, Reply::drop());
  auto r = send(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().api.is_network());
}

TEST(FileNameTest, Table) {
  const struct {
    std::string path, name;
  } cases[] = {
      {"/Volumes/CARD/DCIM/100/IMG_0001.JPG", "IMG_0001.JPG"},
      {"photo.png", "photo.png"},
      {"/a/b//c.jpg", "c.jpg"},
      {"/a/b/", "b"},
      {"/a/b///", "b"},
      {"/a/b/.", "b"},
      {"/a/./b.jpg", "b.jpg"},
      {"./b.jpg", "b.jpg"},
      {"/a/b/..", "photo.jpg"},
      {"..", "photo.jpg"},
      {".", "photo.jpg"},
      {"./", "photo.jpg"},
      {"/", "photo.jpg"},
      {"//", "photo.jpg"},
      {"", "photo.jpg"},
      {"/a/.hidden", ".hidden"},
      {"/a/...", "..."},
      {"/a/caf\xC3\xA9.jpg", "caf\xC3\xA9.jpg"},
      {"/a/bad\xFF.jpg", "bad\xEF\xBF\xBD.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(zi::engine::file_name(c.path), c.name) << c.path;
}

}  // namespace
