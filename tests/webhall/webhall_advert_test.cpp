// Adverts end to end: the advert request with its exact body, the records filled from a recorded
// answer, and the display and click reports.
#include <cstdlib>
#include <optional>

#include "DiskFixture.h"
#include "basewell/basewell.h"

namespace webhalltest {
namespace {

// What the callback saw of an advert answer, copied while the output lived.
struct AdvertSeen {
  int type = 0;
  int status = 0;
  long requestId = 0;
  bool hasResult = false;
  // The caller's 64-bit value is kept as two halves, so a swapped or truncated half shows up by
  // itself in a test.
  uint32_t userLow = 0, userHigh = 0;
  std::u16string id, dspName, adslot, adId, title, description, targetUrl, imageUrl, ext, fontcol, bgcol, bordercol;
  uint32_t expireTime = 0, displayTime = 0, creativeType = 0, metaCreativeType = 0, interactionType = 0, auth = 0,
           cacheable = 0;
  int32_t imageWidth = 0, imageHeight = 0;
  // -1 means the answer never filled the field, which keeps it apart from a real 0 or 1.
  int clientWatermark = -1, showflag = -1;
  bool hasSkip = false, hasStyle = false;
  std::vector<std::u16string> showUrls, clickUrls, winNoticeUrls, skipUrls;
};

// The callback and the tests share this one list. It lasts as long as the process, so SetUp must
// empty it or a test could find records of an earlier one.
std::vector<AdvertSeen>& Adverts() {
  static std::vector<AdvertSeen> seen;
  return seen;
}

// A string cannot be built from a null pointer, so null becomes empty text. A missing text and an
// empty one therefore look the same in AdvertSeen.
std::u16string Text(const WCHAR* text) { return text ? text : u""; }
// With a count of 0 the array is never touched, so it may then be null.
std::vector<std::u16string> Texts(WCHAR** texts, int32_t count) {
  std::vector<std::u16string> out;
  for (int32_t i = 0; i < count; ++i) out.push_back(Text(texts[i]));
  return out;
}

// Copies everything the tests look at into strings and vectors of its own, since no pointer into
// the output may be kept after the call. Other request types and a null output leave no record.
void CollectAdvert(HTTPE_REQUESTTYPE type, HTTPS_Output* output) {
  if ((type != HTTP_ADVERT_REQUEST && type != HTTP_ADVERT_DISPLAY_RPY && type != HTTP_ADVERT_CLICK_RPY) || !output)
    return;
  AdvertSeen seen;
  seen.type = type;
  seen.status = output->status;
  seen.requestId = output->requestId;
  // Noted for all three types, because the reports are expected to come back without a result.
  seen.hasResult = output->result != nullptr;
  if (auto* payload = reinterpret_cast<uint32_t*>(output->userData)) {
    // After the payload's head (count, hold, release): the two halves of the caller's value.
    const auto* halves = reinterpret_cast<const uint32_t*>(reinterpret_cast<char*>(payload) + 3 * sizeof(void*));
    // The low half comes first: for (7 << 32) | 9, halves[0] is 9 and halves[1] is 7. The offset
    // counts three pointer-sized fields, 24 bytes on a 64-bit build, and has to follow if that
    // head changes.
    seen.userLow = halves[0];
    seen.userHigh = halves[1];
  }
  // The type decides what the result points to, so the cast is made for the advert request alone.
  if (type == HTTP_ADVERT_REQUEST && output->result) {
    auto* response = reinterpret_cast<HTTPS_Advert_AdResponse*>(output->result);
    seen.id = Text(response->id);
    seen.dspName = Text(response->dspName);
    seen.adslot = Text(response->adslot);
    seen.expireTime = response->expireTime;
    seen.displayTime = response->displayTime;
    seen.creativeType = response->creativeType;
    seen.clientWatermark = response->clientWatermark;
    // Each nested record may be null. The fields below it then keep their defaults instead of
    // being read through a null pointer.
    if (const HTTPS_Advert_Ad* ad = response->ad) {
      seen.adId = Text(ad->id);
      if (const HTTPS_Advert_MaterialMeta* meta = ad->creative) {
        seen.metaCreativeType = meta->creativeType;
        seen.interactionType = meta->interactionType;
        seen.title = Text(meta->title);
        seen.description = Text(meta->description);
        seen.targetUrl = Text(meta->targetUrl);
        seen.ext = Text(meta->ext);
        seen.auth = meta->auth;
        seen.cacheable = meta->cacheable;
        seen.showUrls = Texts(meta->showUrls, meta->showUrlCount);
        seen.clickUrls = Texts(meta->clickUrls, meta->clickUrlCount);
        seen.winNoticeUrls = Texts(meta->winNoticeUrls, meta->winNoticeUrlCount);
        seen.skipUrls = Texts(meta->skipUrls, meta->skipUrlCount);
        if (meta->image) {
          seen.imageUrl = Text(meta->image->url);
          seen.imageWidth = meta->image->width;
          seen.imageHeight = meta->image->height;
        }
      }
    }
    // The skip button hangs on the response and not on the ad, so it is read even when there is no
    // ad.
    if (const HTTPS_Advert_SkipButton* skip = response->skip) {
      seen.hasSkip = true;
      seen.showflag = skip->showflag;
      if (skip->style) {
        seen.hasStyle = true;
        seen.fontcol = Text(skip->style->fontcol);
        seen.bgcol = Text(skip->style->bgcol);
        seen.bordercol = Text(skip->style->bordercol);
      }
    }
  }
  // Added last, so that a record found by its request id is already complete.
  Adverts().push_back(seen);
}

// Sets the locale the user runs under for one scope.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("LC_ALL")) old_ = old;
    setenv("LC_ALL", name, 1);
  }
  ~ScopedLocale() {
    if (old_) setenv("LC_ALL", old_->c_str(), 1);
    else unsetenv("LC_ALL");
  }

