/*
 * Tests the Api client against an in-process FakeService over a real runtime. Each fixture test
 * builds a client on the fake's base URL, drives a call to completion with run_sync, and checks
 * either the typed result or the raw requests the fake recorded. Replies are queued per route with
 * fake.push before the call that consumes them, so a push must come right before its call. The
 * cases cover the error messages and passing flags, base URL handling, network failures, request
 * shape, the reply envelope, slot parsing and the report lists.
 */
#include "api/api.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/api_testing.h"
#include "fake_service/fake_service.h"
#include "runtime/runtime.h"

namespace {

using nlohmann::json;
using zi::Api;
using zi::ApiError;
using zi::testing::FakeService;
using zi::testing::Received;
using zi::testing::Reply;
using zi::testing::Route;
using zi::testing::run_sync;
using zi::testing::SlotForm;

// Default token for connect() and the token for every slots() and done() call; each request must
// carry it as "Connector " plus this value.
constexpr const char* kToken = "zv_abcdefghijklmnopqrs";

class ApiTest : public ::testing::Test {
 protected:
  // Declared in this order so the client goes before the runtime it resumes on.
  zi::runtime::Runtime rt{2, 2};
  FakeService fake;
  // Optional so that make() can replace the client within one test; emplace destroys the previous
  // client before building the new one.
  std::optional<Api> api;

  Api& make(std::string base, zi::http::Options options = {}) {
    api.emplace(std::move(base), std::move(options));
    return *api;
  }
  // Builds a client with default options on first use only; afterwards it reuses whatever make()
  // left, so a test that calls make() with custom options keeps them for later calls.
  Api& service() { return api ? *api : make(fake.base_url()); }

  // "Could not connect." is the fallback message that ReplyEnvelope expects as fb whenever a
  // failing reply carries no usable message.
  zi::Expected<json, ApiError> connect(std::string token = kToken) {
    return run_sync(rt, service().call(Api::Method::Get, "/connect", std::move(token), std::nullopt,
                                       "Could not connect."));
  }
  zi::Expected<std::vector<zi::Slot>, ApiError> slots(std::vector<zi::NewFile> files) {
    return run_sync(rt, service().upload_slots(kToken, std::move(files)));
  }
  zi::Expected<zi::UploadsDone, ApiError> done(std::vector<std::string> ids) {
    return run_sync(rt, service().uploads_done(kToken, std::move(ids)));
  }
};

// The table shows that passing holds for network errors, 429 and the 5xx statuses only; link_off,
// status 0, 404, 428 and 499 are not passing, so 429 is the one 4xx status that passes.
TEST(ApiErrorTest, MessagesAndPassing) {
  struct Case {
    ApiError error;
    std::string message;
    bool passing;
  };
  const Case cases[] = {
      {ApiError::link_off(), "This event's link was turned off. Ask the host for a new link.", false},
      {ApiError::network(), "No connection to Zezevid. Uploads continue when you're back online.", true},
      {ApiError::http("Nope.", 0), "Nope.", false},
      {ApiError::http("Nope.", 404), "Nope.", false},
      {ApiError::http("Nope.", 428), "Nope.", false},
      {ApiError::http("Busy.", 429), "Busy.", true},
      {ApiError::http("Nope.", 499), "Nope.", false},
      {ApiError::http("Down.", 500), "Down.", true},
      {ApiError::http("Down.", 503), "Down.", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.passing(), c.passing) << c.message << " " << c.error.status();
  }
  // A transport failure from the http layer, wrapped by api::network, must come out as a network
  // error.
  EXPECT_TRUE(zi::api::network(zi::http::Failure{"refused"}).is_network());
}

TEST_F(ApiTest, BaseLosesTrailingSlashesAndKeepsItsPath) {
  const struct {
    std::string suffix;
    std::string path;
  } cases[] = {{"", "/connect"}, {"/", "/connect"}, {"///", "/connect"}, {"/api", "/api/connect"},
               {"/api//", "/api/connect"}};
  for (const auto& c : cases) {
    make(fake.base_url() + c.suffix);
    // Expected base with trailing slashes cut: for "/api//", find_last_not_of gives 3 and
    // substr(0, 4) is "/api"; for "///" it gives npos, and npos + 1 wraps to 0, so the base is the
    // fake's URL unchanged.
    EXPECT_EQ(api->base(), fake.base_url() + c.suffix.substr(0, c.suffix.find_last_not_of('/') + 1));
    (void)connect();
  }
  const auto got = fake.requests();
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].target, cases[i].path);
}

