// The code set of the run: the OEM code page of the user's locale, mapped
// to an 8-bit code-set number.
#include "syss/codeset.h"

#include "text_codeset_locale.h"

#include <locale.h>
#include <string.h>

namespace {

// The code-page number as text, overwritten by every query.
char codepage_text[6];

TEXT_cs_locale_calls calls = {nullptr, nullptr};

struct CodepageRow {
    const char *text;
    OM_codeset codeset;
};

// Compared in this order, each against the whole text.
constexpr CodepageRow kCodepages[] = {
    {"437", OM_CODESET_CP437},  {"932", OM_CODESET_CP932}, {"850", OM_CODESET_CP850},
    {"866", OM_CODESET_CP866},  {"852", OM_CODESET_CP852}, {"862", OM_CODESET_CP862},
    {"1252", OM_CODESET_CP850},
};

LCID user_default_lcid() {
    return calls.user_default_lcid ? calls.user_default_lcid() : GetUserDefaultLCID();
}

int locale_info(LCID locale, LCTYPE type, LPSTR data, int size) {
    return calls.locale_info ? calls.locale_info(locale, type, data, size)
                             : GetLocaleInfoA(locale, type, data, size);
}

} // namespace

extern "C" TEXT_cs_locale_calls TEXT__cs_set_locale_calls(TEXT_cs_locale_calls replacement) {
    TEXT_cs_locale_calls previous = calls;
    calls = replacement;
    return previous;
}

extern "C" OM_codeset TEXT_cs_get_codeset(const char **codepage) {
    // The user's locale for everything but number formatting.
    setlocale(LC_ALL, "");
    setlocale(LC_CTYPE, "");
    setlocale(LC_NUMERIC, "C");

    memset(codepage_text, 0, sizeof codepage_text);
    if (locale_info(user_default_lcid(), LOCALE_IDEFAULTCODEPAGE, codepage_text,
                    static_cast<int>(sizeof codepage_text)) == 0)
        codepage_text[0] = '\0';
    codepage_text[sizeof codepage_text - 1] = '\0';
    if (codepage != nullptr)
        *codepage = codepage_text;

    for (const CodepageRow &row : kCodepages) {
        if (strcmp(codepage_text, row.text) == 0)
            return row.codeset;
    }
    return OM_CODESET_UNSUPPORTED;
}
