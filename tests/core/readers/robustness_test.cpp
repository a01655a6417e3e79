// Every reader meets stanzas that lack any one attribute, have any one text emptied or
// carry an over-long text with characters outside the basic plane: the sanitizer build
// checks that none of them reads out of bounds, leaks or crashes, and each still gives at
// most its usual callbacks.
#include <regex>
#include <string>
#include <vector>

#include "ReaderFixture.h"

namespace wirelane {
namespace {

using Robustness = ReaderTest;

// Supplies the undamaged stanzas, covering chat, room and group messages, presences and the iq
// notices. The damage is found by pattern and not by parsing, so a new stanza has to suit the
// patterns in the test below. Attributes need a leading space, single quotes and names made of
// lowercase letters, underscores or colons. Anything written differently stays undamaged without
// any warning.
const std::vector<std::string>& Stanzas() {
  // Built once, on the first call. The pieces of a stanza are joined because adjacent literals
  // merge, so the commas alone separate the stanzas. A forgotten comma would fuse two stanzas into
  // one, and a missing space at the end of a piece would glue two attributes together.
  static const std::vector<std::string> stanzas = {
      "<message type='chat' from='b@c/p' to='a@c/q' id='s1' client_id='c' last_id='l'><subject>s</subject>"
      "<body face='1' font='FN=A;SZ=9'>b</body><x xmlns='jabber:x:delay' stamp='2024-03-01T12:00:00Z'/>"
      "<x xmlns='eicms:location'><location><type>1</type><info><city>x</city><pic>aGk=</pic></info></location></x>"
      "<x xmlns='eicms:thumb_msg'><imgid>i</imgid><include_photo>1</include_photo><binval>aGk=</binval></x>"
      "<x xmlns='eicms:img_format'><imgids format='orig'>i</imgids></x>"
      "<x xmlns='eicms:friend_card'><friend_card><jid>j</jid><name>n</name><corp name='c' cid='1'/>"
      "<photo><type>png</type><binval>aGk=</binval></photo></friend_card></x>"
      "<x xmlns='eicms:app_summary'><module id='3'>m</module><url_query_parameter><relative_url>u</relative_url>"
      "<local_config><relative_url_key>k</relative_url_key></local_config></url_query_parameter></x>"
      "<x xmlns='eicms:upload_file'><file sid='s' name='n' hash='h' size='9'/></x></message>",
      "<message from='r@c/p' to='a@c/q'><body>b</body><x xmlns='http://jabber.org/protocol/muc#user'>"
      "<invite from='d@c'><reason>r</reason><continue/></invite><room id='R'/><password>p</password>"
      "<member><item name='n' status='1'>e@c</item></member></x><x xmlns='jabber:x:conference' jid='r@c'/>"
      "<offline xmlns='http://jabber.org/protocol/offline'><item node='2024-03-01T12:00:00Z' id='o'/></offline>"
      "</message>",
      "<message from='b@c/p' to='a@c/q' client_id='c'><x xmlns='eicms:chat_notify'><ft action='query'>"
      "<image id='i' status='failed'/></ft></x></message>",
      "<message type='groupchat' from='r@conf.c/n' id='1700000000' client_id='c'><body resp='r' face='2'>x</body>"
      "<x xmlns='eicms:at_to'><to pos='0' length='1'>a@c</to><bad/></x><x xmlns='eicms:at_all'>"
      "<position pos='1' length='2'/></x><x xmlns='eicms:muc_history' all='n' stamp='2024-03-01T12:00:00Z'/></message>",
      "<message type='groupchat' from='r@conf.c/n' id='7'><subject action='edit'>s</subject></message>",
      "<message type='group' from='a@c/p' gid='g' id='i' t='5' client_id='c'><from name='N'/><body resp='r'>g</body>"
      "<x xmlns='eicms:at_to'><to>b@c</to></x><x xmlns='eicms:location'><location><type>1</type></location></x>"
      "</message>",
      "<presence from='b@c/p' type='available'><show>away</show><status id='7'>s</status><model>m</model>"
      "<stamp>2024-03-01T12:00:00Z</stamp></presence>",
      "<presence from='r@conf.c/n' type='unavailable'><x xmlns='http://jabber.org/protocol/muc#user'>"
      "<item affiliation='owner' role='moderator' cid='c' name='n'/><destroy><reason>r</reason></destroy>"
      "<kickout/></x></presence>",
      "<presence from='r@conf.c/n'><x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='owner' "
      "role='moderator' cid='c' name='n'/><status code='201'/><room id='R'/></x></presence>",
      "<presence from='b@c/p'><x xmlns='eicms:u_sign'><sign>s</sign></x></presence>",
      "<iq type='set' from='es' to='a@c/p' id='u'><query xmlns='eicms:chat:history'><action type='chat_check_unread'/>"
      "<list last='1'><item jid='j' name='n' num='2' stamp='5' last_id='l' last_unread_id='u'><message from='f' "
      "name='n' client_id='c'><body face='1'>b</body><x xmlns='eicms:location'><location><type>1</type></location>"
      "</x></message></item></list></query></iq>",
      "<iq type='set' from='es' to='a@c/p' id='c'><query xmlns='eicms:uconf'><action type='x'/><uconf><item>"
      "<key>k</key><value>v</value></item></uconf></query></iq>",
      "<iq type='set' from='es' to='a@c/p' id='s'><query xmlns='eicms:msg'><category>sms</category>"
      "<action type='deliver'/><delivery reliable='1'/><mid>m</mid><payload type='sms-res'><res-num>1</res-num>"
      "<request-time>2024-03-01T12:00:00Z</request-time><segments><segment><fail><item no='1' code='e'/></fail>"
      "<success><no>2</no></success><msg>m</msg></segment></segments></payload></query></iq>",
      "<iq type='set' from='es' to='a@c/p' id='g'><query xmlns='eicms:msg'><category>general</category>"
      "<action type='deliver'/><source>client</source><delivery reliable='1' nc='0'/><nc-type>revert</nc-type>"
      "<mid>m</mid><from name='n'>f@c</from><to><depts>d</depts><buddy id='b'><users>u</users></buddy></to>"
      "<require-payload><form roomid='r'>muc</form><body font='FN=A' face='1'>o</body></require-payload>"
      "<payload type='forward'><body face='2'>b</body><form roomid='q'>muc</form><author name='a'>u</author>"
      "</payload></query></iq>",
      "<iq type='set' from='es' to='a@c/p' id='e'><query xmlns='eicms:msg'><category>event</category>"
      "<action type='deliver'/><source>external</source><delivery reliable='1'/><mid>m</mid><from name='n'>f</from>"
      "<to><buddy id='b'/></to><payload type='union'><group><type>t</type><id>i</id></group><source cid='c'>s"
      "</source><source_info><operator dept='d'/></source_info><target_info><target_user id='i'/></target_info>"
      "</payload></query></iq>",
      "<iq type='set' from='es' to='a@c/p' id='v'><query xmlns='eicms:event'><action type='gs_user_invite_request' "
      "ack='1' mid='m'/><stamp>2024-03-01T12:00:00Z</stamp><payload><group id='g' name='n' code='c'><owner "
      "name='o'>o@c</owner><member count='1' limit='2'/></group><from name='f'>f@c</from></payload></query></iq>",
      "<iq type='set' from='es' to='a@c/p' id='z'><query xmlns='eicms:stop_service'><action>user-conflict</action>"
      "<device_id>d</device_id><ip>i</ip><new_login>a@c/r</new_login></query></iq>",
      "<iq type='set' from='es' to='a@c/p' id='y'><query xmlns='eicms:sys_msg'><category>general</category>"
      "<mid>m</mid><payload><i18n lang='en'><title>t</title></i18n></payload></query></iq>",
  };
  // The reference stays valid after the call because the list is static. The test's iterators and
  // loop rely on that.
  return stanzas;
}

// Damages one place at a time, so a failure points to a single attribute or text. The signature
// presence, for example, has two attributes and one text. It gives two variants with an attribute
// removed, one with the text emptied and one with it overlong, four in all.
TEST_F(Robustness, DamagedStanzasAreReadSafely) {
  // The leading space belongs to the match, so cutting the match out leaves a well-formed tag.
  // Namespace declarations match as well, which means that elements also turn up without the
  // namespace their reader looks for.
  const std::regex attribute(R"( [a-z_:]+='[^']*')");
  // Matches the text between two tags together with both angle brackets. At least one character is
  // required, so tags that touch each other do not count as a text.
  const std::regex text(R"(>[^<]+<)");
  // Makes 705 UTF-16 units once decoded: 700 letters, two units for the character outside the
  // basic plane, and one each for the less-than sign, the ampersand and the quote. The first two
  // signs of the tail are written as entities, since raw ones would break the XML before a reader
  // saw the text.
  const std::string overlong = std::string(700, 'w') + "\xf0\x9f\x98\x80&lt;&amp;'";
  for (const std::string& stanza : Stanzas()) {
    // Collected per stanza and run afterwards, so the stanza itself is never changed while the
    // patterns walk over it.
    std::vector<std::string> variants;
    for (auto it = std::sregex_iterator(stanza.begin(), stanza.end(), attribute); it != std::sregex_iterator(); ++it) {
      // The position counts from the start of the stanza, also for later matches. In <a b='1'> the
      // match starts at 2 and is 6 long, so joining what lies before and after it gives <a>.
      const size_t at = static_cast<size_t>(it->position());
      variants.push_back(stanza.substr(0, at) + stanza.substr(at + it->length()));
    }
    // Texts include numbers, times and binval contents, so the code that converts them meets empty
    // and far too long input too.
    for (auto it = std::sregex_iterator(stanza.begin(), stanza.end(), text); it != std::sregex_iterator(); ++it) {
      const size_t at = static_cast<size_t>(it->position());
      // Starts behind the opening bracket that the match took in. For <s>hi</s> the match is >hi<
      // at 2 with length 4 and the rest is /s>. Both variants therefore have to put the two
      // brackets back, and the emptied one becomes <s></s>.
      const std::string rest = stanza.substr(at + it->length());
      variants.push_back(stanza.substr(0, at) + "><" + rest);
      variants.push_back(stanza.substr(0, at) + ">" + overlong + "<" + rest);
    }
    for (const std::string& variant : variants) {
      // The limit below is meant for one variant, so the callbacks of the one before must be gone.
      Clear();
      Receive(variant);
      // A stanza gives its record and at most a second notice (the log-in notice's repeat,
      // a typing notice beside its session), never a stream of them.
      EXPECT_LE(pushes.size(), 2u) << variant;
      // No callbacks at all is fine too, since a damaged stanza may simply be dropped. Those that
      // do come must carry code 0. None of the ids above has the WIN_ form that answers a request,
      // so no completion with an error code is expected.
      for (const Push& push : pushes) EXPECT_EQ(push.code, 0) << variant;
    }
  }
}

}  // namespace
}  // namespace wirelane
