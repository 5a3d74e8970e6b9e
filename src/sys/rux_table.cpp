#include "sys/rux.hpp"

namespace qel {

// Generic zones.
const std::array<std::string_view, 90> RUX::generalNames = {
    "app",         "biz",         "cat",        "com",        "edu",        "eus",        "gov",        "int",
    "mil",         "net",         "one",        "ong",        "onl",        "ooo",        "org",        "pro",
    "red",         "ren",         "tel",        "xxx",        "xyz",        "gold",       "rent",       "name",
    "aero",        "mobi",        "jobs",       "info",       "coop",       "asia",       "army",       "pics",
    "pink",        "plus",        "porn",       "post",       "prof",       "qpon",       "rest",       "rich",
    "site",        "yoga",        "zone",       "local",      "rehab",      "press",      "poker",      "parts",
    "party",       "audio",       "archi",      "dance",      "actor",      "adult",      "photo",      "pizza",
    "place",       "travel",      "review",     "repair",     "report",     "racing",     "photos",     "physio",
    "online",      "museum",      "agency",     "active",     "reviews",    "rentals",    "recipes",    "organic",
    "academy",     "auction",     "plumbing",   "pharmacy",   "airforce",   "attorney",   "partners",   "pictures",
    "feedback",    "property",    "republican", "associates", "apartments", "accountant", "properties", "photography",
    "accountants", "productions",
};

// Country-code and internationalised zones.
const std::array<std::string_view, 261> RUX::nationalNames = {
    "ac",  "ad",  "ae",  "af",  "ag",  "ai",   "al", "am", "an", "ao", "aq", "ar", "as", "at",  "au",  "aw",  "ax",
    "az",  "ba",  "bb",  "bd",  "be",  "bf",   "bg", "bh", "bi", "bj", "bm", "bn", "bo", "br",  "bs",  "bt",  "bv",
    "bw",  "by",  "bz",  "ca",  "cc",  "cd",   "cf", "cg", "ch", "ci", "ck", "cl", "cm", "cn",  "co",  "cr",  "cu",
    "cv",  "cx",  "cy",  "cz",  "dd",  "de",   "dj", "dk", "dm", "do", "dz", "ec", "ee", "eg",  "er",  "es",  "et",
    "eu",  "fi",  "fj",  "fk",  "fm",  "fo",   "fr", "ga", "gb", "gd", "ge", "gf", "gg", "gh",  "gi",  "gl",  "gm",
    "gn",  "gp",  "gq",  "gr",  "gs",  "gt",   "gu", "gw", "gy", "hk", "hm", "hn", "hr", "ht",  "hu",  "id",  "ie",
    "il",  "im",  "in",  "io",  "iq",  "ir",   "is", "it", "je", "jm", "jo", "jp", "ke", "kg",  "kh",  "ki",  "km",
    "kn",  "kp",  "kr",  "kw",  "ky",  "kz",   "la", "lb", "lc", "li", "lk", "lr", "ls", "lt",  "lu",  "lv",  "ly",
    "ma",  "mc",  "md",  "me",  "mg",  "mh",   "mk", "ml", "mm", "mn", "mo", "mp", "mq", "mr",  "ms",  "mt",  "mu",
    "mv",  "mw",  "mx",  "my",  "mz",  "na",   "nc", "ne", "nf", "ng", "ni", "nl", "no", "np",  "nr",  "nu",  "nz",
    "om",  "pa",  "pe",  "pf",  "pg",  "ph",   "pk", "pl", "pm", "pn", "pr", "ps", "pt", "pw",  "py",  "qa",  "re",
    "ro",  "rs",  "ru",  "рф",  "ру",  "су",   "rw", "sa", "sb", "sc", "sd", "se", "sg", "sh",  "si",  "sj",  "sk",
    "sl",  "sm",  "sn",  "so",  "sr",  "st",   "su", "sv", "sy", "sz", "tc", "td", "tf", "tg",  "th",  "tj",  "tk",
    "tl",  "tm",  "tn",  "to",  "tp",  "tr",   "tt", "tv", "tw", "tz", "ua", "ug", "uk", "us",  "uy",  "uz",  "va",
    "vc",  "ve",  "vg",  "vi",  "vn",  "vu",   "wf", "ws", "ye", "yt", "za", "zm", "zw", "krd", "укр", "срб", "мон",
    "бел", "ком", "нет", "биз", "орг", "инфо",
};

} // namespace qel
