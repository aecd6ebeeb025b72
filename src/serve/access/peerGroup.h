// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The client a bound per address counts: an IPv4 address by itself, an IPv6 one by its /64, as
// one machine or one network is handed a whole /64 and may pick any address in it.
namespace peerGroup {
// address: the peer as text; an IPv4-mapped IPv6 address counts as its IPv4 address. Text that is
// no address is its own group.
QString of(const QString &address);
} // namespace peerGroup