 private:
  // Empty optional means LC_ALL was not set at all. That differs from set to an empty text, and
  // the destructor restores each case as it was.
  std::optional<std::string> old_;
};

std::string Utf8Of(const WCHAR* text) { return qv::Utf16ToUtf8(qv::WideView(text)); }

class AdvertTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    // The service's address list is replaced by one entry on the test server, where RequestsTo can
    // find what was sent.
    urlatlas::SetServiceUrls(u"advert_url", {Wide(server_.BaseUrl() + "/advert")});
    Adverts().clear();
    HTTPA_SetRequestResultCallback_Mgt(CollectAdvert, 0, &advertHandle_);
    // ExpectedBody has this size written into its text, so the two must change together.
    winui::SetScreenSize(1366, 768);
  }
  void TearDown() override {
    // The handle from SetUp is given back before the base fixture is torn down, so no callback
    // stays registered past the test.
    HTTPA_UnsetRequestResultCallback_Mgt(advertHandle_);
    DiskTest::TearDown();
  }

  static AdvertSeen WaitForAdvert(long requestId) { return WaitForId(Adverts(), requestId); }

  // The body the advert request sends on this machine for these arguments.
  static std::string ExpectedBody(const std::string& language, const std::string& creativeTypes) {
    // Version, system and adapter differ between machines, so they are read at run time. The
    // buffers start zeroed and read as empty text if a call writes nothing.
    WCHAR version[512] = {};
    PALA_GetAppVersion(version, 512);
    WCHAR os[200] = {};
    PALA_GetOSVersionW(os, 200);
    WCHAR mac[64] = {};
    PALA_GetAdapterMac(mac, 64);
    std::string macText = Utf8Of(mac);
    // The body has the address with colons: 00-1A-2B becomes 00:1A:2B.
    for (char& c : macText)
      if (c == '-') c = ':';
    // The body is compared as one string, so key order counts: keys are alphabetical at each
    // level, and a line feed ends the text.
    std::string device = "{\"device_type_enum\":4,";
    // An empty language or adapter address drops its whole key. Each optional piece brings its own
    // trailing comma, as creativeTypes must too.
    if (!language.empty()) device += "\"language\":\"" + language + "\",";
    if (!macText.empty()) device += "\"mac\":\"" + macText + "\",";
    device += "\"ost\":3,\"osv\":\"" + Utf8Of(os) + "\",\"size\":{\"height\":768,\"width\":1366}}";
    // The ids, the 300 by 250 size and the slot are fixed here, so callers must pass U1, C1,
    // slot-1 and app-9 to HTTPS_GetAdvert.
    return "{\"app\":{\"id\":\"app-9\",\"name\":\"Quorvel\",\"version\":\"" + Utf8Of(version) +
           "\"},\"cid\":\"C1\",\"device\":" + device +
           ",\"dfmt\":\"json\",\"imp\":{\"adslot\":{" + creativeTypes +
           "\"accepted_interaction_types\":[1],\"accepted_sizes\":[{\"height\":250,\"width\":300}],\"adtype\":1,"
           "\"id\":\"slot-1\",\"pos\":2}},\"uid\":\"U1\"}\n";
  }

  void* advertHandle_ = nullptr;
};

