// The service road's fixed rules: the allow-list, the query text, content types, file names
// from Content-Disposition and the multipart form.
#include <gtest/gtest.h>

#include "services/service_allow.h"
#include "services/service_rules.h"

namespace velok::services {
namespace {

// One request as is_request_allowed sees it, with the verdict expected. The three strings are
// matched exactly and case counts: "Calendar" and "get" are both refused where "calendar" and
// "GET" pass.
struct AllowCase
{
    const char *service;
    const char *method;
    const char *path;
    bool allowed;
};

// Each of the 27 rows with a path of its own, then what lies just beside them.
const AllowCase k_allow_cases[] = {
    { "calendar", "GET", "/me/", true },
    { "calendar", "GET", "/calendars/", true },
    { "calendar", "GET", "/api/dashboard/events/", true },
    { "calendar", "GET", "/events/", true },
    { "calendar", "POST", "/events/", true },
    { "calendar", "GET", "/events/17/", true },
    { "calendar", "PATCH", "/events/abc-12_X/", true },
    { "calendar", "DELETE", "/events/e1/", true },
    { "calendar", "POST", "/api/events/9/invitation-response/", true },
    { "contacts", "GET", "/contacts/", true },
    { "contacts", "POST", "/contacts/", true },
    { "contacts", "GET", "/contacts/c-3/", true },
    { "contacts", "PATCH", "/contacts/c-3/", true },
    { "mail", "GET", "/.well-known/jmap", true },
    { "mail", "POST", "/jmap", true },
    { "storage", "GET", "/storage/list-personal/", true },
    { "storage", "GET", "/storage/list-working/", true },
    { "storage", "GET", "/storage/list-available/", true },
    { "storage", "GET", "/storage/list-recent/", true },
    { "storage", "GET", "/storage/list-companyDoc/", true },
    { "storage", "POST", "/storage/list/path/", true },
    { "storage", "POST", "/storage/list/size/", true },
    { "storage", "POST", "/storage/list/is-public/", true },
    { "storage", "POST", "/storage/list/secondary-fields/", true },
    { "storage", "POST", "/storage/list/share-users/", true },
    { "storage", "GET", "/storage/disk", true },
    { "storage", "GET", "/storage/download/42", true },
    { "storage", "POST", "/storage/add/", true },
    { "storage", "POST", "/storage/add_dir/", true },
    { "storage", "PUT", "/storage/update/f_1/", true },
    { "storage", "POST", "/storage/send_to_rb/", true },
    { "storage", "POST", "/storage/action/move/", true },
    { "storage", "POST", "/storage/action/copy/", true },
    { "storage", "POST", "/storage/action/set_public_file/", true },
    { "webinar", "POST", "/getUrlNewRoom", true },
    { "webinar", "GET", "/room/favorites", true },
    { "webinar", "GET", "/history", true },
    // Ids: one run of letters, digits, "-" and "_", and the slashes exactly as in the row.
    { "calendar", "PATCH", "/events/a.b/", false },
    { "calendar", "PATCH", "/events//", false },
    { "calendar", "PATCH", "/events/12", false },
    { "calendar", "PATCH", "/events/12/x/", false },
    { "calendar", "PATCH", "/events/%31/", false },
    { "calendar", "PATCH", "/events/a b/", false },
    { "calendar", "PATCH", "/events/\xd1\x8f/", false },
    { "calendar", "GET", "/events/?search=x", false },
    { "storage", "GET", "/storage/list-trash/", false },
    { "storage", "GET", "/storage/list-/", false },
    { "storage", "POST", "/storage/action/delete/", false },
    { "storage", "POST", "/storage/action/{move|copy|set_public_file}/", false },
    { "storage", "GET", "/storage/download/42/", false },
    { "storage", "GET", "/storage/download/", false },
    { "storage", "GET", "/storage/download/a/../b", false },
    { "storage", "GET", "/storage/download/../../etc", false },
    { "storage", "DELETE", "/storage/add/", false },
    { "mail", "GET", "/jmap", false },
    { "mail", "POST", "/.well-known/jmap", false },
    { "mail", "DELETE", "/jmap", false },
    { "webinar", "POST", "/call/api/getUrlNewRoom", false },
    { "webinar", "GET", "/history/", false },
    { "messenger", "GET", "/history", false },
    { "Calendar", "GET", "/me/", false },
    { "calendar", "get", "/me/", false },
    { "calendar", "HEAD", "/me/", false },
    { "calendar", "OPTIONS", "/events/", false },
    { "", "GET", "/me/", false },
    { "calendar", "GET", "", false },
};

// The refused rows change one part of an allowed row at a time, so a failure shows which part was
// matched too loosely. A path must fit from its first character to its last:
// "/storage/download/42" passes, but with a closing slash it is refused, and "/events/12" is
// refused for lacking one. Nothing is decoded or tidied first, so "%31" is not taken for the id 1.
// A path with its query attached is refused as well, so the check has to run on the bare path.
TEST(ServiceAllowList, AdmitsExactlyItsRows)
{
    // EXPECT rather than ASSERT lets the loop go on after a wrong row, and the message names the
    // request, since all rows share this one line.
    for (const AllowCase &c : k_allow_cases)
        EXPECT_EQ(is_request_allowed(c.service, c.method, c.path), c.allowed)
            << c.service << " " << c.method << " " << c.path;
}

// Only an object with at least one value that is not null yields text. An array, a bare string,
// null or an object of nulls gives an empty string without even the "?", so the result can be
// appended to a path as it is. An empty string is still a value and stays as "search=".
TEST(ServiceQuery, KeysInByteOrderNullsLeftOutValuesFormEncoded)
{
    // Strings are encoded as they are, while other values are first written as JSON: the array of
    // x and y becomes ["x","y"] and then %5B%22x%22%2C%22y%22%5D. Byte order puts "B" (0x42)
    // before "a" (0x61) and "b" (0x62). A space turns into "+", so a real plus has to become %2B
    // to stay distinct. Text outside ASCII is escaped byte by byte in UTF-8, so one Cyrillic
    // letter takes two escapes.
    const std::pair<json, std::string> cases[] = {
        { json {
              { "search", nullptr }, { "page", 2 }, { "start_date", "2026-10-27T12:00:00.000Z" } },
            "?page=2&start_date=2026-10-27T12%3A00%3A00.000Z" },
        { json { { "search", "" } }, "?search=" },
        { json::object(), "" },
        { json::array({ "a" }), "" },
        { json(nullptr), "" },
        { json("page=1"), "" },
        { json { { "a", nullptr }, { "b", nullptr } }, "" },
        { json { { "b", true }, { "B", false }, { "a", json::array({ "x", "y" }) } },
            "?B=false&a=%5B%22x%22%2C%22y%22%5D&b=true" },
        { json { { "q", "a b&c=d+e" } }, "?q=a+b%26c%3Dd%2Be" },
        { json { { "q", "*-._~" } }, "?q=*-._%7E" },
        { json { { "q", "отчёт" } }, "?q=%D0%BE%D1%82%D1%87%D1%91%D1%82" },
        { json { { "q", "line\r\nnext" } }, "?q=line%0D%0Anext" },
        { json { { "k y", 1.5 }, { "n", json::object({ { "x", 1 } }) } },
            "?k+y=1.5&n=%7B%22x%22%3A1%7D" },
    };
    for (const auto &[query, expected] : cases)
        EXPECT_EQ(build_query_string(query), expected) << query.dump();
}

// Case is ignored, as "server.LOG" and "i.JPG" show. Only the last extension counts: "a.b.md" is
// markdown, while "archive.tar.gz" is looked up as "gz", which has no type here and falls back to
// application/octet-stream. An empty extension takes the same fallback, so there is a type to send
// for every name.
TEST(ServiceUploadType, ByTheExtensionAfterTheLastDot)
{
    const std::pair<const char *, const char *> cases[] = {
        { "notes.txt", "text/plain" },
        { "server.LOG", "text/plain" },
        { "a.b.md", "text/markdown" },
        { "t.csv", "text/csv" },
        { "p.HTM", "text/html" },
        { "p.html", "text/html" },
        { "d.json", "application/json" },
        { "r.pdf", "application/pdf" },
        { "x.zip", "application/zip" },
        { "Отчёт.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document" },
        { "s.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" },
        { "s.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation" },
        { "i.png", "image/png" },
        { "i.JPG", "image/jpeg" },
        { "i.jpeg", "image/jpeg" },
        { "i.gif", "image/gif" },
        { "i.webp", "image/webp" },
        { "txt", "text/plain" }, // no dot: the whole name is the extension
        { "name.", "application/octet-stream" },
        { "archive.tar.gz", "application/octet-stream" },
        { "", "application/octet-stream" },
    };
    for (const auto &[name, type] : cases)
        EXPECT_EQ(mime_type_for(name), type) << name;
}

// The extended name is preferred wherever it stands in the header, but an empty one counts as
// absent and lets the plain name through. With plain names the first one decides: when it is
// empty, the result is no name at all, even if a second one follows.
TEST(ServiceDisposition, ExtendedNameWinsPlainNameOnlyOnce)
{
    // Decoding here is percent decoding, not form decoding as in a query: "a+b%20c.txt" keeps its
    // plus and gains a space. The charset prefix may be missing. Broken escapes such as "%zz%4"
    // stay as text, and a byte that is not valid UTF-8, such as %FF, becomes the replacement
    // character EF BF BD, so the result is valid text.
    const std::pair<const char *, std::optional<std::string>> cases[] = {
        { "attachment; filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82.pdf; "
          "filename=\"report.pdf\"",
            "отчёт.pdf" },
        { "attachment; filename=\"report.pdf\"; filename*=UTF-8''%D0%BE.pdf", "о.pdf" },
        { "attachment; filename*=UTF-8''a+b%20c.txt", "a+b c.txt" },
        { "attachment; filename*=UTF-8''Q&A=1.txt", "Q&A=1.txt" },
        { "attachment; filename*=a%26b.txt", "a&b.txt" },
        { "attachment; filename*=UTF-8''", std::nullopt },
        { "attachment; filename*=UTF-8''; filename=x.txt", "x.txt" },
        { "attachment; filename*=UTF-8''%zz%4", "%zz%4" },
        { "attachment; filename*=UTF-8''%FF.txt", "\xEF\xBF\xBD.txt" },
        { "attachment; filename=\"report.pdf\"", "report.pdf" },
        { "attachment; filename=plain.txt", "plain.txt" },
        { "attachment; filename=\"\"; filename=\"x.pdf\"", std::nullopt },
        { "attachment; filename=\"a;b.txt\"", "a" },
        { "attachment;filename=\"a\\\"b.txt\"", "a\\\"b.txt" },
        { "attachment", std::nullopt },
        { "", std::nullopt },
        { "attachment; FILENAME=x.txt", std::nullopt },
    };
    for (const auto &[value, name] : cases)
        EXPECT_EQ(disposition_file_name(value), name) << value;
    // A tab is accepted as ordinary white space, while other control characters and bytes above
    // ASCII make the value not plain.
    EXPECT_TRUE(is_plain_header_value("attachment;\tfilename=\"a.txt\""));
    EXPECT_FALSE(is_plain_header_value("attachment; filename=\"\xD0\xBE.txt\""));
    // The escape \x01 ends only because "." is no hex digit. A letter from a to f or a digit right
    // after it would be read as part of the escape.
    EXPECT_FALSE(is_plain_header_value("attachment; filename=\"a\x01.txt\""));
}

// A name chosen by the model must stay inside its quotes: no line break reaches the header.
TEST(ServiceMultipart, PartHeadersCannotBeInjected)
{
    // Quotes and backslashes get a backslash in front, and CR and LF become %0D and %0A, each by
    // itself, so a lone one is caught as well as a pair. In the fourth name the quote can no
    // longer close the value and the breaks can no longer start a header, so the rest stays part
    // of the name. Letters outside ASCII go through as raw UTF-8.
    const std::pair<const char *, const char *> names[] = {
        { "report.pdf", "report.pdf" },
        { "say \"hi\".txt", "say \\\"hi\\\".txt" },
        { "back\\slash.txt", "back\\\\slash.txt" },
        { "a.txt\"\r\nContent-Type: text/html\r\n\r\nX",
            "a.txt\\\"%0D%0AContent-Type: text/html%0D%0A%0D%0AX" },
        { "only\nlf.txt", "only%0Alf.txt" },
        { "only\rcr.txt", "only%0Dcr.txt" },
        { "Отчёт за «май».docx", "Отчёт за «май».docx" },
        { "", "" },
    };
    for (const auto &[name, quoted] : names)
        EXPECT_EQ(quoted_part_name(name), QByteArray(quoted)) << name;

    MultipartForm form;
    // The leading space in " 7" must reach the body, which shows that values are not trimmed.
    form.fields = { { "partition", "per" }, { "parent", " 7" } };
    form.file_name = "evil\"\r\nX-Injected: 1.md";
    // The length is given by hand: 8 + 2 + 8 = 18 bytes. It has to change with the text, or the
    // content is cut short or read past its end. The line break inside shows that file bytes are
    // copied without the escaping used for names.
    form.bytes = QByteArray("line one\r\nline two", 18);
    // The fields come first in their given order and the file last. The form names no type for the
    // file, so text/markdown follows from the ".md" at the end of its name.
    const QByteArray body = multipart_body(form, "BOUNDARY");
    EXPECT_EQ(body,
        "--BOUNDARY\r\n"
        "Content-Disposition: form-data; name=\"partition\"\r\n\r\n"
        "per\r\n"
        "--BOUNDARY\r\n"
        "Content-Disposition: form-data; name=\"parent\"\r\n\r\n"
        " 7\r\n"
        "--BOUNDARY\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"evil\\\"%0D%0AX-Injected: "
        "1.md\"\r\n"
        "Content-Type: text/markdown\r\n\r\n"
        "line one\r\nline two\r\n"
        "--BOUNDARY--\r\n");
    // The words X-Injected do remain in the body, inside the quoted name. What must not occur is a
    // real line break before them, so the search includes it.
    EXPECT_FALSE(body.contains("\r\nX-Injected"));
    // Boundaries differ from form to form.
    EXPECT_NE(multipart_boundary(), multipart_boundary());
}

TEST(ServiceReplyData, JsonWhenItParsesElseTheText)
{
    EXPECT_EQ(status_and_data(200, R"({"a":1})"),
        json({ { "status", 200 }, { "data", { { "a", 1 } } } }));
    // An empty body does not parse as JSON, so data is an empty string and not null.
    EXPECT_EQ(status_and_data(204, ""), json({ { "status", 204 }, { "data", "" } }));
    EXPECT_EQ(status_and_data(502, "<html>Bad</html>"),
        json({ { "status", 502 }, { "data", "<html>Bad</html>" } }));
    // The three bytes in front are a UTF-8 byte order mark, which must not turn a valid reply into
    // text. The braces around 1 build the array [1].
    EXPECT_EQ(
        status_and_data(200, "\xEF\xBB\xBF[1]"), json({ { "status", 200 }, { "data", { 1 } } }));
    // A lone E9 is not valid UTF-8. It is replaced because a JSON string has to be valid UTF-8 to
    // be written out again.
    EXPECT_EQ(status_and_data(200, "caf\xE9"),
        json({ { "status", 200 }, { "data", "caf\xEF\xBF\xBD" } }));
}

TEST(ServiceLabels, TheLabelThatAnsweredGoesFirst)
{
    PreferredLabels labels;
    const ServiceRoute *webinar = service_route("webinar");
    // ASSERT stops the test here, since the lines below dereference the pointer and an unknown
    // service gives null.
    ASSERT_NE(webinar, nullptr);
    EXPECT_EQ(webinar->prefix, "/call/api");
    EXPECT_EQ(labels.order(*webinar), (std::vector<std::string> { "meet", "webinar" }));
    labels.remember("webinar", "webinar");
    EXPECT_EQ(labels.order(*webinar), (std::vector<std::string> { "webinar", "meet" }));
    labels.remember("webinar", "elsewhere"); // not a label of the route: the order stays
    // The later call replaced the remembered "webinar", so with no match among the labels the
    // route's own order applies again.
    EXPECT_EQ(labels.order(*webinar), (std::vector<std::string> { "meet", "webinar" }));
    EXPECT_EQ(service_route("Mail"), nullptr);
    EXPECT_EQ(service_route("mail")->labels, (std::vector<std::string_view> { "mail" }));
}

} // namespace
} // namespace velok::services
