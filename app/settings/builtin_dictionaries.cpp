/*
 * Places the JSON dictionaries inside the program's binary and offers them as a table of language
 * codes and text views. The assembler copies each file between two labels, and the distance
 * between those labels gives its length. Nothing is read from disk or parsed here at run time.
 */
#include "settings/i18n.h"

// The front-end's dictionary files, linked in byte for byte; VELOK_I18N_DIR is src/i18n.
#define VELOK_DICTIONARY(code)                                                                     \
    asm(".section .rodata\n"                                                                       \
        ".balign 16\n"                                                                             \
        "velok_dict_" #code ":\n"                                                                  \
        ".incbin \"" VELOK_I18N_DIR "/" #code ".json\"\n"                                          \
        "velok_dict_" #code "_end:\n"                                                              \
        ".previous\n");                                                                            \
    extern "C" const char velok_dict_##code[] asm("velok_dict_" #code);                            \
    extern "C" const char velok_dict_##code##_end[] asm("velok_dict_" #code "_end");

// Each line needs a file of that name at build time. A new language must be added both here and to
// the table below: here alone it is never found, there alone its symbols are undeclared.
VELOK_DICTIONARY(en)
VELOK_DICTIONARY(de)
VELOK_DICTIONARY(fr)
VELOK_DICTIONARY(es)
VELOK_DICTIONARY(it)
VELOK_DICTIONARY(pt)
VELOK_DICTIONARY(pl)
VELOK_DICTIONARY(uk)
VELOK_DICTIONARY(tr)
VELOK_DICTIONARY(kk)
VELOK_DICTIONARY(zh)
VELOK_DICTIONARY(ja)
VELOK_DICTIONARY(ko)

namespace velok::settings {

// The length is the end label minus the start label, so a file of 120 bytes gives a view of 120.
// No zero byte is added after the text, so it must be read by its length.
#define VELOK_ENTRY(code)                                                                          \
    BuiltinDictionary                                                                              \
    {                                                                                              \
#code,                                                                                     \
            std::string_view(                                                                      \
                velok_dict_##code, std::size_t(velok_dict_##code##_end - velok_dict_##code))       \
    }

const BuiltinDictionary *builtin_dictionaries(std::size_t &count)
{
    static const BuiltinDictionary table[] = { VELOK_ENTRY(en), VELOK_ENTRY(de), VELOK_ENTRY(fr),
        VELOK_ENTRY(es), VELOK_ENTRY(it), VELOK_ENTRY(pt), VELOK_ENTRY(pl), VELOK_ENTRY(uk),
        VELOK_ENTRY(tr), VELOK_ENTRY(kk), VELOK_ENTRY(zh), VELOK_ENTRY(ja), VELOK_ENTRY(ko) };
    count = std::size(table);
    return table;
}

} // namespace velok::settings
