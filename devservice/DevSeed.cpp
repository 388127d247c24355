/*
 * Supplies the JSON object from which a new data dir is filled, either built in or read from a
 * file. read checks only that the file holds one JSON object; what its members contain is checked
 * when the seed is applied.
 */
#include "DevSeed.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace DevSeed {

QJsonObject default_seed()
{
    // The values the app's bundled Info.json uses.
    const QJsonObject client{{"id", "quarlo-desktop-dev"}, {"secret", "quarlo-desktop-dev-secret"}};
    const QJsonObject push{{"key", "271c8979086df088d0c2"}, {"secret", "7ada5a610fc98c20e325"}};
    // The ids are fixed and each box has a different state, so a new data dir starts with known
    // boxes to address.
    const QJsonArray boxes{
        QJsonObject{{"id", 1}, {"name", "web"}, {"state", "running"}},
        QJsonObject{{"id", 2}, {"name", "api"}, {"state", "stopped"}},
        QJsonObject{{"id", 3}, {"name", "data"}, {"state", "suspended"}},
    };
    const QJsonObject demo{{"id", 1},
                           {"username", "demo"},
                           {"password", "demo"},
                           {"email", "demo@quarlo.test"},
                           {"full_name", "Demo User"},
                           {"boxes", boxes}};
    return QJsonObject{{"oauth_clients", QJsonArray{client}},
                       {"push", push},
                       {"analytics_token", "quarlo-dev-analytics"},
                       {"users", QJsonArray{demo}}};
}

// On failure *seed keeps its old value. error must not be null, as it is written without a check.
bool read(const QString &path, QJsonObject *seed, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read seed %1: %2").arg(path, file.errorString());
        return false;
    }
    QJsonParseError parse_error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parse_error);
    // The second test catches valid JSON whose top level is an array, such as [1, 2].
    if (parse_error.error != QJsonParseError::NoError || !doc.isObject()) {
        *error =
            QStringLiteral("seed %1 is not a JSON object: %2").arg(path, parse_error.errorString());
        return false;
    }
    *seed = doc.object();
    return true;
}

} // namespace DevSeed
