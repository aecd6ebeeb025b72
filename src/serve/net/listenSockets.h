// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

#include <sys/socket.h>
#include <vector>

// The server's listening sockets, bound exactly where --listen says before the loop takes them:
// an IPv4 address on an IPv4 socket, any other IPv6 address than :: v6-only, every address of an
// interface given by name, 127.0.0.1 and ::1 for localhost. :: alone takes IPv4 as well, so that
// one value can name every address of the machine.
class listenSockets {
public:
    listenSockets() = default;
    listenSockets(const listenSockets &) = delete;
    listenSockets &operator=(const listenSockets &) = delete;
    ~listenSockets(); // closes the sockets not taken

    // Binds and listens on every address that where names, at port (0: one the system picks);
    // false with error set, and nothing left open, when one of them cannot be.
    bool open(const QString &where, quint16 port, QString &error);
    // The addresses as bound, in the order bound.
    const std::vector<sockaddr_storage> &addresses() const { return bound; }
    // The listening descriptors, now the caller's to close.
    std::vector<int> take();

    // The addresses that open would bind, at port, found as open finds them but without taking
    // the port (a server may hold it); empty with error set as open sets it.
    static std::vector<sockaddr_storage> resolve(const QString &where, quint16 port,
                                                 QString &error);
    // The machine's addresses, at its port, that a socket bound at address answers on: a
    // wildcard's every address of its family (and IPv4 for ::) on an interface that is up, any
    // other address itself.
    static std::vector<sockaddr_storage> reachable(const sockaddr_storage &address);

    static bool isLoopback(const sockaddr_storage &address);
    // Whether every address is a loopback one (none is not).
    static bool loopbackOnly(const std::vector<sockaddr_storage> &addresses);
    // http://127.0.0.1:8765/, http://[::1]:8765/
    static QString url(const sockaddr_storage &address);

private:
    bool bindOne(const sockaddr_storage &address, bool optional, QString &error);

    std::vector<int> sockets;
    std::vector<sockaddr_storage> bound;
};
