// SPDX-License-Identifier: GPL-3.0-or-later
#include "serve/access/sameSecret.h"

bool sameSecret(const QByteArray &offered, const QByteArray &secret) {
    // A length mismatch alone already fails. offered is padded with '\0' so the loop always runs
    // over the full length of secret.
    unsigned char difference = offered.size() == secret.size() ? 0 : 1;
    for (int i = 0; i < secret.size(); ++i) {
        const char byte = i < offered.size() ? offered[i] : '\0';
        difference |= static_cast<unsigned char>(byte ^ secret[i]);
    }
    return difference == 0;
}