TEST_F(ApiTest, NoUsableUrlIsNetwork) {
  // Empty, slash-only, scheme-less and non-http bases must fail as network errors before anything
  // is sent, which the zero-request count afterwards confirms.
  for (const std::string base : {"", "/", "///", "zezevid", "ftp://127.0.0.1:1"}) {
    make(base);
    auto r = connect();
    ASSERT_FALSE(r) << base;
    EXPECT_TRUE(r.error().is_network()) << base;
  }
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST_F(ApiTest, NoReplyIsNetwork) {
  // The total timeout of 300 ms is shorter than the connect timeout, so a silent reply ends the
  // call quickly instead of hanging the test.
  zi::http::Options quick;
  quick.connect_timeout = std::chrono::milliseconds(2000);
  quick.total_timeout = std::chrono::milliseconds(300);
  make(fake.base_url(), quick);
  for (Reply reply : {Reply::silent(), Reply::drop()}) {
    fake.push(Route::Connect, reply);
    auto r = connect();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_network());
  }
  // A port nobody listens on: take the fake's and stop it.
  const std::string base = fake.base_url();
  fake.stop();
  make(base, quick);
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_network());
}

// The three calls run in order, so the requests are checked by index. The slots body has keys in
// ascending order whatever the NewFile field order, and the files and ids keep the order they were
// given in.
TEST_F(ApiTest, RequestForm) {
  (void)connect();
  zi::NewFile png{"b.png", "image/png", 7};
  zi::NewFile jpg{"a.jpg", "image/jpeg", 12};
  (void)slots({png, jpg});
  (void)done({"tv-2", "tv-1"});
  const auto got = fake.requests();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) {
    EXPECT_EQ(r.header("Authorization"), std::string("Connector ") + kToken);
    EXPECT_EQ(r.header("User-Agent"), "ZevizarIvovadid/0.1.0");
  }
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/connect");
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].target, "/connect/upload-urls");
  EXPECT_EQ(got[1].header("Content-Type"), "application/json");
  EXPECT_EQ(got[1].body,
            R"({"files":[{"content_type":"image/png","filename":"b.png","size":7},)"
            R"({"content_type":"image/jpeg","filename":"a.jpg","size":12}]})");
  EXPECT_EQ(got[2].method, "POST");
  EXPECT_EQ(got[2].target, "/connect/upload-complete");
  EXPECT_EQ(got[2].header("Content-Type"), "application/json");
  EXPECT_EQ(got[2].body, R"({"tovran_uuids":["tv-2","tv-1"]})");
}

TEST_F(ApiTest, EmptyTokenIsSentAsIsAndTheServiceDecides) {
  // The empty token is not refused locally; the fake answers it as link-off, and the raw head must
  // hold the header with an empty value directly followed by CRLF.
  auto r = connect("");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_link_off());
  const auto got = fake.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].head.find("\r\nAuthorization: Connector \r\n"), std::string::npos) << got[0].head;
}