TEST_F(AdvertTest, TheAdvertRequestDescribesAppDeviceAndSlotAndItsAnswerFillsTheRecords) {
  server_.Route("POST", "/advert", [](const testkit::HttpRequest&) {
    return testkit::HttpResponse{200, {}, R"({
      "id": "resp-1", "dsp_name": "dsp", "expire_time": 3600, "display_time": "5", "adslot": "slot-1",
      "creative_type": 2, "client_watermark": true, "unknown": {"x": 1},
      "ad": {"id": "ad-7", "creative": {
        "creative_type": 2, "interaction_type": 1, "title": "Spring", "description": "Tea \u8336",
        "target_url": "https://shop/tea", "ext": "e", "auth": 1, "cacheable": 0,
        "image": {"url": "https://img/1.png", "width": 300, "height": -250},
        "show_urls": ["https://s/1", "https://s/2", "https://s/3"], "click_urls": ["https://c/1"],
        "win_notice_urls": [], "skip_urls": ["https://k/1", 7]}},
      "skip": {"showflag": "yes", "style": {"fontcol": "#fff", "bgcol": "#000", "bordercol": "#888"}}})"};
  });
  ScopedLocale locale("en_US.UTF-8");
  const int64_t user = (int64_t{7} << 32) | 9;
  const LONG id = HTTPS_GetAdvert(u"U1", u"C1", u"slot-1", u"app-9", 5, 300, 250, &user);
  ASSERT_GT(id, 0);
  const AdvertSeen seen = WaitForAdvert(id);
  ASSERT_EQ(HTTP_ADVERT_REQUEST, seen.type);

  const auto sent = RequestsTo("/advert");
  // Stops the test here if nothing arrived, since sent[0] is read next.
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("POST", sent[0].method);
  // The service's address as it is, without query or token.
  EXPECT_EQ("", sent[0].query);
  EXPECT_FALSE(sent[0].HasHeader("x-sid"));
  // Creative type 5 goes out as 6, while the next test shows 1, 3 and 4 going out unchanged.
  EXPECT_EQ(ExpectedBody("en", "\"accepted_creative_types\":[6],"), sent[0].body);
  // No login may be triggered by an advert request.
  EXPECT_TRUE(RequestsTo("/common/Login.cjson").empty());

  EXPECT_EQ(0, seen.status);
  EXPECT_EQ(9u, seen.userLow);
  EXPECT_EQ(7u, seen.userHigh);
  EXPECT_EQ(u"resp-1", seen.id);
  EXPECT_EQ(u"dsp", seen.dspName);
  EXPECT_EQ(u"slot-1", seen.adslot);
  EXPECT_EQ(3600u, seen.expireTime);
  // Sent as the text "5" and read as a number.
  EXPECT_EQ(5u, seen.displayTime);
  EXPECT_EQ(2u, seen.creativeType);
  EXPECT_EQ(1, seen.clientWatermark);
  EXPECT_EQ(u"ad-7", seen.adId);
  EXPECT_EQ(2u, seen.metaCreativeType);
  EXPECT_EQ(1u, seen.interactionType);
  EXPECT_EQ(u"Spring", seen.title);
  EXPECT_EQ(u"Tea \u8336", seen.description);
  EXPECT_EQ(u"https://shop/tea", seen.targetUrl);
  EXPECT_EQ(u"e", seen.ext);
  EXPECT_EQ(1u, seen.auth);
  EXPECT_EQ(0u, seen.cacheable);
  EXPECT_EQ(u"https://img/1.png", seen.imageUrl);
  EXPECT_EQ(300, seen.imageWidth);
  // The height is signed and keeps its minus.
  EXPECT_EQ(-250, seen.imageHeight);
  EXPECT_EQ((std::vector<std::u16string>{u"https://s/1", u"https://s/2", u"https://s/3"}), seen.showUrls);
  EXPECT_EQ((std::vector<std::u16string>{u"https://c/1"}), seen.clickUrls);
  EXPECT_TRUE(seen.winNoticeUrls.empty());
  // The bare number 7 in the list is kept as text, not dropped.
  EXPECT_EQ((std::vector<std::u16string>{u"https://k/1", u"7"}), seen.skipUrls);
  EXPECT_TRUE(seen.hasSkip);
  // "yes" counts as 1, just as true does for the watermark above.
  EXPECT_EQ(1, seen.showflag);
  ASSERT_TRUE(seen.hasStyle);
  EXPECT_EQ(u"#fff", seen.fontcol);
  EXPECT_EQ(u"#000", seen.bgcol);
  EXPECT_EQ(u"#888", seen.bordercol);
}

