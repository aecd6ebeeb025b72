// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

// Whether offered is secret, in a time that depends on the secret's length alone: every byte of
// the secret is compared, whatever offered holds. Every key, token and session is checked here.
bool sameSecret(const QByteArray &offered, const QByteArray &secret);
