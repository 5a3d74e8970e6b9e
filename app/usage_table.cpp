// The usage text of ezo: a printf format whose one conversion is the program name.
#include "app/startup.hpp"

namespace orvel::startup {

// Assembles the complete help text at compile time from adjacent string literals, which the
// compiler joins into one constant array. A few macros supply the terminal colour sequences, the
// line end and two row shapes, and the list below is built from those rows. The colour sequences
// are part of the array itself, so nothing here chooses between coloured and plain output. The
// macros are undefined after use, which keeps such short names from touching later code in the
// same translation unit.
#define GREEN_BOLD "\x1b[32m\x1b[1m"
#define BLUE_BOLD "\x1b[34m\x1b[1m"
#define YELLOW_BOLD "\x1b[33m\x1b[1m"
#define BOLD "\x1b[1m"
// Clears colour and bold together. Each styled piece has to end with it, or its style would run on
// into the text that follows.
#define RESET "\x1b[0m"
#define EOL "\n" // as this platform's console lines end
// One option row: a yellow plus, the description, then the syntax in bold. Both arguments must be
// string literals, because they are joined only by standing next to each other. ENTRY("Name:",
// "[-n]") prints as "+ Name: [-n]" and ends its own line; the extra EOL before most rows makes the
// blank line between them.
#define ENTRY(description, syntax) YELLOW_BOLD "+" RESET " " description " " BOLD syntax RESET EOL
// The accepted values, indented on the line under their row. It needs no line end in front because
// ENTRY has already written one.
#define VALUES(values) GREEN_BOLD "  -" RESET " " values EOL

// The text is read as a format, so a percent sign meant for the reader is doubled: "%%m/%%d/%%Y"
// prints as "%m/%d/%Y". A single one in a new row would be taken as another conversion with no
// argument behind it. The extern declaration in the header gives this const array external
// linkage; without it the array would be private to this translation unit.
const char usage[] = EOL GREEN_BOLD
    "usage:" RESET " %s [-V | --version] [-H | --info] [<args>]" EOL EOL EOL BLUE_BOLD
    "[FLAGS]" RESET EOL ENTRY("Flag for convert date:", "[-date | --date]")
        EOL ENTRY("Flag for convert bytes:", "[-bytes | --bytes]")
            EOL ENTRY("Flag for convert seconds:", "[-seconds | --seconds]")
                EOL ENTRY("Flag for convert notation:", "[-notation | --notation]")
                    EOL ENTRY("Flag for convert currency at CoinGecko rates:", "[-currency | --currency]")
                        EOL ENTRY("Flag for using the paid CoinGecko API plan (with -apiKey):", "[-apiPro | --apiPro]")
                            EOL ENTRY("Flag for generating headers when parsing CSV files:", "[-header | --header]")
                                EOL ENTRY("Flag for generating a readable file format (XML or JSON):",
                                          "[-prettify | --prettify]")
                                    EOL ENTRY("Display application version:", "[-version | --version | -V]")
                                        EOL ENTRY("Display information about available application functions:",
                                                  "[-info | --info | -H]") EOL BLUE_BOLD
    "[ARGS]" RESET EOL ENTRY("CEF file parsing mode:",
                             "[-cef <value> | --cef=<value>]") VALUES("(LOW | MEDIUM | STRONG)")
        EOL ENTRY("Format of the file from which reading is performed:", "[-from <value> | --from=<value>]") VALUES(
            "(XML | JSON | INI | YAML | CSV | CEF | SYSLOG | GROK | TEXT | BASE64)")
            EOL ENTRY("File format to which the writing is made:", "[-to <value> | --to=<value>]") VALUES(
                "(XML | JSON | INI | YAML | CSV | CEF | SYSLOG | TEXT | BASE64 | MD5 | SHA1 | SHA224 | SHA256 | SHA384 "
                "| SHA512)") EOL ENTRY("Format date (if required):",
                                       "[-formatDate \"<value>\" | --formatDate=\"<value>\"]")
                VALUES("( %%m/%%d/%%Y %%H:%%M:%%S | %%H:%%M:%%S %%d.%%m.%%Y | ... )") EOL ENTRY(
                    "Logging level (if required):", "[-logLevel <value> | --logLevel=<value>]")
                    VALUES("( 0 = NONE | 1 = INFO | 2 = WARNING | 3 = CRITICAL | 4 = INFO and WARNING | 5 = INFO and "
                           "CRITICAL | 6 = WARNING CRITICAL | 7 = ALL)") EOL ENTRY(
                        "Hash-based message authentication code:", "[-hmac <value> | --hmac=<value>]")
                        EOL ENTRY("CoinGecko API key for currency conversion (if required):",
                                  "[-apiKey <value> | --apiKey=<value>]")
                            EOL ENTRY("CA file with trusted root certificates for the CoinGecko connection:",
                                      "[-ca <value> | --ca=<value>]")
                                EOL ENTRY("Directory with trusted root certificates (with -ca):",
                                          "[-capath <value> | --capath=<value>]")
                                    EOL ENTRY("File address for writing logs (if required):",
                                              "[-log <value> | --log=<value>]")
                                        EOL ENTRY("File or directory address for saving converted files:",
                                                  "[-dest <value> | --dest=<value>]")
                                            EOL ENTRY("Separator for parsing CSV files (default: \";\"):",
                                                      "[-delim <value> | --delim=<value>]")
                                                EOL ENTRY("Address of the file or directory with files to convert:",
                                                          "[-src <value> | --src=<value>]")
                                                    EOL ENTRY("Address of the file in JSON format with GROK templates:",
                                                              "[-patterns <value> | --patterns=<value>]")
                                                        EOL ENTRY("Date format for generating date from UnixTimeStamp:",
                                                                  "[-formatDate <value> | --formatDate=<value>]")
                                                            EOL ENTRY("Address of the file with the regular expression "
                                                                      "in GROK format:",
                                                                      "[-express <value> | --express=<value>]") EOL;

// Taken here because the header declares the array without a bound, so sizeof cannot be used
// elsewhere. The subtraction drops the terminating zero. It is the length of the format, not of
// the printed text: for the name "ezo", "%s" grows by one character and the twelve doubled percent
// signs each shrink by one, so the output is 11 characters shorter.
const size_t usageSize = sizeof(usage) - 1;

#undef GREEN_BOLD
#undef BLUE_BOLD
#undef YELLOW_BOLD
#undef BOLD
#undef RESET
#undef EOL
#undef ENTRY
#undef VALUES

} // namespace orvel::startup
