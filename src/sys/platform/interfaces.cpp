/*
 * Reports the host's network adapters and its neighbour table. Adapter addresses and hardware
 * addresses come from walking the system's interface list, neighbours from a dump requested over a
 * netlink socket, and descriptions from sysfs. The list queries clear their output first and give
 * an error code when they return false, while a missing description is simply an empty text.
 * Interface lists and descriptors are held by owning objects, so every early return releases them.
 */
#include "sys/platform/interfaces.hpp"
#include "sys/platform/inet.hpp"
#include "sys/platform/posix.hpp"
#include "sys/platform/sockets.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qel::platform {

namespace {

using posix::retry;

// A neighbour table is a few hundred rows on a busy host; more than this is not a table we trust.
constexpr size_t kNeighbourLimit = 65536;
// The kernel answers a dump at once; a silent socket must not hold the caller.
constexpr time_t kNetlinkWaitSeconds = 2;
// Descriptions are at most IFALIASZ (256) bytes.
constexpr size_t kAliasLimit = 256;

// Lets the smart pointer free the whole linked list through its head; entries must not be used
// after that.
struct IfAddrsFree {
    void operator()(ifaddrs* list) const noexcept { ::freeifaddrs(list); }
};
using IfAddrsList = std::unique_ptr<ifaddrs, IfAddrsFree>;

// Ownership passes to `list` only on success; `error` is written only on failure.
bool readList(IfAddrsList& list, int& error) {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0) {
        error = errno;
        return false;
    }
    list.reset(head);
    return true;
}

// Owns one descriptor and closes it on leaving the scope. A negative number, as a failed open
// gives, is held but not closed.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same number twice, perhaps after it had been reused for another file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd; }

private:
    int fd;
};

// One RTM_NEWNEIGH message into a row; false when it is of another family or has no address.
bool readNeighbour(const nlmsghdr* header, int32_t family, Neighbour& row) {
    // The message must be long enough for its fixed body before any field of that body is read.
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return false;
    const auto* body = static_cast<const ndmsg*>(NLMSG_DATA(header));
    if (body->ndm_family != family) return false;
    const size_t size = addressBytes(family);
    bool found = false;
    // What remains after both headers is attributes. A message of 48 bytes has 20 left after 28: 8
    // for an IPv4 address with its 4-byte header, and 12 for a six-byte hardware address, padded
    // from 10.
    int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
    for (auto* attribute =
             reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(body) + NLMSG_ALIGN(sizeof(ndmsg)));
         RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        const size_t payload = RTA_PAYLOAD(attribute);
        // Requiring the exact size keeps the copy within the family's address length.
        if (attribute->rta_type == NDA_DST && payload == size) {
            std::memcpy(row.address.data(), RTA_DATA(attribute), size);
            found = true;
        } else if (attribute->rta_type == NDA_LLADDR && payload >= row.mac.size()) {
            // A longer hardware address is cut to the row's size; a shorter one is passed over and
            // leaves these fields as they were.
            std::memcpy(row.mac.data(), RTA_DATA(attribute), row.mac.size());
            row.macLength = static_cast<uint8_t>(row.mac.size());
        }
    }
    return found;
}

} // namespace

bool adapterAddresses(int32_t family, std::vector<AdapterAddress>& out, int& error) {
    out.clear();
    if (addressBytes(family) == 0) {
        error = EAFNOSUPPORT;
        return false;
    }
    IfAddrsList list;
    if (!readList(list, error)) return false;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        // An interface without an assigned address can appear with a null one. An interface with
        // several addresses has an entry for each, so its name may repeat in the result.
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
        SocketAddress address;
        if (copyAddress(entry->ifa_addr, family, address)) out.push_back({entry->ifa_name, addressText(address)});
    }
    return true;
}

