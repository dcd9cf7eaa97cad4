/*
 * Checks the XML writer, the entity decoder, the cursor-based parser and the lookups by local name
 * that stanza handling relies on. Elements are built in memory and written, or parsed from text
 * and compared field by field. The parser reads one element from a cursor and leaves it behind
 * that element, while skip_misc moves a cursor past whatever may stand before one. Faults are
 * compared by their exact text, and large inputs test the limits.
 */
#include <gtest/gtest.h>

#include "messenger/xml.h"

using namespace velok::messenger;

namespace {

// Parses one element from the start of the text. The cursor is dropped afterwards, so anything
// behind the element goes unnoticed here.
velok::core::Result<XmlElement> parse(std::string_view text)
{
    XmlCursor cursor { text, 0 };
    return parse_xml(cursor);
}

} // namespace

TEST(XmlWrite, ShortFormTextBeforeChildrenAndEscaping)
{
    // Attributes are written in the order they were added, and an element with neither text nor
    // children gets the short form.
    EXPECT_EQ(XmlElement::make("open").with_attr("to", "a").with_attr("version", "1.0").to_xml(),
        "<open to=\"a\" version=\"1.0\"/>");
    EXPECT_EQ(XmlElement::make("body").with_text("hi").to_xml(), "<body>hi</body>");
    EXPECT_EQ(XmlElement::make("a").with_child(XmlElement::make("b")).to_xml(), "<a><b/></a>");
    // Text and children are held apart, so the place of text between children is lost: the child
    // was added first, but the text is written before it.
    auto mixed = XmlElement::make("m").with_child(XmlElement::make("c")).with_text("t");
    EXPECT_EQ(mixed.to_xml(), "<m>t<c/></m>");

    // The round trip must give back the same text and attribute, which shows that escaping and
    // unescaping match.
    const std::string text = "a < b & 'c' 'd'";
    const auto e = XmlElement::make("x").with_attr("q", "\"1\"").with_text(text);
    EXPECT_EQ(e.to_xml(), "<x q=\"&quot;1&quot;\">a &lt; b &amp; &apos;c&apos; &apos;d&apos;</x>");
    const std::string written = e.to_xml();
    auto back = parse(written);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->text, text);
    EXPECT_EQ(back->attr("q"), "\"1\"");
}

TEST(XmlUnescape, EntitiesAndReferences)
{
    struct Case
    {
        std::string_view in, out;
    };
    // What is not understood stays as written instead of failing. That covers unknown names, the
    // upper-case X, surrogates such as D800 and numbers above 10FFFF, which is 1114111 in decimal.
    // A plus sign before the digits is accepted, so "&#x+41;" gives "A".
    const Case cases[] = {
        { "plain", "plain" },
        { "&lt;&gt;&amp;&quot;&apos;", "<>&\"'" },
        { "&amp;lt;", "&lt;" }, // one level only
        { "&nbsp;", "&nbsp;" },
        { "&#x41;&#65;&#X41;", "AA&#X41;" },
        { "&#x+41;&#+65;", "AA" },
        { "&#xD800;&#x110000;&#1114112;", "&#xD800;&#x110000;&#1114112;" },
        { "&#x10FFFF;", "\xF4\x8F\xBF\xBF" },
        { "&#4294967296;", "&#4294967296;" },
        { "&#;&#x;&#+;&;&LT;&#1a;", "&#;&#x;&#+;&;&LT;&#1a;" },
        { "&abcdefghij;x", "&abcdefghij;x" }, // semicolon 11 bytes on
        { "&abcdefgh; &lt;", "&abcdefgh; <" }, // 10 bytes on: looked at, not known
        { "& &lt;", "& <" }, // rescanned right after the literal ampersand
        { "tail &", "tail &" },
        { "&#1060;", "Ф" },
    };
    for (const auto &c : cases)
        EXPECT_EQ(xml_unescape(c.in), c.out) << c.in;
    // The result is one NUL byte, so it is compared with a string of explicit length; the literal
    // "\0" would convert to an empty string.
    EXPECT_EQ(xml_unescape("&#0;"), std::string(1, '\0'));
}

