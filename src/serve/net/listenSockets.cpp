// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/net/listenSockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

// One address to try, with its family and host part filled in; open and resolve set its port.
struct candidate {
    sockaddr_storage address;
    bool optional; // skipped when the machine has no such address (::1 without IPv6)
};

// AI_NUMERICHOST means no name lookup happens, only parsing. On failure the storage stays zeroed,
// so its family reads AF_UNSPEC, which candidates takes to mean the text is not an address. Only
// the first result is copied.
sockaddr_storage fromNumeric(const char *text) {
    sockaddr_storage address{};
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &found) == 0) {
        std::memcpy(&address, found->ai_addr, found->ai_addrlen);
        freeaddrinfo(found);
    }
    return address;
}

// Any family other than AF_INET is written as sockaddr_in6.
void setPort(sockaddr_storage &address, quint16 port) {
    if (address.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in &>(address).sin_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in6 &>(address).sin6_port = htons(port);
    }
}

// Reads the port back in host order, with the same family rule as setPort.
quint16 portOf(const sockaddr_storage &address) {
    return ntohs(address.ss_family == AF_INET
                     ? reinterpret_cast<const sockaddr_in &>(address).sin_port
                     : reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
}

socklen_t lengthOf(const sockaddr_storage &address) {
    return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Gives the numeric form only. If getnameinfo fails, the buffer stays empty and so does the
// result.
QString hostOf(const sockaddr_storage &address) {
    char text[NI_MAXHOST] = "";
    getnameinfo(reinterpret_cast<const sockaddr *>(&address), lengthOf(address), text, sizeof text,
                nullptr, 0, NI_NUMERICHOST);
    return QString::fromLatin1(text);
}

// A socket bound at address, or -1 with reason set.
int boundSocket(const sockaddr_storage &address, int &reason) {
    // The socket is non-blocking and close-on-exec from its creation, so no other thread's exec
    // can inherit it in between.
    const int family = address.ss_family;
    const int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reason = errno;
        return -1;
    }
    const int on = 1;
    // :: takes IPv4 too whatever the system's default; every other IPv6 address does not.
    const int v6only =
        family == AF_INET6 &&
        !IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr);
    // SO_REUSEADDR lets a restarted server bind a port whose old connections still linger. The
    // calls short-circuit, so the first one that fails supplies errno.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (family == AF_INET6 &&
         setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) ||
        bind(fd, reinterpret_cast<const sockaddr *>(&address), lengthOf(address)) != 0) {
        reason = errno;
        close(fd);
        return -1;
    }
    return fd;
}

// Whether an optional address failed only because the machine lacks it.
bool absent(int reason) {
    // EADDRNOTAVAIL means the address is not configured here; EAFNOSUPPORT means the family itself
    // is unavailable, such as IPv6 turned off.
    return reason == EADDRNOTAVAIL || reason == EAFNOSUPPORT;
}

QString failure(const sockaddr_storage &address, int reason) {
    const QString why = reason == EADDRNOTAVAIL
                            ? QStringLiteral("the address is not this machine's")
                        : reason == EADDRINUSE ? QStringLiteral("the port is in use")
                                               : QString::fromLocal8Bit(strerror(reason));
    return QStringLiteral("cannot listen on %1 port %2: %3")
        .arg(hostOf(address))
        .arg(portOf(address))
        .arg(why);
}

// Every address where names, or none (error set).
std::vector<candidate> candidates(const QString &where, QString &error) {
    // The text is tried in order: the word localhost, then a numeric address, then an interface
    // name. An interface yields every IPv4 and IPv6 address it carries, and none of them is
    // optional. error is set only when nothing is found.
    std::vector<candidate> result;
    const QByteArray text = where.toUtf8();
    if (where == QLatin1String("localhost")) {
        return {{fromNumeric("127.0.0.1"), false}, {fromNumeric("::1"), true}};
    }
    const sockaddr_storage numeric = fromNumeric(text.constData());
    if (numeric.ss_family != AF_UNSPEC) {
        return {{numeric, false}};
    }
    ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (const ifaddrs *entry = interfaces; entry; entry = entry->ifa_next) {
            const sockaddr *address = entry->ifa_addr;
            if (address && (address->sa_family == AF_INET || address->sa_family == AF_INET6) &&
                text == entry->ifa_name) {
                candidate one{{}, false};
                std::memcpy(&one.address, address,
                            address->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                          : sizeof(sockaddr_in6));
                result.push_back(one);
            }
        }
        freeifaddrs(interfaces);
    }
    if (result.empty()) {
        // if_nametoindex tells an interface with no address apart from a name that is not an
        // interface at all.
        error = if_nametoindex(text.constData()) != 0
                    ? QStringLiteral("cannot listen on %1: the interface has no address").arg(where)
                    : QStringLiteral("cannot listen on %1: it is neither an IP address, localhost "
                                     "nor an interface of this machine")
                          .arg(where);
    }
    return result;
}

} // namespace

