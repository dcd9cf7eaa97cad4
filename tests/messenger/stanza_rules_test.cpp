// The stanzas each operation writes and what it reads out of the server's answers.
#include <gtest/gtest.h>

#include "messenger/operations.h"
#include "messenger/protocol.h"
#include "messenger/scram.h"

using namespace velok;
using namespace velok::messenger;

namespace {

// A parse fault is recorded here and an empty element returned, so the calling test goes on to its
// own checks. ASSERT_TRUE would not compile in a function that returns a value.
XmlElement xml(std::string_view text)
{
    auto e = parse_frame(text);
    EXPECT_TRUE(e.ok()) << e.error();
    return e.ok() ? e.value() : XmlElement {};
}

// Builds header.payload.signature around a payload chosen by the test. Standard Base64 is turned
// into the URL form by swapping two characters and cutting the padding, since that is how a JWT
// carries its parts.
std::string jwt(std::string_view payload)
{
    std::string body = base64_encode(payload);
    for (auto &c : body)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!body.empty() && body.back() == '=')
        body.pop_back();
    return "eyJhbGciOiJub25lIn0." + body + ".sig";
}

const std::string k_domain = "openfire.example";

} // namespace

TEST(StanzaRules, IdsAndFrames)
{
    // Ids are 24 lower-case hex digits, and two calls in a row must differ.
    const std::string a = random_id(), b = random_id();
    EXPECT_EQ(a.size(), 24u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    std::string hex;
    // The length 3 is needed because the bytes start with NUL, where a plain literal would end.
    // Each byte gives two digits, so 0x0f is written as "0f".
    append_hex(std::string("\x00\x0f\xff", 3), hex);
    EXPECT_EQ(hex, "000fff");
    // The resource name is the 5 characters of "zarn-" plus 8 more.
    const std::string r = bind_resource();
    EXPECT_EQ(r.size(), 13u);
    EXPECT_TRUE(r.starts_with("zarn-"));

    // The declaration and the comment are skipped, the first element is returned and what follows
    // it in the frame is ignored.
    EXPECT_EQ(xml("<?xml version='1.0'?><!-- x --><a/><b/>").name, "a");
    EXPECT_EQ(stream_open(k_domain).to_xml(),
        "<open xmlns=\"urn:ietf:params:xml:ns:xmpp-framing\" to=\"openfire.example\" "
        "version=\"1.0\"/>");
    EXPECT_EQ(stream_close().to_xml(), "<close xmlns=\"urn:ietf:params:xml:ns:xmpp-framing\"/>");
}

TEST(StanzaRules, IqReplyAndErrorTexts)
{
    // The element name is compared without its prefix, and of two id attributes the first one
    // counts. That is why the second line, with 8 in front of 7, is no reply to 7.
    EXPECT_TRUE(is_reply_to(xml("<q:iq id='7' id='8'/>"), "7"));
    EXPECT_FALSE(is_reply_to(xml("<iq id='8' id='7'/>"), "7"));
    EXPECT_FALSE(is_reply_to(xml("<message id='7'/>"), "7"));
    struct Case
    {
        const char *reply, *text;
    };
    // The text is built from the condition, which is the first child of error that is not a text
    // element, followed by the server's own text. In the second case text stands first and is
    // passed over, giving "forbidden first". With no error element neither part is there, and no
    // blank is left behind the colon.
    const Case cases[] = {
        { "<iq type='error'><error type='cancel'><item-not-found xmlns='s'/><text xmlns='s'>No "
          "such room</text></error></iq>",
            "Мессенджер: item-not-found No such room" },
        { "<iq type='error'><error><text>first</text><forbidden/></error></iq>",
            "Мессенджер: forbidden first" },
        { "<iq type='error'><error><not-allowed/></error></iq>", "Мессенджер: not-allowed" },
        { "<iq type='error'/>", "Мессенджер:" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(iq_error_text(xml(c.reply)), c.text) << c.reply;
    // The condition is read from the error child whatever the stanza is, so a refused presence
    // works like a refused iq.
    EXPECT_EQ(error_condition(xml("<presence type='error'><error><forbidden/></error></presence>")),
        "forbidden");
}

TEST(StanzaRules, TokenHandover)
{
    // The token may sit on the root element itself or at any depth below it, under a prefixed
    // element name as well.
    EXPECT_EQ(messenger_token_in(xml("<token access_token='T'/>")), "T");
    EXPECT_EQ(
        messenger_token_in(xml("<features><a><x:token access_token='T'/></a></features>")), "T");
    // An empty value counts as no token. The attribute name has to match in full, so
    // p:access_token is not taken, although a prefix on the element is accepted.
    EXPECT_FALSE(messenger_token_in(xml("<features><token access_token=''/></features>")));
    EXPECT_FALSE(messenger_token_in(xml("<features><token p:access_token='T'/></features>")));
    EXPECT_FALSE(messenger_token_in(xml("<open/>")));
    // Only the first token element counts.
    EXPECT_FALSE(messenger_token_in(xml("<features><token/><token access_token='T'/></features>")));

    // The part from "@" on is cut off: "ann@corp" gives "ann".
    EXPECT_EQ(*jwt_preferred_username(jwt(R"({"preferred_username":"ann@corp"})")), "ann");
    // The "==" lands behind the signature part, and the name in the payload must still be
    // readable.
    EXPECT_EQ(*jwt_preferred_username(jwt(R"({"preferred_username":"bob"})") + "=="), "bob");
    EXPECT_EQ(jwt_preferred_username("plain").error(), "token is not a JWT");
    EXPECT_EQ(jwt_preferred_username(jwt(R"({"sub":"x"})")).error(),
        "no preferred_username in the token");
    // A claim that is not a string gives the same error as a missing one.
    EXPECT_EQ(jwt_preferred_username(jwt(R"({"preferred_username":5})")).error(),
        "no preferred_username in the token");
    // Bad Base64 in the middle part and a payload that is not JSON must both come back as errors.
    EXPECT_FALSE(jwt_preferred_username("a.*.c").ok());
    EXPECT_FALSE(jwt_preferred_username(jwt("not json")).ok());
}

TEST(StanzaRules, MechanismChoice)
{
    // Turns the chosen mechanism or the error into one string, so each case below is a single
    // comparison.
    auto pick = [](const char *features) {
        auto r = choose_mechanism(offered_mechanisms(xml(features)));
        return r.ok() ? (*r == Mechanism::scram_sha1 ? std::string("scram") : "plain") : r.error();
    };
    // SCRAM is preferred even when the server lists PLAIN first.
    EXPECT_EQ(pick("<features><mechanisms><mechanism>PLAIN</mechanism><mechanism>SCRAM-SHA-1"
                   "</mechanism></mechanisms></features>"),
        "scram");
    // White space around a mechanism name is dropped before the comparison.
    EXPECT_EQ(pick("<features><mechanisms><mechanism> PLAIN\n</mechanism></mechanisms></features>"),
        "plain");
    // Names are compared with their case, so "scram-sha-1" is not recognised. The error repeats
    // the offered names as the server wrote them, which shows such a mismatch to the user.
    EXPECT_EQ(pick("<features><mechanisms><mechanism>scram-sha-1</mechanism><mechanism>DIGEST-MD5"
                   "</mechanism></mechanisms></features>"),
        "Мессенджер: нет подходящего способа входа (scram-sha-1, DIGEST-MD5)");
    EXPECT_EQ(pick("<features/>"), "Мессенджер: нет подходящего способа входа ()");
    // Just the condition goes into the message; the server's text element is left out.
    EXPECT_EQ(sasl_failure_text(xml("<failure><not-authorized/><text>x</text></failure>")),
        "Мессенджер не принял вход (not-authorized)");
    EXPECT_EQ(sasl_failure_text(xml("<failure/>")), "Мессенджер не принял вход ()");
    // PLAIN is an empty authorization name, the user and the secret, divided by NUL: 1 + 3 + 1 + 3
    // = 8 bytes. Without the explicit length the string would be empty, as it begins with NUL.
    EXPECT_EQ(sasl_plain_auth("ann", "tok").text, base64_encode(std::string("\0ann\0tok", 8)));
    // The Base64 is valid here; it is the decoded byte 0xff that is refused.
    EXPECT_EQ(challenge_text(xml("<challenge>" + base64_encode("\xff") + "</challenge>")).error(),
        "text is not UTF-8");
}

TEST(StanzaRules, BindAndSession)
{
    EXPECT_EQ(bind_request("zarn-1").to_xml(),
        "<iq type=\"set\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\"><resource>zarn-1"
        "</resource></bind></iq>");
    // The address the server assigned is used when the reply has one. Otherwise it is put together
    // from user and domain, without a resource.
    EXPECT_EQ(bound_jid(xml("<iq><bind><jid>ann@d/r</jid></bind></iq>"), "ann", "d"), "ann@d/r");
    EXPECT_EQ(bound_jid(xml("<iq/>"), "ann", "d"), "ann@d");
    // A session request is needed when the features list session without an optional child.
    // Neither a missing session element nor an optional one asks for it.
    EXPECT_TRUE(session_required(xml("<features><session/></features>")));
    EXPECT_FALSE(session_required(xml("<features><session><optional/></session></features>")));
    EXPECT_FALSE(session_required(xml("<features><bind/></features>")));
}

TEST(PeopleRules, RowsAndDirectory)
{
    // The same search text is put into four fields, so the server is asked about each of them with
    // one query.
    EXPECT_EQ(people_request(k_domain, "ann").to_xml(),
        "<iq type=\"set\" to=\"search.openfire.example\"><query xmlns=\"jabber:iq:search\">"
        "<nick>ann</nick><first>ann</first><last>ann</last><email>ann</email></query></iq>");
    // The reply mixes the cases a row must cope with: a capital Title, a blank first name, an item
    // without jid, a foreign element and a prefixed item that repeats the address a@d.
    const auto reply = xml("<iq><query>"
                           "<item jid='a@d'><first>Ann</first><last>Lee</last><email>a@x</email>"
                           "<Title>Boss</Title></item>"
                           "<item jid='b@d'><first>  </first><last>Brown</last><title>x</title>"
                           "</item>"
                           "<item><nick>c</nick></item>"
                           "<other/>"
                           "<p:item jid='a@d'><last>Second</last></p:item>"
                           "</query></iq>");
    const auto rows = people_rows(reply);
    ASSERT_EQ(rows.size(), 4u);
    // Names are joined from first and last, and the dump lists its keys alphabetically. "Title"
    // fills job_title, but the lower-case "title" of the next row does not, so that row has an
    // empty one.
    EXPECT_EQ(rows[0].dump(), R"({"email":"a@x","jid":"a@d","job_title":"Boss","name":"Ann Lee"})");
    EXPECT_EQ(rows[1]["name"], "Brown");
    EXPECT_EQ(rows[1]["job_title"], "");
    // An item without any known field still makes a row, with empty strings in place of missing
    // values. Its nick is not used as a name.
    EXPECT_EQ(rows[2].dump(), R"({"email":"","jid":"","job_title":"","name":""})");
    // Four rows give two entries: the row without an address is left out, and for a@d the later
    // row wins, so "Second" replaces "Ann Lee".
    const auto dir = directory_from(rows);
    EXPECT_EQ(dir.size(), 2u);
    EXPECT_EQ(dir.at("a@d"), "Second");
    EXPECT_TRUE(people_rows(xml("<iq/>")).empty());
}

TEST(GroupRules, Items)
{
    EXPECT_EQ(groups_request(k_domain).to_xml(),
        "<iq type=\"get\" to=\"conference.openfire.example\"><query "
        "xmlns=\"http://jabber.org/protocol/disco#items\"/></iq>");
    // Children that are not items are skipped, while an item with no name or no jid is kept with
    // an empty string there.
    const auto items = group_items(
        xml("<iq><query><item jid='r1@c' name='One'/><x/><item jid='r2@c'/><d:item name='Three'/>"
            "</query></iq>"));
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].name, "One");
    EXPECT_EQ(items[1].name, "");
    EXPECT_EQ(items[2].jid, "");
}

TEST(ConversationRules, SortRowsAndTimes)
{
    EXPECT_EQ(chats_request().to_xml(),
        "<iq type=\"get\"><conversations xmlns=\"urn:xmpp:conversations1:0\"/></iq>");
    // The conversations element is matched without its prefix, and other children such as "other"
    // are not taken into the list.
    auto list = conversation_elements(xml("<iq><c:conversations>"
                                          "<conversation with='a' lastActivity='1000'/>"
                                          "<conversation with='b'/>"
                                          "<conversation with='c' lastActivity='999'/>"
                                          "<other/>"
                                          "<conversation with='d' lastActivity='999'/>"
                                          "</c:conversations></iq>"));
    // Expected order: 999 comes before 1000, as in a descending comparison of the texts, and the
    // entry without activity is last. The entries c and d are equal and keep the order in which
    // the server sent them.
    sort_conversations(list);
    std::string order;
    for (const auto &c : list)
        order += std::string(*c.attr("with"));
    EXPECT_EQ(order, "cdab");

    const std::string room = "r@conference." + k_domain;
    // The room is known to the group map with an empty name on purpose, to tell a known empty name
    // from an unknown room.
    const NameMap groups { { room, "" }, { "g@conference." + k_domain, "Team" } };
    const NameMap people { { "ann@" + k_domain, "Ann Lee" } };
    // The group map is a parameter, so a row can be built with the room known or unknown, while
    // the people directory stays the same.
    auto row = [&](std::string attrs, const NameMap &g) {
        return conversation_row(xml("<conversation " + attrs + "/>"), k_domain, g, people);
    };
    // The directory name "Ann Lee" wins over the nick "ann", and "+5" is read as 5. Unlike the
    // people rows, these keys keep the order in which they are set, and the comparison of the dump
    // depends on it.
    EXPECT_EQ(row("with='ann@openfire.example' nick='ann' unReadMessagesCount='+5' "
                  "lastActivity='1700000000' encrypted='true'",
                  groups)
                  .dump(),
        R"({"jid":"ann@openfire.example","name":"Ann Lee","group":false,"unread":5,)"
        R"("last_activity":"2023-11-14T22:13:20.000Z","encrypted":true})");
    // The name of a room is looked up in three steps: the group map, even when its name is empty,
    // then the nick, then the part of the address before "@".
    EXPECT_EQ(row("with='" + room + "' nick='Room'", groups)["name"], "");
    EXPECT_EQ(row("with='" + room + "' nick='Room'", {})["name"], "Room");
    EXPECT_EQ(row("with='" + room + "'", {})["name"], "r");
    // The type groupchat makes a row a group even outside the conference domain. A nick that is
    // present but empty is used as it is, with no step on to the address.
    EXPECT_EQ(row("with='x@other' type='groupchat' nick=''", {}).at("group"), true);
    EXPECT_EQ(row("with='x@other' type='groupchat' nick=''", {}).at("name"), "");
    EXPECT_EQ(row("", {}).at("jid"), "");
    // A count that is not a whole unsigned 64-bit number reads as 0, and this includes trailing
    // blanks and a lone plus. 18446744073709551616 is 2^64, one more than fits; the value one
    // below it is kept in full.
    for (const char *count : { "-1", "5 ", "abc", "18446744073709551616", "", "+" })
        EXPECT_EQ(row(std::string("unReadMessagesCount='") + count + "'", {})["unread"], 0)
            << count;
    EXPECT_EQ(
        row("unReadMessagesCount='18446744073709551615'", {})["unread"], 18446744073709551615ull);
    // The flag is set by the exact text "true" and not by other spellings.
    for (const char *flag : { "TRUE", "1", "" })
        EXPECT_EQ(row(std::string("encrypted='") + flag + "'", {})["encrypted"], false);

    // None of the four entries so far has an address in the conference domain; the room added next
    // changes the answer.
    EXPECT_FALSE(lists_group(list, k_domain));
    list.push_back(xml("<conversation with='" + room + "'/>"));
    EXPECT_TRUE(lists_group(list, k_domain));

    struct Case
    {
        const char *in, *out;
    };
    // The size of the number decides its unit: 99999999999 is still read as seconds and lands in
    // the year 5138, while 100000000000 is read as milliseconds and lands in 1973. Text that is no
    // number, or one too large to hold, is returned unchanged, so a ready-made timestamp passes
    // through.
    const Case times[] = {
        { "1700000000", "2023-11-14T22:13:20.000Z" },
        { "1700000000123", "2023-11-14T22:13:20.123Z" },
        { "0", "1970-01-01T00:00:00.000Z" },
        { "-1", "1969-12-31T23:59:59.000Z" },
        { "+1", "1970-01-01T00:00:01.000Z" },
        { "100000000000", "1973-03-03T09:46:40.000Z" },
        { "99999999999", "5138-11-16T09:46:39.000Z" },
        { "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z" },
        { "-", "-" },
        { "99999999999999999999", "99999999999999999999" },
        { "", "" },
    };
    for (const auto &c : times)
        EXPECT_EQ(format_activity_time(c.in), c.out) << c.in;
}

TEST(HistoryRules, QueryShape)
{
    // A direct chat is picked with the "with" field and the iq has no address. The empty before
    // element asks for the newest page, as result set paging defines it.
    EXPECT_EQ(history_request("ann@d", std::nullopt, 30, "Q", false).to_xml(),
        "<iq type=\"set\"><query xmlns=\"urn:xmpp:mam:2\" queryid=\"Q\"><x xmlns=\"jabber:x:data\" "
        "type=\"submit\"><field var=\"FORM_TYPE\" type=\"hidden\"><value>urn:xmpp:mam:2</value>"
        "</field><field var=\"with\"><value>ann@d</value></field></x><set "
        "xmlns=\"http://jabber.org/protocol/rsm\"><max>30</max><before/></set></query></iq>");
    // A room keeps its own archive, so the iq is addressed to it and the "with" field is gone,
    // which leaves one field in the form. The given id goes into before and asks for the page
    // older than A1.
    const auto group = history_request("r@conference.d", std::string("A1"), 5, "Q", true);
    EXPECT_EQ(group.attr("to"), "r@conference.d");
    const XmlElement *form = group.find_descendant("x");
    EXPECT_EQ(form->children.size(), 1u);
    EXPECT_EQ(group.find_descendant("before")->text, "A1");
}

TEST(HistoryRules, PageFromArchiveResults)
{
    const SessionNames me { "ann", "d" };
    const NameMap dir { { "bob@d", "Bob Brown" }, { "carl@d", "Carl" } };
    // Wraps a message the way the archive delivers it: the query id and the archive id are on the
    // result, and the time is on the delay beside the message.
    auto result = [](std::string qid, std::string id, std::string message, std::string extra = "") {
        return xml("<message><result xmlns='urn:xmpp:mam:2' queryid='" + qid + "' id='" + id
            + "'><forwarded><delay stamp='2026-01-02T03:04:05Z'/>" + message + extra
            + "</forwarded></result></message>");
    };
    // Ten stanzas go in and seven messages come out. The one with a foreign query id, the live
    // message without a result and the one whose body is just white space are dropped. Number 5
    // has no body either but stays, because it carries files.
    const std::vector<XmlElement> direct {
        result("Q", "1", "<message from='ann@d/zarn-1'><body>mine</body></message>"),
        result("Q", "2", "<message from='bob@d/x'><body> hi </body></message>"),
        result("other", "3", "<message from='bob@d'><body>foreign query</body></message>"),
        xml("<message from='bob@d'><body>live</body></message>"),
        result("Q", "4", "<message from='bob@d'><body> \n </body></message>"),
        result("Q", "5",
            "<message from='zed@d'><files><file name='a.pdf' url='u'/><file/></files></message>"),
        result("Q", "6", "<message from='bob@d'><body>[ENCRYPTED]abc</body></message>"),
        result("Q", "7", "<message from='bob@d'><body>[ENCRYPTED</body></message>"),
        result("Q", "8", "<message from='bob@d'><body> [ENCRYPTED]</body></message>"),
        result("Q", "9",
            "<message from='bob@d'><body>outer</body><forwarded><message from='carl@d'><body>inner"
            "</body></message></forwarded></message>"),
    };
    const auto page = history_page("bob@d", false, "Q",
        xml("<iq type='result'><fin><set><first>1</first></set></fin></iq>"), direct, dir, me);
    const auto &m = page["messages"];
    ASSERT_EQ(m.size(), 7u) << page.dump();
    // The sender's address is compared without its resource, so "ann@d/zarn-1" is the user and is
    // shown as "я". Keys for files and forwarding are absent here, since the dump has just four.
    EXPECT_EQ(m[0].dump(), R"({"id":"1","from":"я","time":"2026-01-02T03:04:05Z","text":"mine"})");
    EXPECT_EQ(m[1]["from"], "Bob Brown");
    // White space decides whether a message is blank, but a kept text is not trimmed.
    EXPECT_EQ(m[1]["text"], " hi ");
    // A sender missing from the directory is shown by address.
    EXPECT_EQ(m[2]["from"], "zed@d");
    EXPECT_EQ(m[2]["text"], "");
    EXPECT_EQ(m[2]["files"].dump(), R"([{"name":"a.pdf","url":"u"},{"name":"","url":""}])");
    // The marker has to be complete and at the very start of the body. "[ENCRYPTED" without its
    // bracket and the same marker behind a blank are ordinary text.
    EXPECT_EQ(m[3]["text"], "(зашифрованное сообщение)");
    EXPECT_EQ(m[4]["text"], "[ENCRYPTED");
    EXPECT_EQ(m[5]["text"], " [ENCRYPTED]");
    // For a forwarded message the inner text replaces the outer one, but the sender remains the
    // person who forwarded it: Bob, not Carl.
    EXPECT_EQ(m[6]["text"], "inner");
    EXPECT_EQ(m[6]["from"], "Bob Brown");
    EXPECT_EQ(m[6]["forwarded"], true);
    // The id in first is what the next request has to pass as before to go further back.
    EXPECT_EQ(page["older_before"], "1");
    EXPECT_EQ(page["group"], false);

    // Null tells the caller that there is no older page. It appears when complete is exactly
    // "true" or when the reply names no first id; "True" still leaves the page id in place.
    auto older = [&](const char *reply) {
        return history_page("bob@d", false, "Q", xml(reply), {}, dir, me)["older_before"];
    };
    EXPECT_TRUE(older("<iq><fin complete='true'><set><first>1</first></set></fin></iq>").is_null());
    EXPECT_EQ(older("<iq><fin complete='True'><set><first>1</first></set></fin></iq>"), "1");
    EXPECT_TRUE(older("<iq><fin/></iq>").is_null());
}

TEST(HistoryRules, GroupSenders)
{
    const SessionNames me { "ann", "d" };
    const NameMap dir { { "bob@d", "Bob Brown" }, { "ann@d", "Ann Lee" } };
    const std::string room = "r@conference.d";
    // Builds a page with one room message from the given sender and returns the name shown for it.
    // The extra XML goes inside the message, where a room puts the real address of an occupant.
    auto from = [&](std::string sender, std::string extra = "") {
        const std::vector<XmlElement> others { xml(
            "<message><result queryid='Q' id='1'><forwarded><message from='" + sender
            + "'><body>x</body>" + extra + "</message></forwarded></result></message>") };
        return history_page(room, true, "Q", xml("<iq/>"), others, dir, me)["messages"][0]["from"]
            .get<std::string>();
    };
    const std::string real = "<x xmlns='http://jabber.org/protocol/muc#user'><item jid='%'/></x>";
    auto with_real = [&](std::string jid) {
        std::string s = real;
        // Puts the address in place of the "%" mark in the template.
        s.replace(s.find('%'), 1, jid);
        return s;
    };
    // The nickname is tried as a user of the own domain: "bob" becomes "bob@d", which the
    // directory knows. A nickname it does not know is shown as it is.
    EXPECT_EQ(from(room + "/bob"), "Bob Brown");
    EXPECT_EQ(from(room + "/carl"), "carl");
    // Without a slash the whole address is shown. With one, the text up to the next slash is
    // taken, so "/a/b" gives "a" and a bare "/" gives an empty name.
    EXPECT_EQ(from(room), room);
    EXPECT_EQ(from(room + "/"), "");
    EXPECT_EQ(from(room + "/a/b"), "a");
    // Another occupant may take the user's nickname: without the real address it is not the user.
    EXPECT_EQ(from(room + "/ann"), "ann");
    // The nickname equals a full address in the directory, yet it is shown as plain text and
    // becomes neither "Ann Lee" nor the user.
    EXPECT_EQ(from(room + "/ann@d"), "ann@d");
    // The real address decides before the nickname does, first against the user and then against
    // the directory. If it is in neither, as for mallory, the nickname is shown.
    EXPECT_EQ(from(room + "/ann", with_real("ann@d/zarn-1")), "я");
    EXPECT_EQ(from(room + "/ann", with_real("bob@d")), "Bob Brown");
    EXPECT_EQ(from(room + "/boss", with_real("mallory@d")), "boss");
}

TEST(SendRules, ChecksAndStanzas)
{
    EXPECT_EQ(check_send_address("bob").error(), "jid expected (user@domain or user@example.com)");
    // The check asks for nothing more than an "@" in the address.
    EXPECT_TRUE(check_send_address("@").ok());
    // The address b@d is listed twice, with "True" first and "true" later. The first entry for an
    // address decides, so it counts as not encrypted; the address is compared with its case, so
    // "A@d" finds nothing.
    const std::vector<XmlElement> list { xml("<conversation with='a@d' encrypted='true'/>"),
        xml("<conversation with='b@d' encrypted='True'/>"),
        xml("<conversation with='c@d' encrypted='1'/>"), xml("<conversation with='d@d'/>"),
        xml("<conversation with='b@d' encrypted='true'/>") };
    EXPECT_TRUE(conversation_encrypted(list, "a@d"));
    for (const char *jid : { "b@d", "c@d", "d@d", "A@d", "x@d" })
        EXPECT_FALSE(conversation_encrypted(list, jid)) << jid;
    // These two conditions mean that the server does not offer the index. Another condition, or an
    // error without one, must not be taken for that.
    EXPECT_TRUE(index_absent(xml("<iq type='error'><error><service-unavailable/></error></iq>")));
    EXPECT_TRUE(index_absent(
        xml("<iq type='error'><error><text/><feature-not-implemented/></error></iq>")));
    EXPECT_FALSE(index_absent(xml("<iq type='error'><error><forbidden/></error></iq>")));
    EXPECT_FALSE(index_absent(xml("<iq type='error'/>")));

    // The body element is written even for an empty text. A direct message also asks for chat
    // markers, while a room message has no such element.
    EXPECT_EQ(chat_message("b@d", "I", "").to_xml(),
        "<message to=\"b@d\" type=\"chat\" id=\"I\"><body/><markable "
        "xmlns=\"urn:xmpp:chat-markers:0\"/></message>");
    EXPECT_EQ(group_message("r@c", "I", "hi").to_xml(),
        "<message to=\"r@c\" type=\"groupchat\" id=\"I\"><body>hi</body></message>");
    // With maxstanzas 0 the room is asked to send no old messages on joining.
    EXPECT_EQ(join_presence("r@c/ann").to_xml(),
        "<presence to=\"r@c/ann\"><x xmlns=\"http://jabber.org/protocol/muc\"><history "
        "maxstanzas=\"0\"/></x></presence>");
    EXPECT_EQ(
        leave_presence("r@c/ann").to_xml(), "<presence to=\"r@c/ann\" type=\"unavailable\"/>");
    // A bounce needs both the id of the sent message and the type error.
    EXPECT_TRUE(is_bounce(xml("<message id='I' type='error'/>"), "I"));
    EXPECT_FALSE(is_bounce(xml("<message id='J' type='error'/>"), "I"));
    EXPECT_FALSE(is_bounce(xml("<message id='I'/>"), "I"));
    // Three things answer a join: an error from the room under any nickname, status 110, which
    // marks the presence as the user's own, and a presence from the requested address. Status 110
    // matters when the room gave another nickname, such as ann2 for ann.
    EXPECT_TRUE(is_join_answer(xml("<presence from='r@c/x' type='error'/>"), "r@c", "r@c/ann"));
    EXPECT_TRUE(is_join_answer(
        xml("<presence from='r@c/ann2'><x><status code='110'/></x></presence>"), "r@c", "r@c/ann"));
    EXPECT_TRUE(is_join_answer(xml("<presence from='r@c/ann'/>"), "r@c", "r@c/ann"));
    // Presences of other occupants arrive during a join too and must not end the wait, nor must an
    // error from another room.
    EXPECT_FALSE(is_join_answer(xml("<presence from='r@c/bob'/>"), "r@c", "r@c/ann"));
    EXPECT_FALSE(is_join_answer(xml("<presence from='q@c/ann' type='error'/>"), "r@c", "r@c/ann"));
}