TEST_F(ApiTest, TokenWithLineBreakIsRefusedBeforeSending) {
  // A token containing CR LF could add a header line, so the client refuses it as a network error
  // and sends nothing.
  auto r = connect(std::string(kToken) + "\r\nX-Injected: 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_network());
  EXPECT_EQ(fake.requests().size(), 0u);
}

// The reply envelope, whatever the request.
TEST_F(ApiTest, ReplyEnvelope) {
  struct Case {
    const char* what;
    Reply reply;
    // A set data means the call must succeed with that value; otherwise it must fail with error.
    std::optional<json> data;    // success with this value
    std::optional<ApiError> error;
  };
  // Builds a reply whose body the fake cuts short, so the client reads incomplete JSON.
  auto truncated = [](int status, json body) {
    Reply r = Reply::json(status, body);
    r.mode = Reply::Mode::Truncate;
    return r;
  };
  const std::string fb = "Could not connect.";
  // Nested far past any real reply: counts as not JSON, and must not take the stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Rules traced by the cases: every status from 200 to 299 succeeds, with the data member, or
  // null when the body is empty, not JSON, cut short, too deep, not an object or has no data. 401
  // is always link-off. Any other status fails with the reply's message when it is a non-empty
  // string, else with the fallback and the status.
  const Case cases[] = {
      {"200 data", Reply::data({{"x", 1}}), json{{"x", 1}}, {}},
      {"200 empty", Reply::raw(200, ""), json(), {}},
      {"200 not JSON", Reply::raw(200, "<html>"), json(), {}},
      {"200 no data", Reply::json(200, {{"message", "hi"}}), json(), {}},
      {"200 not an object", Reply::json(200, json::array({1, 2})), json(), {}},
      {"200 data null", Reply::json(200, {{"data", nullptr}}), json(), {}},
      {"200 cut short", truncated(200, {{"data", "abcdefghijklmnopqrstuvwxyz"}}), json(), {}},
      {"200 nested 100,000 deep", Reply::raw(200, "{\"data\":" + deep + "}"), json(), {}},
      {"201", Reply::json(201, {{"data", 1}}), json(1), {}},
      {"204", Reply::raw(204, ""), json(), {}},
      {"299", Reply::json(299, {{"data", "y"}}), json("y"), {}},
      {"300", Reply::json(300, {{"data", 1}}), {}, ApiError::http(fb, 300)},
      {"401 message", Reply::message(401, "Gone."), {}, ApiError::link_off()},
      {"401 no body", Reply::raw(401, ""), {}, ApiError::link_off()},
      {"403 message", Reply::message(403, "Not for you."), {}, ApiError::http("Not for you.", 403)},
      {"403 empty message", Reply::message(403, ""), {}, ApiError::http(fb, 403)},
      {"403 number message", Reply::json(403, {{"message", 5}}), {}, ApiError::http(fb, 403)},
      {"403 no body", Reply::raw(403, ""), {}, ApiError::http(fb, 403)},
      {"403 cut short", truncated(403, {{"message", "abcdefghijklmnopqrstuvwxyz"}}), {}, ApiError::http(fb, 403)},
      {"403 nested 100,000 deep", Reply::raw(403, "{\"message\":\"Deep.\",\"x\":" + deep + "}"), {},
       ApiError::http(fb, 403)},
      {"404", Reply::raw(404, "Not here"), {}, ApiError::http(fb, 404)},
      {"429", Reply::message(429, "Slow down."), {}, ApiError::http("Slow down.", 429)},
      {"500", Reply::raw(500, ""), {}, ApiError::http(fb, 500)},
      {"503", Reply::message(503, "Later."), {}, ApiError::http("Later.", 503)},
  };
  for (const auto& c : cases) {
    // One reply is pushed per case and one connect() consumes it, so no reply is left over for the
    // next case.
    fake.push(Route::Connect, c.reply);
    auto r = connect();
    if (c.data) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(*r, *c.data) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    }
  }
}

// A final reply below 200 cannot travel over HTTP/1.1 (1xx heads are interim), so the
// rule is checked on the reply as the client hands it over.
TEST(ReadReplyTest, StatusBelow200IsAnError) {
  zi::http::Response reply;
  reply.status = 199;
  reply.body = R"({"data":1,"message":"Early."})";
  // Calls read_reply directly; a status of 199 fails with the body's message even though data is
  // present, and the error is not passing.
  auto r = zi::api::read_reply(reply, "Could not connect.");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError::http("Early.", 199));
  EXPECT_FALSE(r.error().passing());
}

