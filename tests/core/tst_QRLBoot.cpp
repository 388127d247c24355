/*
 * Checks what qrl_boot_environment leaves in the preferences file and how often it calls the
 * function passed to it. Before each test init deletes the file and its kept copies, so each test
 * sets up its own starting point: no file, stored values or damaged JSON. The results are mostly
 * read back as raw JSON, past the preferences code.
 */
#include "QRLBoot.h"
#include "QRLKeyValueStore.h"
#include "QRLPaths.h"
#include "QRLPreferences.h"
#include "QRLTestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

class TestBoot : public QObject
{
    Q_OBJECT

    QJsonObject stored() const
    {
        QFile file(QRLPaths::config_dir() + QStringLiteral("/Quarlo.json"));
        // A missing file gives an empty object. Its values are then undefined, which equals
        // neither true nor false, so the comparisons fail rather than pass by accident.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // Returns bare file names, so callers put the config directory in front.
    QStringList kept_copies() const
    {
        return QDir(QRLPaths::config_dir())
            .entryList({QStringLiteral("Quarlo.json.broken-*")}, QDir::Files);
    }

private Q_SLOTS:
    // QtTest runs this before each test function. A copy left by an earlier run would upset the
    // count of kept copies.
    void init()
    {
        QFile::remove(QRLPaths::config_dir() + QStringLiteral("/Quarlo.json"));
        for (const QString &name : kept_copies())
            QFile::remove(QRLPaths::config_dir() + QLatin1Char('/') + name);
    }

    void defaults_on_first_start()
    {
        int registrations = 0;
        qrl_boot_environment([&] { ++registrations; });
        QCOMPARE(registrations, 1);
        const QJsonObject json = stored();
        // Tests that false was really written; a key that is absent would not compare equal.
        QCOMPARE(json.value(QStringLiteral("qrl:debug")), QJsonValue(false));
        QCOMPARE(json.value(QStringLiteral("qrl:add_as_login_item")), QJsonValue(true));
        QCOMPARE(json.value(QStringLiteral("qrl:show_desktop_notifications")), QJsonValue(true));
        QCOMPARE(json.value(QStringLiteral("qrl:share_forwarded_ports")), QJsonValue(false));

        // Registered again on every start while the preference is on.
        qrl_boot_environment([&] { ++registrations; });
        QCOMPARE(registrations, 2);
    }

    void stored_false_values_stay_false()
    {
        {
            // The block ends the store's life before the start below reads the preferences.
            QRLKeyValueStore store;
            store.write(QRLPreferences::name(QRLPreferences::Debug), false);
            store.write(QRLPreferences::name(QRLPreferences::AddAsLoginItem), false);
            store.write(QRLPreferences::name(QRLPreferences::ShowDesktopNotifications), false);
            store.write(QRLPreferences::name(QRLPreferences::ShareForwardedPorts), true);
        }
        int registrations = 0;
        qrl_boot_environment([&] { ++registrations; });
        // With the login item preference stored as false, the callback must not run at all.
        QCOMPARE(registrations, 0);
        const QJsonObject json = stored();
        QCOMPARE(json.value(QStringLiteral("qrl:debug")), QJsonValue(false));
        QCOMPARE(json.value(QStringLiteral("qrl:add_as_login_item")), QJsonValue(false));
        QCOMPARE(json.value(QStringLiteral("qrl:show_desktop_notifications")), QJsonValue(false));
        QCOMPARE(QRLPreferences::stored(QRLPreferences::AddAsLoginItem), QVariant(false));
        QCOMPARE(json.value(QStringLiteral("qrl:share_forwarded_ports")), QJsonValue(true));
    }

    // A hand-edited file with a typo: the start writes its defaults into a new file, and the old
    // one, with every per-box setting, is kept beside it with a warning saying where.
    void damaged_file_survives_a_start()
    {
        // Opening a file for writing does not create its directory.
        QDir().mkpath(QRLPaths::config_dir());
        // The comma after the last member makes this invalid JSON. Debug is true here, the
        // opposite of its default, so the false expected below shows that the default was written.
        const QByteArray damaged = R"({
    "qrl:username": "ada",
    "qrl:user:1:box:7:local_tunnels": [{"local": 8080, "remote": 80}],
    "qrl:debug": true,
})";
        {
            // Leaving the block closes the file, so the start sees the whole text.
            QFile file(QRLPaths::config_dir() + QStringLiteral("/Quarlo.json"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(damaged);
        }
        // Must be set before the start; QtTest fails the test if no such warning arrives.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                               "^Preferences file .*/Quarlo\\.json cannot be read; "
                                               "it was moved to .*/Quarlo\\.json\\.broken-")));
        qrl_boot_environment([] {});

        const QStringList kept = kept_copies();
        QCOMPARE(kept.size(), 1);
        QFile copy(QRLPaths::config_dir() + QLatin1Char('/') + kept.first());
        QVERIFY(copy.open(QIODevice::ReadOnly));
        // Compared byte for byte, so the copy must be the user's text itself and not a rewritten
        // form.
        QCOMPARE(copy.readAll(), damaged);
        QCOMPARE(stored().value(QStringLiteral("qrl:debug")), QJsonValue(false));
        QCOMPARE(stored().value(QStringLiteral("qrl:show_desktop_notifications")),
                 QJsonValue(true));
    }
};

QRL_TEST_MAIN(TestBoot)
#include "tst_QRLBoot.moc"
