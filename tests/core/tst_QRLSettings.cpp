/*
 * Checks how a settings record is put together from JSON keys and a description of the system, and
 * how a file in the user's config directory overrides the bundled one. The first tests hand
 * in-memory objects to QRLSettingsRecord::from, so their keys come from the test alone. The last
 * one goes through qrl_settings(), which reads from disk, so it has to write its Info.json before
 * that call.
 */
#include "QRLPaths.h"
#include "QRLSettings.h"
#include "QRLTestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

namespace {
// Fixed values, so the expected user agent can be written out in full whatever machine runs the
// test.
const QRLSettingsRecord::System mac{QStringLiteral("Mac OS X"), QStringLiteral("10.8.2"),
                                    QStringLiteral("12C60"), QStringLiteral("en_US")};

QJsonObject info(std::initializer_list<std::pair<const char *, const char *>> keys)
{
    QJsonObject object;
    for (const auto &pair : keys)
        object.insert(QLatin1String(pair.first), QString::fromUtf8(pair.second));
    return object;
}
} // namespace

class TestSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void keychain_service_name_data()
    {
        QTest::addColumn<QJsonObject>("info");
        QTest::addColumn<QString>("name");
        QTest::addRow("production")
            << info({{"CFBundleName", "Quarlo"}, {"QRLEnv", "production"}}) << "Quarlo";
        QTest::addRow("development")
            << info({{"CFBundleName", "Quarlo"}, {"QRLEnv", "development"}})
            << "Quarlo (development)";
        // A missing environment is not taken for production: the parentheses stay, with nothing
        // between them.
        QTest::addRow("no env") << info({{"CFBundleName", "Quarlo"}}) << "Quarlo ()";
    }
    void keychain_service_name()
    {
        QFETCH(QJsonObject, info);
        QFETCH(QString, name);
        QCOMPARE(QRLSettingsRecord::from(info, mac).keychain_service_name, name);
    }

    void composed_fields()
    {
        const QRLSettingsRecord full = QRLSettingsRecord::from(
            info({{"CFBundleShortVersionString", "1.2"}, {"QRLGitHash", "abc"}}), mac);
        QCOMPARE(full.user_agent,
                 QStringLiteral("QuarloMac/1.2 (Mac OS X; 10.8.2 12C60; en_US) quarlo-mac/abc"));
        QCOMPARE(full.version, QStringLiteral("v1.2 (abc)"));
        QCOMPARE(full.short_version, QStringLiteral("1.2"));
        QCOMPARE(full.git_hash, QStringLiteral("abc"));

        // Absent keys leave the fixed text around them in place, so the version is "v" plus " ()".
        // The box user has a default, while host and push key stay null.
        const QRLSettingsRecord empty = QRLSettingsRecord::from(QJsonObject(), mac);
        QCOMPARE(empty.version, QStringLiteral("v ()"));
        QCOMPARE(empty.user_agent,
                 QStringLiteral("QuarloMac/ (Mac OS X; 10.8.2 12C60; en_US) quarlo-mac/"));
        QVERIFY(empty.host.isNull());
        QVERIFY(empty.pusher_key.isNull());
        QCOMPARE(empty.box_user, QStringLiteral("quarlo"));
    }

    void user_info_overrides_single_keys_of_the_bundled_one()
    {
        QDir().mkpath(QRLPaths::config_dir());
        QFile file(QRLPaths::config_dir() + QStringLiteral("/Info.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{\"QRLHost\": \"http://127.0.0.1:4242\", \"QRLBoxUser\": \"ada\"}");
        // Closing flushes the buffered text, so the settings code finds the whole object on disk.
        file.close();

        const QRLSettingsRecord &settings = qrl_settings();
        QCOMPARE(settings.host, QStringLiteral("http://127.0.0.1:4242"));
        QCOMPARE(settings.box_user, QStringLiteral("ada"));
        // Everything else still comes from the bundled file next to the executable.
        QCOMPARE(settings.oauth_client_id, QStringLiteral("quarlo-desktop-dev"));
        // Just the prefix is compared, as the rest depends on the bundled version and the running
        // system.
        QVERIFY(settings.user_agent.startsWith(QLatin1String("QuarloMac/")));
    }
};

QRL_TEST_MAIN(TestSettings)
#include "tst_QRLSettings.moc"
