// The CEF extension dictionaries as data: key, full name, description, type and, for
// strings, the longest value MEDIUM and STRONG accept. The order of the rows is the order
// in which a record writes its extensions.
#include "app/events/cef.hpp"

namespace orvel {

namespace {

using type_t = Cef::type_t;
// These aliases keep the type column of the tables short. The type is more than a label:
// Cef::store() hands it to CefCodec::form() to choose between plain text, bounded text and a typed
// value, and for a typed value it picks the cell that encodes the bytes. IP, IPV4 and IPV6 are
// separate types: "agt" is declared as IP, "src" as IPV4 and "c6a1" as IPV6. Moving a row from one
// to another therefore changes how its values are checked and stored, and also what Cef::type()
// reports for its full name.
constexpr type_t MAC = type_t::MAC, IP = type_t::IP, IPV4 = type_t::IPV4, IPV6 = type_t::IPV6;
// The integer types are divided between the tables: LONG and INT occur in version0, INT64 in
// version1. LONG serves "eventId" and the three custom numbers, INT the sizes, ports, process
// identifiers and counters. If the cell of such a type answers RANGE for a value, Cef::store()
// does not refuse it but keeps its text and notes the key in verbatim. A reader of the stored
// bytes thus cannot conclude from the type alone that they are binary.
constexpr type_t LONG = type_t::LONG, INT = type_t::INT, INT64 = type_t::INT64;
// STRING is the one type whose rows carry a length other than 0. That number matters when
// CefCodec::form() answers BOUNDED, since the value's size in bytes is then compared with it; a
// bounded row left at 0 would refuse every value, because empty ones are dropped earlier. FLOAT
// stands for the four custom floating-point numbers, DOUBLE for the four coordinates, and TIME for
// the eleven rows that close version0. Their 0 is a filler which the typed path of Cef::store()
// does not look at.
constexpr type_t FLOAT = type_t::FLOAT, DOUBLE = type_t::DOUBLE, STRING = type_t::STRING, TIME = type_t::TIME;

// Rows are grouped by type, and strings by rising length, but it is the position that shapes the
// output: "src" is the sixth row and gets rank 5, "spt" gets rank 20, so a record holding both
// writes "src" first. A row inserted in the middle moves all later ones back by one. Keys and full
// names match exactly, case included: "reason" is a key and "Reason" its full name. The
// description doubles as the warning when a value is refused; where it is empty, Cef::store()
// builds a message from the key instead.
const Cef::Entry version0[] = {
    {"amac", "agentMacAddress", "MAC address of the agent that processed the event", MAC, 0},
    {"dmac", "deviceMacAddress", "MAC address of the device that reported the event", MAC, 0},
    {"smac", "sourceMacAddress", "MAC address of the source of the event", MAC, 0},

    {"agt", "agentAddress", "IP address of the agent that processed the event", IP, 0},
    {"agentTranslatedAddress", "agentTranslatedAddress", "Translated IP address of the agent", IP, 0},

    {"src", "sourceAddress", "IPv4 address of the source of the event", IPV4, 0},
    {"dvc", "deviceAddress", "IPv4 address of the device that reported the event", IPV4, 0},
    {"dst", "destinationAddress", "IPv4 address of the destination of the event", IPV4, 0},
    {"sourceTranslatedAddress", "sourceTranslatedAddress", "Source IPv4 address after address translation", IPV4, 0},
    {"deviceTranslatedAddress", "deviceTranslatedAddress", "Device IPv4 address after address translation", IPV4, 0},

    {"c6a1", "deviceCustomIPv6Address1", "First custom IPv6 address of the device", IPV6, 0},
    {"c6a2", "deviceCustomIPv6Address2", "Second custom IPv6 address of the device", IPV6, 0},
    {"c6a3", "deviceCustomIPv6Address3", "Third custom IPv6 address of the device", IPV6, 0},
    {"c6a4", "deviceCustomIPv6Address4", "Fourth custom IPv6 address of the device", IPV6, 0},

    {"eventId", "eventId", "Identifier the device gives the event", LONG, 0},
    {"cn1", "deviceCustomNumber1", "First custom number of the device", LONG, 0},
    {"cn2", "deviceCustomNumber2", "Second custom number of the device", LONG, 0},
    {"cn3", "deviceCustomNumber3", "Third custom number of the device", LONG, 0},

    {"fsize", "fileSize", "Size of the file in bytes", INT, 0},
    {"oldFileSize", "oldFileSize", "Size of the file in bytes before the change", INT, 0},
    {"spt", "sourcePort", "Port number of the source", INT, 0},
    {"dpt", "destinationPort", "Port number of the destination", INT, 0},
    {"spid", "sourceProcessId", "Process identifier on the source", INT, 0},
    {"dvcpid", "deviceProcessId", "Identifier of the device process that raised the event", INT, 0},
    {"cnt", "baseEventCount", "Number of times the same event was seen", INT, 0},
    {"type", "type", "Kind of the event: 0 base, 1 aggregated, 2 correlation, 3 action", INT, 0},
    {"destinationTranslatedPort", "destinationTranslatedPort", "Destination port after address translation", INT, 0},
    {"sourceTranslatedPort", "sourceTranslatedPort", "Source port after address translation", INT, 0},
    {"in", "bytesIn", "Number of bytes received", INT, 0},
    {"dpid", "destinationProcessId", "Process identifier on the destination", INT, 0},
    {"deviceDirection", "deviceDirection", "Direction of the traffic: 0 inbound, 1 outbound", INT, 0},
    {"out", "bytesOut", "Number of bytes sent", INT, 0},

    {"cfp1", "deviceCustomFloatingPoint1", "First custom floating-point number of the device", FLOAT, 0},
    {"cfp2", "deviceCustomFloatingPoint2", "Second custom floating-point number of the device", FLOAT, 0},
    {"cfp3", "deviceCustomFloatingPoint3", "Third custom floating-point number of the device", FLOAT, 0},
    {"cfp4", "deviceCustomFloatingPoint4", "Fourth custom floating-point number of the device", FLOAT, 0},

    {"slat", "sourceGeoLatitude", "", DOUBLE, 0},
    {"slong", "sourceGeoLongitude", "", DOUBLE, 0},
    {"dlat", "destinationGeoLatitude", "Latitude of the destination", DOUBLE, 0},
    {"dlong", "destinationGeoLongitude", "Longitude of the destination", DOUBLE, 0},

    {"av", "agentVersion", "Version of the agent", STRING, 31},
    {"proto", "transportProtocol", "Transport protocol of the connection, such as TCP or UDP", STRING, 31},
    {"app", "applicationProtocol", "Application protocol, such as HTTP or SMTP", STRING, 31},

    {"aid", "agentId", "Identifier of the agent", STRING, 40},
    {"externalId", "externalId", "Identifier the originating device uses for the event", STRING, 40},

    {"act", "deviceAction", "Action the device took", STRING, 63},
    {"outcome", "eventOutcome", "Result of the event, such as success or failure", STRING, 63},
    {"at", "agentType", "Kind of the agent", STRING, 63},

    {"dvchost", "deviceHostName", "Host name of the device, fully qualified where known", STRING, 100},

    {"fname", "filename", "Name of the file, without its path", STRING, 128},
    {"deviceeventId", "deviceeventId", "Event identifier of the device", STRING, 128},
    {"flexDate1Label", "flexDate1Label", "Label of the flexible date field", STRING, 128},
    {"deviceInboundInterface", "deviceInboundInterface", "Interface the traffic entered the device by", STRING, 128},
    {"deviceOutboundInterface", "deviceOutboundInterface", "Interface the traffic left the device by", STRING, 128},
    {"flexString1Label", "flexString1Label", "Label of the first flexible string", STRING, 128},
    {"flexString2Label", "flexString2Label", "Label of the second flexible string", STRING, 128},

    {"customerExternalID", "customerExternalID", "", STRING, 200},
    {"agentZoneExternalID", "agentZoneExternalID", "", STRING, 200},
    {"deviceZoneExternalID", "deviceZoneExternalID", "", STRING, 200},
    {"sourceZoneExternalID", "sourceZoneExternalID", "", STRING, 200},
    {"destinationZoneExternalID", "destinationZoneExternalID", "", STRING, 200},
    {"agentTranslatedZoneExternalID", "agentTranslatedZoneExternalID", "", STRING, 200},
    {"deviceTranslatedZoneExternalID", "deviceTranslatedZoneExternalID", "", STRING, 200},
    {"sourceTranslatedZoneExternalID", "sourceTranslatedZoneExternalID", "", STRING, 200},
    {"destinationTranslatedZoneExternalID", "destinationTranslatedZoneExternalID", "", STRING, 200},

    {"fileHash", "fileHash", "Hash of the file", STRING, 255},
    {"oldFileHash", "oldFileHash", "Hash of the file before the change", STRING, 255},
    {"dtz", "deviceTimeZone", "Time zone of the device", STRING, 255},
    {"sntdom", "sourceNtDomain", "Windows domain of the source", STRING, 255},
    {"deviceNtDomain", "deviceNtDomain", "Windows domain of the device", STRING, 255},
    {"dntdom", "destinationNtDomain", "Windows domain of the destination", STRING, 255},
    {"atz", "agentTimeZone", "Time zone of the agent", STRING, 255},
    {"agentNtDomain", "agentNtDomain", "Windows domain of the agent", STRING, 255},
    {"deviceExternalId", "deviceExternalId", "Name that identifies the device uniquely", STRING, 255},
    {"agentDnsDomain", "agentDnsDomain", "DNS domain of the agent", STRING, 255},
    {"deviceDnsDomain", "deviceDnsDomain", "DNS domain of the device", STRING, 255},
    {"sourceDnsDomain", "sourceDnsDomain", "DNS domain of the source", STRING, 255},
    {"destinationDnsDomain", "destinationDnsDomain", "DNS domain of the destination", STRING, 255},

    {"oldFileName", "oldFileName", "Name of the file before the change", STRING, 1023},
    {"fileType", "fileType", "Kind of the file, such as pipe or socket", STRING, 1023},
    {"filePermission", "filePermission", "Permissions of the file", STRING, 1023},
    {"fileId", "fileId", "Identifier of the file, such as its inode", STRING, 1023},
    {"sproc", "sourceProcessName", "Name of the process on the source", STRING, 1023},
    {"oldFilePermission", "oldFilePermission", "Permissions of the file before the change", STRING, 1023},
    {"oldFileType", "oldFileType", "Kind of the file before the change", STRING, 1023},
    {"requestCookies", "requestCookies", "Cookies of the request", STRING, 1023},
    {"oldFileId", "oldFileId", "Identifier of the file before the change", STRING, 1023},
    {"ahost", "agentHostName", "Host name of the agent", STRING, 1023},
    {"requestClientApplication", "requestClientApplication", "User agent of the request", STRING, 1023},
    {"sourceServiceName", "sourceServiceName", "Service that produced the event on the source", STRING, 1023},
    {"requestMethod", "requestMethod", "Method of the request, such as GET or POST", STRING, 1023},
    {"destinationServiceName", "destinationServiceName", "Service the event was aimed at", STRING, 1023},
    {"dproc", "destinationProcessName", "Name of the process on the destination", STRING, 1023},
    {"duid", "destinationUserId", "Identifier of the user on the destination", STRING, 1023},
    {"deviceFacility", "deviceFacility", "Facility of the device that produced the event", STRING, 1023},
    {"msg", "message", "Free text about the event", STRING, 1023},
    {"deviceProcessName", "deviceProcessName", "Name of the device process that raised the event", STRING, 1023},
    {"filePath", "filePath", "Full path of the file, its name included", STRING, 1023},
    {"reason", "Reason", "Why the event was raised", STRING, 1023},
    {"oldFilePath", "oldFilePath", "Full path of the file before the change", STRING, 1023},
    {"suser", "sourceUserName", "Name of the user on the source", STRING, 1023},
    {"cn1Label", "deviceCustomNumber1Label", "Label of the first custom number", STRING, 1023},
    {"cn2Label", "deviceCustomNumber2Label", "Label of the second custom number", STRING, 1023},
    {"cn3Label", "deviceCustomNumber3Label", "Label of the third custom number", STRING, 1023},
    {"cs1Label", "deviceCustomString1Label", "Label of the first custom string", STRING, 1023},
    {"cs2Label", "deviceCustomString2Label", "Label of the second custom string", STRING, 1023},
    {"cs3Label", "deviceCustomString3Label", "Label of the third custom string", STRING, 1023},
    {"cs4Label", "deviceCustomString4Label", "Label of the fourth custom string", STRING, 1023},
    {"cs5Label", "deviceCustomString5Label", "Label of the fifth custom string", STRING, 1023},
    {"cs6Label", "deviceCustomString6Label", "Label of the sixth custom string", STRING, 1023},
    {"request", "requestUrl", "URL of the request, with its scheme", STRING, 1023},
    {"c6a1Label", "deviceCustomIPv6Address1Label", "Label of the first custom IPv6 address", STRING, 1023},
    {"c6a3Label", "deviceCustomIPv6Address3Label", "Label of the third custom IPv6 address", STRING, 1023},
    {"c6a4Label", "deviceCustomIPv6Address4Label", "Label of the fourth custom IPv6 address", STRING, 1023},
    {"cfp1Label", "deviceCustomFloatingPoint1Label", "Label of the first custom floating-point number", STRING, 1023},
    {"cfp2Label", "deviceCustomFloatingPoint2 Label", "Label of the second custom floating-point number", STRING, 1023},
    {"cfp3Label", "deviceCustomFloatingPoint3Label", "Label of the third custom floating-point number", STRING, 1023},
    {"cfp4Label", "deviceCustomFloatingPoint4Label", "Label of the fourth custom floating-point number", STRING, 1023},
    {"deviceCustomDate1Label", "deviceCustomDate1Label", "Label of the first custom date", STRING, 1023},
    {"deviceCustomDate2Label", "deviceCustomDate2Label", "Label of the second custom date", STRING, 1023},
    {"cat", "deviceEventCategory", "Category the device gives the event", STRING, 1023},
    {"suid", "sourceUserId", "Identifier of the user on the source", STRING, 1023},
    {"spriv", "sourceUserPrivileges", "Privileges of the user on the source", STRING, 1023},
    {"duser", "destinationUserName", "Name of the user on the destination", STRING, 1023},
    {"shost", "sourceHostName", "Host name of the source", STRING, 1023},
    {"dhost", "destinationHostName", "Host name of the destination", STRING, 1023},
    {"dpriv", "destinationUserPrivileges", "Privileges of the user on the destination", STRING, 1023},
    {"flexString1", "flexString1", "First flexible string", STRING, 1023},
    {"flexString2", "flexString2", "Second flexible string", STRING, 1023},

    {"customerURI", "customerURI", "", STRING, 2048},
    {"agentZoneURI", "agentZoneURI", "", STRING, 2048},
    {"agentTranslatedZoneURI", "agentTranslatedZoneURI", "", STRING, 2048},
    {"sourceZoneURI", "sourceZoneURI", "Network zone of the source", STRING, 2048},
    {"deviceZoneURI", "deviceZoneURI", "Network zone of the device", STRING, 2048},
    {"requestContext", "requestContext", "Context of the request, such as its referring page", STRING, 2048},
    {"destinationZoneURI", "destinationZoneURI", "Network zone of the destination", STRING, 2048},
    {"deviceTranslatedZoneURI", "deviceTranslatedZoneURI", "Translated network zone of the device", STRING, 2048},
    {"sourceTranslatedZoneURI", "sourceTranslatedZoneURI", "Translated network zone of the source", STRING, 2048},
    {"destinationTranslatedZoneURI", "destinationTranslatedZoneURI", "Translated network zone of the destination",
     STRING, 2048},

    {"rawEvent", "rawEvent", "", STRING, 4000},
    {"cs1", "deviceCustomString1", "First custom string of the device", STRING, 4000},
    {"cs2", "deviceCustomString2", "Second custom string of the device", STRING, 4000},
    {"cs3", "deviceCustomString3", "Third custom string of the device", STRING, 4000},
    {"cs4", "deviceCustomString4", "Fourth custom string of the device", STRING, 4000},
    {"cs5", "deviceCustomString5", "Fifth custom string of the device", STRING, 4000},
    {"cs6", "deviceCustomString6", "Sixth custom string of the device", STRING, 4000},

    {"fileCreateTime", "fileCreateTime", "When the file was created", TIME, 0},
    {"oldFileCreateTime", "oldFileCreateTime", "When the file was created, before the change", TIME, 0},
    {"fileModificationTime", "fileModificationTime", "When the file was last changed", TIME, 0},
    {"oldFileModificationTime", "oldFileModificationTime", "When the file was changed, before the change", TIME, 0},
    {"art", "agentReceiptTime", "When the agent received the event", TIME, 0},
    {"start", "startTime", "When the activity of the event began", TIME, 0},
    {"rt", "deviceReceiptTime", "When the device received the event", TIME, 0},
    {"end", "endTime", "When the activity of the event ended", TIME, 0},
    {"deviceCustomDate1", "deviceCustomDate1", "First custom date of the device", TIME, 0},
    {"deviceCustomDate2", "deviceCustomDate2", "Second custom date of the device", TIME, 0},
    {"flexDate1", "flexDate1", "Flexible date of the event", TIME, 0},
};

// Cef::find() turns to these rows after version0 and just while the record's number is above 0;
// the STRONG check in Cef::prepare() is narrower and wants exactly 1.0. Their ranks continue at
// 157, so "customerKey" is written behind every version0 key and "threatAttackID", ten rows on,
// has rank 167. The full names contain blanks, unlike the keys: in MEDIUM mode, setting "Threat
// actor" stores the value under "threatActor", and that key is what the writer puts in the line. A
// full name that version0 also had would lead to the version0 key.
const Cef::Entry version1[] = {
    {"customerKey", "Customer Key", "Key of the customer", INT64, 0},
    {"sZoneKey", "Source Zone Key", "Key of the source zone", INT64, 0},
    {"agentZoneKey", "Agent Zone Key", "Key of the agent zone", INT64, 0},
    {"deviceZoneKey", "Device Zone Key", "Key of the device zone", INT64, 0},
    {"dZoneKey", "Destination Zone Key", "Key of the destination zone", INT64, 0},
    {"sTranslatedZoneKey", "Source Translated Zone Key", "Key of the translated source zone", INT64, 0},
    {"agentTranslatedZoneKey", "Agent Translated Zone Key", "Key of the translated agent zone", INT64, 0},
    {"deviceTranslatedZoneKey", "Device Translated Zone Key", "Key of the translated device zone", INT64, 0},
    {"dTranslatedZoneKey", "Destination Translated Zone Key", "Key of the translated destination zone", INT64, 0},
    {"reportedDuration", "Reported Duration", "How long the reported activity lasted", INT64, 0},
    {"threatAttackID", "Threat Attack ID", "Identifier of the attack technique", STRING, 32},
    {"threatActor", "Threat actor", "Who is behind the threat", STRING, 40},
    {"reportedResourceName", "Reported Resource Name", "Name of the reported resource", STRING, 64},
    {"reportedResourceType", "Reported Resource Type", "Kind of the reported resource", STRING, 64},
    {"reportedResourceGroupName", "Reported ResourceGroup Name", "Group of the reported resource", STRING, 128},
    {"frameworkName", "Framework Name", "Name of the threat framework", STRING, 256},
    {"reportedResourceID", "Reported Resource ID", "Identifier of the reported resource", STRING, 256},
};

// The count makes a lost or doubled row stop the build instead of quietly changing what records
// accept. It is the sum of 14 address rows (3 MAC, 2 IP, 5 IPV4, 4 IPV6), 18 integers (4 LONG, 14
// INT), 8 floating-point rows, 106 strings and 11 times: 14 + 18 + 8 + 106 + 11 = 157. It must be
// changed together with the table. Only the number is checked, so a key that replaces another, two
// swapped rows or a key entered twice in place of a different one would still compile.
static_assert(std::size(version0) == 157);
// Ten INT64 rows and seven STRING rows make 17. With the 157 above, the two tables give ranks 0 to
// 173, well within the 16-bit counter in the Cef constructor. Adding a row here means raising this
// number, while the ranks of version0 stay as they are because its rows are counted first. A new
// row at the end leaves the order of existing keys untouched; one placed higher up moves the rows
// below it in the written line.
static_assert(std::size(version1) == 17);

} // namespace

// The arrays have internal linkage, so code in other files reaches them through these two
// functions. The span takes its size from the array, which is why the constructor can reserve room
// for 157 entries without a separate count. It owns nothing and copies no row, yet it may be kept
// for as long as the program runs, because the array has static storage. The rows are const and
// shared by all records; the mode and number of a record decide how they apply, not the table.
std::span<const Cef::Entry> Cef::entriesV0() noexcept { return version0; }
// The same kind of view over the 17 version 1 rows. It does not look at any record's number, so
// the Cef constructor loads these rows into every record and leaves the choice to Cef::find(),
// which tests the number at each lookup. A record whose number changes later therefore needs no
// reloading. The constructor must go through the version0 span before this one: that order gives
// version0 the lower ranks and lets its full names win in nameIndex, where the first entry for a
// name stays.
std::span<const Cef::Entry> Cef::entriesV1() noexcept { return version1; }

} // namespace orvel