// The object and array slot forms must parse to the same slots; the URL and key fields are derived
// from each slot's tovran_uuid by the fake.
TEST_F(ApiTest, SlotsInBothForms) {
  for (SlotForm form : {SlotForm::Object, SlotForm::Array}) {
    fake.set_slot_form(form);
    auto r = slots({{"a.jpg", "image/jpeg", 1}, {"b.png", "image/png", 2}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_NE((*r)[0].tovran_uuid, (*r)[1].tovran_uuid);
    EXPECT_EQ((*r)[1].url, fake.base_url() + "/storage/" + (*r)[1].tovran_uuid);
    EXPECT_EQ((*r)[0].fields, json({{"key", "demo/" + (*r)[0].tovran_uuid}, {"policy", "fake"}}));
  }
}

TEST_F(ApiTest, SlotListIsTakenWholeOrNotAtAll) {
  const json fields = {{"b", 2}, {"a", "1"}};
  const json good = {{"tovran_uuid", "u1"}, {"url", "http://s/1"}, {"fields", fields}, {"extra", true}};
  struct Case {
    const char* what;
    json data;
    std::optional<std::size_t> slots;  // nothing: the request fails
  };
  // Extra members in an object slot are ignored, while an array slot needs exactly three elements
  // with object fields. One malformed slot fails the whole list, with a passing 500 error.
  const Case cases[] = {
      {"object with further members", {{"uploads", {good}}}, 1},
      {"array form", {{"uploads", {json::array({"u2", "http://s/2", fields})}}}, 1},
      {"empty list", {{"uploads", json::array()}}, 0},
      {"four-element array", {{"uploads", {good, json::array({"u2", "http://s/2", fields, 1})}}}, {}},
      {"two-element array", {{"uploads", {json::array({"u2", "http://s/2"})}}}, {}},
      {"array, fields not an object", {{"uploads", {json::array({"u2", "http://s/2", "x"})}}}, {}},
      {"one slot without fields", {{"uploads", {good, {{"tovran_uuid", "u2"}, {"url", "http://s/2"}}}}}, {}},
      {"url a number", {{"uploads", {{{"tovran_uuid", "u2"}, {"url", 2}, {"fields", fields}}}}}, {}},
      {"id missing", {{"uploads", {{{"url", "http://s/2"}, {"fields", fields}}}}}, {}},
      {"slot a string", {{"uploads", {good, "u3"}}}, {}},
      {"uploads an object", {{"uploads", good}}, {}},
      {"no uploads", json::object(), {}},
      {"data null", json(), {}},
  };
  for (const auto& c : cases) {
    fake.push(Route::UploadUrls, Reply::data(c.data));
    auto r = slots({{"a.jpg", "image/jpeg", 1}});
    if (c.slots) {
      ASSERT_TRUE(r) << c.what;
      ASSERT_EQ(r->size(), *c.slots) << c.what;
      if (r->empty()) continue;
      EXPECT_EQ((*r)[0].fields, fields) << c.what;
      // nlohmann::json keeps object keys in a sorted map, so "a" comes first although "b" was
      // written first.
      EXPECT_EQ((*r)[0].fields.begin().key(), "a") << c.what;  // ascending keys
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), ApiError::http("Could not start the upload.", 500)) << c.what;
      EXPECT_TRUE(r.error().passing());
    }
  }
}

TEST_F(ApiTest, SlotRequestErrors) {
  // A fake reply form without fields fails like any malformed list. A 403 with an empty body takes
  // the upload fallback message with its own status, and 401 stays link-off.
  fake.set_slot_form(SlotForm::WithoutFields);
  auto r = slots({{"a.jpg", "image/jpeg", 1}, {"b.jpg", "image/jpeg", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError::http("Could not start the upload.", 500));

  fake.push(Route::UploadUrls, Reply::raw(403, ""));
  r = slots({{"a.jpg", "image/jpeg", 1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError::http("Could not start the upload.", 403));

  fake.push(Route::UploadUrls, Reply::message(401, "Off."));
  r = slots({{"a.jpg", "image/jpeg", 1}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_link_off());
}

TEST_F(ApiTest, ReportLists) {
  struct Case {
    const char* what;
    json data;
    std::vector<std::string> queued, missing;
  };
  // A list is kept only when it is an array made entirely of strings, otherwise it comes back
  // empty, and the other list is unaffected; null data still succeeds, with both lists empty.
  const Case cases[] = {
      {"both", {{"queued", {"a", "b"}}, {"missing", {"c"}}}, {"a", "b"}, {"c"}},
      {"missing holds a number", {{"queued", {"a"}}, {"missing", {"c", 5}}}, {"a"}, {}},
      {"queued not an array", {{"queued", "a"}, {"missing", {"c"}}}, {}, {"c"}},
      {"neither", json::object(), {}, {}},
      {"data null", json(), {}, {}},
  };
  for (const auto& c : cases) {
    fake.push(Route::UploadComplete, Reply::data(c.data));
    auto r = done({"a", "b", "c"});
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->queued, c.queued) << c.what;
    EXPECT_EQ(r->missing, c.missing) << c.what;
  }
  // A failing status on this route uses its own fallback, "Could not finish the upload.".
  fake.push(Route::UploadComplete, Reply::raw(500, ""));
  auto r = done({"a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError::http("Could not finish the upload.", 500));
}

}  // namespace