bool adapterHardware(std::vector<AdapterHardware>& out, int& error) {
    out.clear();
    IfAddrsList list;
    if (!readList(list, error)) return false;
    for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr || entry->ifa_addr->sa_family != AF_PACKET)
            continue;
        sockaddr_ll link{};
        // Copied into a real link-layer structure, so its fields are not read through the generic
        // address type.
        std::memcpy(&link, entry->ifa_addr, sizeof(link));
        AdapterHardware row{entry->ifa_name, {}};
        if (link.sll_halen < row.mac.size()) continue;
        std::memcpy(row.mac.data(), link.sll_addr, row.mac.size());
        // An all-zero address, as the loopback interface reports, identifies no hardware.
        if (std::all_of(row.mac.begin(), row.mac.end(), [](uint8_t byte) { return byte == 0; })) continue;
        out.push_back(std::move(row));
    }
    return true;
}

bool neighbours(int32_t family, std::vector<Neighbour>& out, int& error) {
    out.clear();
    if (addressBytes(family) == 0) {
        error = EAFNOSUPPORT;
        return false;
    }
    const Descriptor link(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (link.get() < 0) {
        error = errno;
        return false;
    }
    // The limit applies to each receive, not to the whole dump; when it runs out, recv fails and
    // the function returns its error code.
    const timeval wait{kNetlinkWaitSeconds, 0};
    ::setsockopt(link.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));

    struct {
        nlmsghdr header;
        ndmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    request.header.nlmsg_type = RTM_GETNEIGH;
    // The dump flag asks for the whole table instead of one entry. The answer may span several
    // datagrams and ends with a NLMSG_DONE message.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ndm_family = static_cast<uint8_t>(family);
    // The port id stays zero, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (retry([&] {
            return ::sendto(link.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                            sizeof(kernel));
        }) < 0) {
        error = errno;
        return false;
    }

    // nlmsghdr-aligned storage for the replies.
    std::vector<nlmsghdr> buffer(32768 / sizeof(nlmsghdr));
    // The outer loop receives datagrams, the inner one walks the messages packed in each. Only the
    // end marker leads to success, so a dump that breaks off is not taken for a complete table.
    for (;;) {
        const ssize_t received =
            retry([&] { return ::recv(link.get(), buffer.data(), buffer.size() * sizeof(nlmsghdr), 0); });
        if (received <= 0) {
            // A receive of zero bytes sets no errno, so a protocol error stands in for it.
            error = received < 0 ? errno : EPROTO;
            return false;
        }
        int left = static_cast<int>(received);
        for (const nlmsghdr* header = buffer.data(); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type == NLMSG_DONE) return true;
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                // The kernel sends the code negated: -1 becomes 1, EPERM. A zero code is an
                // acknowledgement, which is no answer to this request, so it still has to become a
                // nonzero error.
                error = failure->error != 0 ? -failure->error : EPROTO;
                return false;
            }
            if (header->nlmsg_type != RTM_NEWNEIGH) continue;
            Neighbour row;
            if (!readNeighbour(header, family, row)) continue;
            // Checked before adding, so `out` never exceeds the limit; the rows already gathered
            // remain in it when the call fails.
            if (out.size() >= kNeighbourLimit) {
                error = E2BIG;
                return false;
            }
            out.push_back(row);
        }
    }
}

// The name becomes part of a path, so it is checked first. The explicit length 2 in the search
// makes the NUL one of the characters looked for; without it the literal would end at the slash.
std::string adapterAlias(const std::string& name) {
    // An interface name is one path component of at most IFNAMSIZ - 1 bytes.
    if (name.empty() || name.size() >= IFNAMSIZ || name.find_first_of("/\0", 0, 2) != std::string::npos ||
        name == "." || name == "..")
        return {};
    const Descriptor file(
        retry([&] { return ::open(("/sys/class/net/" + name + "/ifalias").c_str(), O_RDONLY | O_CLOEXEC); }));
    if (file.get() < 0) return {};
    char text[kAliasLimit + 1] = {};
    const ssize_t length = retry([&] { return ::read(file.get(), text, kAliasLimit); });
    // An adapter with no description reads as zero bytes and gives the same empty text as a
    // failure.
    if (length <= 0) return {};
    // Built from the count read, since the kernel ends the text with a newline, which the loop
    // below strips.
    std::string alias(text, static_cast<size_t>(length));
    while (!alias.empty() && (alias.back() == '\n' || alias.back() == '\r')) alias.pop_back();
    return alias;
}

} // namespace qel::platform
