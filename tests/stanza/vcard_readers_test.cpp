// The three readers of vCards (the user card, the external person card and the friend
// card) take a telephone number the same way: from <NUMBER> inside <TEL>, with the kind
// of number given by an empty element beside it, in any order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stanza/RequestClasses.h"
#include "records/NWOS.h"
#include "stanza/FriendResults.h"
#include "tests/stanza/AnswerReading.h"

namespace wirelane {
namespace {

// The three records name and nest their number members differently. Bringing them into one value
// lets a single expectation serve all three readers.
struct Phones {
  std::string cell;
  std::string voice;
  std::string ext;
  // EXPECT_EQ needs this; it compares the three strings member by member.
  bool operator==(const Phones&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Phones. Without it a failure would print raw bytes.
void PrintTo(const Phones& p, std::ostream* os) { *os << "{cell=" << p.cell << " voice=" << p.voice << " ext=" << p.ext << "}"; }

// Null and empty both become "", so a reader may leave an unset number either way.
std::string Text(const WCHAR* text) { return text && *text ? Utf8(text) : ""; }

// The texts are copied into Phones before request and owner go out of scope.
Phones ReadUserCard(const std::string& tels) {
  TestProc owner;
  CIqGetvCard request(&owner);
  const auto* card = Read<NWOS_vCard_Info>(
      request, "<iq type='result' id='1' from='ann@corp/pc'><vCard xmlns='vcard-temp'><FN>Ann</FN>" + tels + "</vCard></iq>");
  // This marker keeps an unread card apart from one that was read but has no numbers, which the
  // fax case expects.
  if (!card) return {"<no card>", "", ""};
  return {Text(card->szCell), Text(card->szVoice), Text(card->szExt)};
}

// Here the card's elements stand directly in the query, with no <vCard> around them.
Phones ReadPersonCard(const std::string& tels) {
  TestProc owner;
  CIqUNGetvCard request(&owner);
  const auto* card = Read<NWOS_un_UserCard>(
      request, "<iq type='result' id='1'><query xmlns='eicms:un:info:card'><id>u1</id><FN>Ann</FN>" + tels + "</query></iq>");
  if (!card) return {"<no card>", "", ""};
  return {Text(card->stVCard.szCell), Text(card->stVCard.szVoice), Text(card->stVCard.szExt)};
}

// In this form the <vCard> is wrapped in a query, and the numbers land in mobile, telephone and
// phone_ext.
Phones ReadFriendCard(const std::string& tels) {
  TestProc owner;
  CFriendVCardPollIQ request(&owner);
  const auto* card = Read<NWOS_FriendVCard>(
      request, "<iq type='result' id='1'><query xmlns='eicms:friend:vcard'><vCard><id>ann@corp</id><FN>Ann</FN>" + tels +
                   "</vCard></query></iq>");
  if (!card) return {"<no card>", "", ""};
  return {Text(card->mobile), Text(card->telephone), Text(card->phone_ext)};
}

TEST(VCardReaders, NumbersComeFromTheNumberBesideTheirKind) {
  struct Case {
    const char* name;
    std::string tels;
    Phones expected;
  };
  // WORK and HOME beside a kind change nothing, FAX alone selects no member, and the number's
  // spaces and signs are kept as written.
  const std::vector<Case> cases = {
      {"mobile", "<TEL><CELL/><NUMBER>13800000001</NUMBER></TEL>", {"13800000001", "", ""}},
      {"work voice", "<TEL><WORK/><VOICE/><NUMBER>+86 10 5555 0100</NUMBER></TEL>", {"", "+86 10 5555 0100", ""}},
      {"extension", "<TEL><EXT/><NUMBER>8021</NUMBER></TEL>", {"", "", "8021"}},
      {"number before its kind", "<TEL><NUMBER>555-0199</NUMBER><VOICE/></TEL>", {"", "555-0199", ""}},
      {"home mobile", "<TEL><HOME/><CELL/><NUMBER>13900000002</NUMBER></TEL>", {"13900000002", "", ""}},
      {"all three",
       "<TEL><CELL/><NUMBER>1</NUMBER></TEL><TEL><VOICE/><NUMBER>2</NUMBER></TEL><TEL><EXT/><NUMBER>3</NUMBER></TEL>",
       {"1", "2", "3"}},
      {"fax only", "<TEL><FAX/><NUMBER>555-0123</NUMBER></TEL>", {"", "", ""}},
      {"kind without number", "<TEL><VOICE/></TEL>", {"", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadUserCard(c.tels), c.expected);
    EXPECT_EQ(ReadPersonCard(c.tels), c.expected);
    EXPECT_EQ(ReadFriendCard(c.tels), c.expected);
  }
}

}  // namespace
}  // namespace wirelane