TEST(XmlParse, WellFormedInput)
{
    // The c attribute follows the closing quote of b with no blank between them, which the parser
    // allows.
    auto e = parse("<iq a='x\"y' b=\"it's\"c='2'><q:item xmlns:q='ns'/>text<![CDATA[<b>&amp;</b>]]>"
                   "<!-- c --> tail</iq>");
    ASSERT_TRUE(e.ok()) << e.error();
    EXPECT_EQ(e->attr("a"), "x\"y");
    EXPECT_EQ(e->attr("b"), "it's");
    EXPECT_EQ(e->attr("c"), "2");
    EXPECT_EQ(
        e->text, "text<b>&amp;</b>tail"); // CDATA verbatim; the blank after the comment dropped
    ASSERT_EQ(e->children.size(), 1u);
    EXPECT_EQ(e->children[0].name, "q:item");
    EXPECT_EQ(e->children[0].local_name(), "item");
    EXPECT_NE(e->child("item"), nullptr);
    // Elements are found by local name, but attributes by their full name including the prefix.
    EXPECT_FALSE(e->children[0].attr("q"));
    EXPECT_EQ(e->children[0].attr("xmlns:q"), "ns");

    // White space around a child is kept: two blanks before and two after make four.
    auto spaced = parse("<a>  <b/>  </a>");
    ASSERT_TRUE(spaced.ok());
    EXPECT_EQ(spaced->text, "    ");
    EXPECT_EQ(spaced->children.size(), 1u);

    // White space behind a comment is skipped together with it, so " two" loses its blank and the
    // text becomes "onetwo".
    auto joined = parse("<a>one<!--x--> two<?pi?></a>");
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(joined->text, "onetwo");

    // The cursor stops right behind the element.
    XmlCursor cursor { "<a/><b/>", 0 };
    ASSERT_TRUE(parse_xml(cursor).ok());
    EXPECT_EQ(cursor.rest(), "<b/>");

    // Unicode white space separates attributes, and a name may hold "<" and "!".
    auto nbsp = parse("<a\u00A0k='v'\u3000/>");
    ASSERT_TRUE(nbsp.ok()) << nbsp.error();
    EXPECT_EQ(nbsp->attr("k"), "v");
    auto odd = parse("<a><!DOCTYPE/></a>");
    ASSERT_TRUE(odd.ok()) << odd.error();
    EXPECT_EQ(odd->children[0].name, "!DOCTYPE");
}

TEST(XmlParse, FaultsAndHostileInput)
{
    struct Case
    {
        std::string in;
        std::string error;
    };
    // The nested text opens exactly as many elements as the limit allows. It parses on its own
    // further down, and one more level inside it is refused.
    std::string nested, closing;
    for (int i = 0; i < k_max_xml_depth; ++i) {
        nested += "<e>";
        closing += "</e>";
    }
    // Each text stops at a different point of the grammar. The leading blank in the first case is
    // a fault because the parser does not skip white space before an element. Closing tags are
    // compared with their prefix, so "</a>" does not close "<p:a>".
    const Case cases[] = {
        { " <a/>", "XML: element expected" },
        { "<a", "XML: unexpected end" },
        { "<a / >", "XML: bad attribute" },
        { "<a b>", "XML: = expected" },
        { "<a b", "XML: = expected" },
        { "<a b=", "XML: unexpected end" },
        { "<a b=c>", "XML: quote expected" },
        { "<a b='c>", "XML: unterminated attribute" },
        { "<a>", "XML: <a> not closed" },
        { "<a><b></a>", "XML: </a> closes <b>" },
        { "<p:a></a>", "XML: </a> closes <p:a>" },
        { "<a></a x", "XML: > expected" },
        { "<a><![CDATA[x</a>", "XML: unterminated CDATA" },
        { "<a><b x=1/></a>", "XML: quote expected" }, // a child's fault is the parent's
        { "<message><body>half", "XML: <body> not closed" }, // a stanza split over frames
        { nested + "<e/>" + closing, "XML: nesting too deep" },
        { [] {
             // None of these 100000 elements is closed, yet the error is about depth: the limit
             // has to stop the descent before the end of the text is reached.
             std::string s;
             for (int i = 0; i < 100000; ++i)
                 s += "<a>";
             return s;
         }(),
            "XML: nesting too deep" },
    };
    for (const auto &c : cases) {
        auto r = parse(c.in);
        ASSERT_FALSE(r.ok()) << c.in.substr(0, 40);
        EXPECT_EQ(r.error(), c.error) << c.in.substr(0, 40);
    }
    auto at_limit = parse(nested + closing);
    EXPECT_TRUE(at_limit.ok()) << at_limit.error();

    // Large values and texts are read in one pass.
    const std::string big(4 << 20, 'v');
    // None of the 1048576 ampersands starts an entity, so the text must come out at its full
    // length. The decoder looks for a semicolon within a few bytes of each one, which keeps the
    // work in proportion to the size.
    auto huge = parse("<a k='" + big + "'>" + std::string(1 << 20, '&') + "</a>");
    ASSERT_TRUE(huge.ok()) << huge.error();
    EXPECT_EQ(huge->attr("k")->size(), big.size());
    EXPECT_EQ(huge->text.size(), size_t(1 << 20));
    // An entity behind a long run of blanks must still be decoded.
    auto many_entities = parse("<a>" + std::string(200000, ' ') + "&#x41;</a>");
    ASSERT_TRUE(many_entities.ok());
    EXPECT_TRUE(many_entities->text.ends_with("A"));
}

