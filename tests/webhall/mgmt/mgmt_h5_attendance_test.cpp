// End to end: the H5 cookie's two steps and the attendance requests against a scripted site.
#include "MgtFixture.h"

namespace mgmttest {
namespace {

// Runs one H5 cookie request through both of its steps. The body of the first answer is an
// address, the request fetches it, and the body of the second answer is delivered as the cookie
// text. The callback therefore runs once for two exchanges.
TEST_F(MgtTest, TheH5CookieFollowsTheFirstAnswersAddressWithoutTokenAndDeliversOnlyTheSecondAnswer) {
  const std::string second = server_.BaseUrl() + "/h5/cookie?a=1";
  server_.Route("GET", "/site/", [second](const testkit::HttpRequest&) {
    return testkit::HttpResponse{200, {{"Content-Type", "text/plain"}}, second};
  });
  server_.Route("GET", "/h5/cookie", [](const testkit::HttpRequest&) {
    return testkit::HttpResponse{200, {{"Content-Type", "text/plain"}}, "SID=42; path=/"};
  });
  std::u16string auth;
  int step = 0;
  inspect_ = [&](int type, void* record) {
    if (type != HTTP_GET_H5_COOKIE_AUTH_INFO || !record) return;
    auto* info = static_cast<WEBPS_GetH5CookieAuthInfo*>(record);
    // The text is copied while the callback runs, for the checks made after it.
    auth = info->authInfo ? info->authInfo : u"";
    step = info->step;
  };
  ASSERT_NE(0, WEBPA_GetH5WebCookieAuthInfo());
  const std::vector<Seen> seen = WaitResults(1);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(HTTP_GET_H5_COOKIE_AUTH_INFO, seen[0].type);
  EXPECT_EQ(0, seen[0].status);
  EXPECT_EQ(u"SID=42; path=/", auth);
  EXPECT_EQ(2, step);

  const auto first = RequestsTo("/site/");
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ("GET", first[0].method);
  EXPECT_NE(std::string::npos, first[0].query.find("&token=TK1"));
  const auto followed = RequestsTo("/h5/cookie");
  ASSERT_EQ(1u, followed.size());
  // The first request carried the token; the followed address keeps just its own query, so the
  // token does not travel on.
  EXPECT_EQ("a=1", followed[0].query);
  EXPECT_EQ(std::vector<int>{KT_NOTIFY_TOKEN}, codes_);
}

}  // namespace
}  // namespace mgmttest
