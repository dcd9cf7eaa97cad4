// The PDF text module (pdf_module.h): poppler, linked here rather than into the program.
#include "agent/pdf_module.h"

#include <memory>
#include <mutex>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <type_traits>

namespace {

// Written once, by route_poppler_messages, and read by the handler registered there. That handler
// stays with poppler after velok_pdf_text returns, so the function pointed to has to remain
// callable.
velok::agent::PdfNote g_note = nullptr;

// Poppler's complaints go where the program says, once for the run.
void route_poppler_messages(velok::agent::PdfNote note)
{
    static std::once_flag once;
    // The first call's note is the one that stays: a later call passing a different note still
    // reports to the first.
    std::call_once(once, [note] {
        g_note = note;
        poppler::set_debug_error_function(
            [](const std::string &text, void *) {
                if (g_note)
                    g_note(text);
            },
            nullptr);
    });
}

} // namespace

extern "C" __attribute__((visibility("default"))) bool velok_pdf_text(
    const char *data, int size, velok::agent::PdfNote note, std::string &text, std::string &error)
{
    static_assert(std::is_same_v<decltype(&velok_pdf_text), velok::agent::PdfTextEntry>);
    route_poppler_messages(note);
    // Poppler reads from the caller's buffer without copying it, so `data` must stay valid until
    // `doc` is destroyed on return.
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(data, size));
    if (!doc) {
        error = "the file is no PDF document, or a damaged one";
        return false;
    }
    if (doc->is_locked()) {
        error = "the document is protected by a password";
        return false;
    }
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page)
            continue;
        const poppler::byte_array utf8 = page->text().to_utf8();
        // A page that cannot be created adds nothing, not even its line feed: with the second of
        // three missing, the result is "a\nc".
        if (i)
            text.push_back('\n');
        text.append(utf8.data(), utf8.size());
    }
    return true;
}
