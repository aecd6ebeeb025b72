// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <sys/socket.h>
#include <vector>

// The socket addresses of numeric addresses separated by spaces, as bound sockets report them.
std::vector<sockaddr_storage> socketAddresses(const QString &spaced);
