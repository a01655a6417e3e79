/*
 * Checks the splitting of JIDs into bare address and resource, the reading of ISO time stamps as
 * Unix seconds, and the microsecond clock. The JID and stamp tables run through narrow and wide
 * functions, which must agree. The clock test changes the clock for the whole process and has to
 * switch back at its end, or later tests would read a time that stands still.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Owned.h"
#include "win32/clock.h"
#include "win32/textconv.h"

namespace {

struct JidCase {
  std::string jid;
  std::string bare;
  std::u16string resource;  // u"" with no resource
};

// The first slash divides the two parts, so later slashes belong to the resource.
const std::vector<JidCase> kJids = {
    {"alice@es/pc", "alice@es", u"pc"},
    {"alice@es", "alice@es", u""},
    {"room@conf.es/nick/with/slashes", "room@conf.es", u"nick/with/slashes"},
    {"bob@es/", "bob@es", u""},
    {"/onlyres", "", u"onlyres"},
    {"\xe7\x8e\x8b@es/\xe6\x89\x8b\xe6\x9c\xba", "\xe7\x8e\x8b@es", u"\u624b\u673a"},
    {"", "", u""},
};

TEST(BasewellJid, StripsTheResourceInEveryForm) {
  for (const auto& c : kJids) {
    char narrow[64];
    EXPECT_EQ(0, PALA_StripJid1(c.jid.c_str(), narrow, 64)) << c.jid;
    EXPECT_EQ(c.bare, std::string(narrow));
    WCHAR wide[64];
    EXPECT_EQ(0, PALA_StripJidW1(c.jid.c_str(), wide, 64));
    EXPECT_EQ(qv::Utf8ToUtf16(c.bare), std::u16string(wide));
    const std::u16string wideJid = qv::Utf8ToUtf16(c.jid);
    EXPECT_EQ(0, PALA_StripJidW2(wideJid.c_str(), wide, 64));
    EXPECT_EQ(qv::Utf8ToUtf16(c.bare), std::u16string(wide));
    // The slash counts, not the text after it: "bob@es/" gives 0 with an empty resource,
    // "alice@es" gives 1 with an empty one. Only the result tells them apart.
    const bool hasResource = c.jid.find('/') != std::string::npos;
    EXPECT_EQ(hasResource ? 0 : 1, PALA_StripLoginResourceW(c.jid.c_str(), wide, 64)) << c.jid;
    EXPECT_EQ(c.resource, std::u16string(wide));
  }
}

TEST(BasewellJid, CutsAtCapacityAndSaysSo) {
  char narrow[6];
  // The capacity includes the terminator, so 6 leaves room for the five letters of "alice". Result
  // 2 reports a cut text, 1 a missing argument.
  EXPECT_EQ(2, PALA_StripJid1("alice@es/pc", narrow, 6));
  EXPECT_EQ("alice", std::string(narrow));
  WCHAR wide[4];
  EXPECT_EQ(2, PALA_StripJidW1("alice@es/pc", wide, 4));
  EXPECT_EQ(u"ali", std::u16string(wide));
  EXPECT_EQ(1, PALA_StripJidW1(nullptr, wide, 4));
  EXPECT_EQ(u"", std::u16string(wide));
  EXPECT_EQ(1, PALA_StripJid1("a/b", nullptr, 4));
}

struct StampCase {
  std::string stamp;
  LONGLONG seconds;
};

TEST(BasewellIsoTime, ReadsStampsWithZonesFractionsAndBothForms) {
  // The zone offset is subtracted: 20:00 at +08:00 and 07:30 at -04:30 are both 12:00 UTC. A stamp
  // without a zone counts as UTC, and fractions are dropped, not rounded. 24:00:00 is the next
  // midnight, 1709251200 + 86400 = 1709337600.
  const std::vector<StampCase> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-03-01T12:00:00Z", 1709294400},
      {"2024-03-01T20:00:00+08:00", 1709294400},
      {"2024-03-01T20:00:00+0800", 1709294400},
      {"2024-03-01T20:00:00+08", 1709294400},
      {"2024-03-01T07:30:00-04:30", 1709294400},
      {"2024-03-01T12:00:00.999Z", 1709294400},
      {"2024-03-01T12:00:00,5Z", 1709294400},
      {"2024-03-01T12:00:00", 1709294400},
      {"2024-03-01T12:00Z", 1709294400},
      {"20240301T12:00:00", 1709294400},
      {"20240301T120000Z", 1709294400},
      {"2024-03-01", 1709251200},
      {"2024-02-29T23:59:59Z", 1709251199},
      {"2024-03-01 12:00:00Z", 1709294400},
      {"  2024-03-01T12:00:00Z\n", 1709294400},
      {"2024-03-01T24:00:00Z", 1709337600},
      {"1969-12-31T23:59:59Z", -1},
      {"2038-01-19T03:14:08Z", 2147483648LL},
  };
  for (const auto& c : cases) {
    LONGLONG value = 12345;
    EXPECT_EQ(0, PALA_IsoToUnixTime(c.stamp.c_str(), &value)) << c.stamp;
    EXPECT_EQ(c.seconds, value) << c.stamp;
    const std::u16string wide = qv::Utf8ToUtf16(c.stamp);
    // Without this reset the value from the narrow call would hide a wide call that stores
    // nothing.
    value = 12345;
    EXPECT_EQ(0, PALA_IsoToUnixTimeW(wide.c_str(), &value));
    EXPECT_EQ(c.seconds, value) << c.stamp;
  }
}

TEST(BasewellIsoTime, RefusesWhatIsNotAStampAndStoresZero) {
  // 2023 has no 29 February, hour 24 is allowed only as 24:00:00, an hour needs its minutes, and a
  // decimal point needs a digit.
  for (const std::string bad :
       {"", "yesterday", "2024-13-01T00:00:00Z", "2023-02-29", "2024-03-01T25:00:00Z", "2024-03-01T12:60:00Z",
        "2024-03-01T24:00:01Z", "2024-03-01T12:00:00+25:00", "2024-03-01T12:00:00Zjunk", "2024-3-1",
        "2024-03-01T12", "2024-03-01T12:00:00.Z", "2024-03-0112:00"}) {
    LONGLONG value = 12345;
    EXPECT_NE(0, PALA_IsoToUnixTime(bad.c_str(), &value)) << bad;
    EXPECT_EQ(0, value) << bad;
  }
  EXPECT_NE(0, PALA_IsoToUnixTime(nullptr, nullptr));
  EXPECT_NE(0, PALA_IsoToUnixTime("2024-03-01", nullptr));
}

}  // namespace

namespace {

TEST(BasewellClock, MicrosecondsFollowThePlatformClock) {
  const LONGLONG first = PALA_GetMicroSec();
  const LONGLONG second = PALA_GetMicroSec();
  EXPECT_LE(first, second);
  qv::clock::UseVirtual();
  const LONGLONG start = PALA_GetMicroSec();
  qv::clock::Advance(1500);
  // Advance counts in milliseconds, so 1500 is 1500000 microseconds.
  EXPECT_EQ(start + 1500000, PALA_GetMicroSec());
  EXPECT_EQ(start + 1500000, PALA_GetMicroSec());  // a virtual clock stands still
  qv::clock::UseReal();
}

}  // namespace