TEST_F(AdvertTest, CreativeTypeAndInterfaceLanguageAreMappedForTheService) {
  server_.Route("POST", "/advert", [](const testkit::HttpRequest&) { return testkit::HttpResponse{200, {}, "{}"}; });
  const struct {
    const char* locale;
    int creativeType;
    std::string language;
    std::string creativeTypes;
  } cases[] = {
      {"zh_TW.UTF-8", 3, "cht", "\"accepted_creative_types\":[3],"},
      {"zh_CN.UTF-8", 1, "chs", "\"accepted_creative_types\":[1],"},
      // Another Chinese region has no language of the service's; a type outside 1 to 5 asks
      // for none in particular.
      {"zh_HK.UTF-8", 9, "", ""},
      {"de_DE.UTF-8", 4, "en", "\"accepted_creative_types\":[4],"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // Set anew in each round, so the language has to follow the environment at the time of the
    // request, not a value remembered from the first one.
    ScopedLocale locale(c.locale);
    // Requests pile up on the server over the rounds, so each round checks for exactly one more
    // and then looks at the newest.
    const size_t before = RequestsTo("/advert").size();
    const LONG id = HTTPS_GetAdvert(u"U1", u"C1", u"slot-1", u"app-9", c.creativeType, 300, 250, nullptr);
    ASSERT_GT(id, 0);
    const AdvertSeen seen = WaitForAdvert(id);
    ASSERT_EQ(HTTP_ADVERT_REQUEST, seen.type);
    // Without the caller's value the payload holds 0; an answer without "skip" leaves none.
    EXPECT_EQ(0u, seen.userLow);
    EXPECT_EQ(0u, seen.userHigh);
    // Even an empty object yields a result record, unlike the reports, which have none.
    EXPECT_TRUE(seen.hasResult);
    EXPECT_FALSE(seen.hasSkip);
    const auto sent = RequestsTo("/advert");
    ASSERT_EQ(before + 1, sent.size());
    EXPECT_EQ(ExpectedBody(c.language, c.creativeTypes), sent.back().body);
  }
}

TEST_F(AdvertTest, DisplayAndClickReportsCallTheirAddressWithTheIdsOnlyAndReadNoAnswer) {
  // The answer is deliberately not JSON: status 0 below shows that its text plays no part in the
  // outcome.
  server_.Route("GET", "/report/*", [](const testkit::HttpRequest&) {
    return testkit::HttpResponse{200, {}, "not json, not read"};
  });
  const struct {
    const char* name;
    // Both report functions share this signature, so one loop covers them.
    LONG (*call)(const WCHAR*, const WCHAR*, const WCHAR*);
    int type;
    std::string path;
  } cases[] = {
      {"display", HTTPS_DisplayTextAdvertRpy, HTTP_ADVERT_DISPLAY_RPY, "/report/show"},
      {"click", HTTPS_ClickTextAdvertRpy, HTTP_ADVERT_CLICK_RPY, "/report/click"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string url = Wide(server_.Url(c.path));
    const LONG id = c.call(u"U1", u"C1", url.c_str());
    ASSERT_GT(id, 0);
    const AdvertSeen seen = WaitForAdvert(id);
    ASSERT_EQ(c.type, seen.type);
    EXPECT_EQ(0, seen.status);
    EXPECT_FALSE(seen.hasResult);
    const auto sent = RequestsTo(c.path);
    // Each report has its own path, so one request is expected in either round.
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("GET", sent[0].method);
    EXPECT_EQ("cid=C1&uid=U1", sent[0].query);
    EXPECT_EQ("", sent[0].body);
    EXPECT_FALSE(sent[0].HasHeader("x-sid"));
  }
  // Without an address, or with one that does not fit the report's buffer, nothing is sent.
  EXPECT_EQ(-1, HTTPS_DisplayTextAdvertRpy(u"U1", u"C1", nullptr));
  // The 1100 letters alone make the address too long. It uses the display path although the click
  // function is called, so the count below covers both refused calls.
  const std::u16string longUrl = Wide(server_.Url("/report/show?" + std::string(1100, 'a')));
  EXPECT_EQ(-1, HTTPS_ClickTextAdvertRpy(u"U1", u"C1", longUrl.c_str()));
  // The one request is the display report from the loop; neither refused call added another.
  EXPECT_EQ(1u, RequestsTo("/report/show").size());
}

}  // namespace
}  // namespace webhalltest