bool listenSockets::isLoopback(const sockaddr_storage &address) {
    if (address.ss_family == AF_INET) {
        return (ntohl(reinterpret_cast<const sockaddr_in &>(address).sin_addr.s_addr) >> 24) == 127;
    }
    const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr;
    return address.ss_family == AF_INET6 &&
           (IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127));
}

// Closes only the sockets still held. Sockets handed out by take are no longer in the list.
listenSockets::~listenSockets() {
    for (const int socket : sockets) {
        close(socket);
    }
}

// All or nothing: a failure on any address closes every socket opened so far. The result is false
// without a new error when every candidate was an optional, absent address, and false with
// candidates' error when none were found.
bool listenSockets::open(const QString &where, quint16 port, QString &error) {
    const std::vector<candidate> wanted = candidates(where, error);
    for (candidate one : wanted) {
        // With port 0 every address gets the port the first one got.
        setPort(one.address, bound.empty() ? port : portOf(bound.front()));
        if (!bindOne(one.address, one.optional, error)) {
            for (const int socket : sockets) {
                close(socket);
            }
            sockets.clear();
            bound.clear();
            return false;
        }
    }
    return !bound.empty();
}

// Stores the address the kernel reports, not the requested one, so that a port of 0 becomes the
// real port. An optional address that the machine lacks counts as success and adds nothing.
bool listenSockets::bindOne(const sockaddr_storage &address, bool optional, QString &error) {
    int reason = 0;
    const int fd = boundSocket(address, reason);
    if (fd >= 0) {
        sockaddr_storage real{};
        socklen_t length = sizeof real;
        if (listen(fd, SOMAXCONN) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&real), &length) == 0) {
            sockets.push_back(fd);
            bound.push_back(real);
            return true;
        }
        reason = errno;
        close(fd);
    }
    if (optional && absent(reason)) {
        return true;
    }
    error = failure(address, reason);
    return false;
}

// Checks that each address could be bound, then gives it up. The addresses returned carry the
// requested port. The first non-optional failure returns an empty list with error set.
std::vector<sockaddr_storage> listenSockets::resolve(const QString &where, quint16 port,
                                                     QString &error) {
    std::vector<sockaddr_storage> result;
    for (const candidate &one : candidates(where, error)) {
        // Port 0 asks the kernel about the address alone, without the port that a running
        // server holds.
        sockaddr_storage probe = one.address;
        setPort(probe, 0);
        int reason = 0;
        const int fd = boundSocket(probe, reason);
        sockaddr_storage named = one.address;
        setPort(named, port);
        if (fd >= 0) {
            close(fd);
            result.push_back(named);
        } else if (!(one.optional && absent(reason))) {
            error = failure(named, reason);
            return {};
        }
    }
    return result;
}

// A concrete address comes back unchanged. A wildcard is expanded to the addresses of the
// interfaces that are up, of the same family, plus the IPv4 ones for ::, each with the wildcard's
// port. A getifaddrs failure gives an empty list.
std::vector<sockaddr_storage> listenSockets::reachable(const sockaddr_storage &address) {
    const bool any =
        address.ss_family == AF_INET
            ? reinterpret_cast<const sockaddr_in &>(address).sin_addr.s_addr == htonl(INADDR_ANY)
            : IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr);
    if (!any) {
        return {address};
    }
    std::vector<sockaddr_storage> result;
    ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        return result;
    }
    for (const ifaddrs *entry = interfaces; entry; entry = entry->ifa_next) {
        const sockaddr *found = entry->ifa_addr;
        if (!found || !(entry->ifa_flags & IFF_UP)) {
            continue;
        }
        // :: takes IPv4 as well, as boundSocket sets it.
        if (found->sa_family == address.ss_family ||
            (found->sa_family == AF_INET && address.ss_family == AF_INET6)) {
            sockaddr_storage one{};
            std::memcpy(&one, found,
                        found->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            setPort(one, portOf(address));
            result.push_back(one);
        }
    }
    freeifaddrs(interfaces);
    return result;
}

// Hands the descriptors to the caller, so the destructor no longer closes them. bound keeps the
// addresses.
std::vector<int> listenSockets::take() {
    std::vector<int> taken;
    taken.swap(sockets);
    return taken;
}

// An empty list is not loopback-only.
bool listenSockets::loopbackOnly(const std::vector<sockaddr_storage> &addresses) {
    return !addresses.empty() && std::all_of(addresses.begin(), addresses.end(), isLoopback);
}

QString listenSockets::url(const sockaddr_storage &address) {
    const QString host = hostOf(address);
    return QStringLiteral("http://%1:%2/")
        .arg(address.ss_family == AF_INET6 ? QLatin1Char('[') + host + QLatin1Char(']') : host)
        .arg(portOf(address));
}