TEST(XmlSkipMisc, DeclarationsCommentsAndShortForms)
{
    // White space, declarations and comments may come in any mix, and the cursor ends at the
    // element itself.
    XmlCursor c { " <?xml version='1.0'?>\n<!-- hi --> <a/>", 0 };
    skip_misc(c);
    EXPECT_EQ(c.rest(), "<a/>");
    // The closing mark may share characters with the opening one: "<?>" and "<!-->" each count as
    // complete, and just the "x" is left.
    XmlCursor pi { "<?>x", 0 };
    skip_misc(pi);
    EXPECT_EQ(pi.rest(), "x");
    XmlCursor comment { "<!-->x", 0 };
    skip_misc(comment);
    EXPECT_EQ(comment.rest(), "x");
    // A comment without an end takes the rest of the text, so the cursor stops at the end and no
    // element follows.
    XmlCursor open { "<!-- never closed", 0 };
    skip_misc(open);
    EXPECT_TRUE(open.at_end());
}

TEST(XmlLookup, LocalNamesAndDescendants)
{
    auto e = parse("<iq><a:query><item jid='1'/><x:item jid='2'><jid>deep</jid></x:item></a:query>"
                   "</iq>");
    ASSERT_TRUE(e.ok());
    // The search begins with the element itself, so the root can be its own result, returned as a
    // pointer into the parsed tree.
    EXPECT_EQ(e->find_descendant("iq"), &e.value());
    // Finds the jid element two levels below query; the jid attributes passed on the way do not
    // count.
    const XmlElement *jid = e->find_descendant("jid");
    ASSERT_NE(jid, nullptr);
    EXPECT_EQ(jid->text, "deep");
    EXPECT_EQ(e->child("query")->children[1].attr("jid"), "2");
    // An empty string means that the child exists without text, while no value means that there is
    // no such child.
    EXPECT_EQ(e->child_text("query"), "");
    EXPECT_FALSE(e->child_text("none"));
    // The local name starts behind the last colon, so it is empty when the colon ends the name.
    EXPECT_EQ(local_name_of("a:b:c"), "c");
    EXPECT_EQ(local_name_of("a:"), "");
}

TEST(GroupJid, ConferenceDomainOnly)
{
    // An address belongs to a group when the part behind the first "@" is "conference." plus the
    // domain, compared with its case. Text behind a second "@" does not matter, but a resource
    // such as "/nick" stays part of the domain and makes it differ, so callers must cut it off
    // first.
    EXPECT_TRUE(is_group_jid("room@conference.openfire.example", "openfire.example"));
    EXPECT_TRUE(is_group_jid("room@conference.openfire.example@x", "openfire.example"));
    EXPECT_FALSE(is_group_jid("ann@openfire.example", "openfire.example"));
    EXPECT_FALSE(is_group_jid("room@conference.openfire.example/nick", "openfire.example"));
    EXPECT_FALSE(is_group_jid("conference.openfire.example", "openfire.example"));
    EXPECT_FALSE(is_group_jid("room@Conference.openfire.example", "openfire.example"));
}
