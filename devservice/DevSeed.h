#pragma once

#include <QJsonObject>
#include <QString>

// Seeds of the dev service's state. A seed is JSON:
//   {"oauth_clients": [{"id": "...", "secret": "..."}],
//    "push": {"key": "...", "secret": "..."},
//    "analytics_token": "...",
//    "users": [{"id": 1, "username": "...", "password": "...", "email": "...", "full_name": "...",
//               "boxes": [{"id": 7, "name": "web", "state": "running"}],
//               "public_keys": ["ssh-ed25519 AAAA... comment"]}]}
// Every member is optional; missing client, push and analytics settings take the default
// seed's values (those of the app's bundled configuration).
namespace DevSeed {

QJsonObject default_seed();
// Reads a seed file; false with a message when it cannot be read or is not a JSON object.
bool read(const QString &path, QJsonObject *seed, QString *error);

} // namespace DevSeed
