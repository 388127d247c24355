#include "QRLBoot.h"
#include "QRLKeyValueStore.h"
#include "QRLPaths.h"
#include "QRLTestMain.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

class TestBoot : public QObject
{
    Q_OBJECT

    QJsonObject stored() const
    {
        QFile file(QRLPaths::config_dir() + QStringLiteral("/Quarlo.json"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

private Q_SLOTS:
    void init() { QFile::remove(QRLPaths::config_dir() + QStringLiteral("/Quarlo.json")); }

    void defaults_on_first_start()
    {
        int registrations = 0;
        qrl_boot_environment([&] { ++registrations; });
        QCOMPARE(registrations, 1);
        const QJsonObject json = stored();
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
            QRLKeyValueStore store;
            store.write(QStringLiteral("debug"), false);
            store.write(QStringLiteral("add_as_login_item"), false);
            store.write(QStringLiteral("show_desktop_notifications"), false);
            store.write(QStringLiteral("share_forwarded_ports"), true);
        }
        int registrations = 0;
        qrl_boot_environment([&] { ++registrations; });
        QCOMPARE(registrations, 0);
        const QJsonObject json = stored();
        QCOMPARE(json.value(QStringLiteral("qrl:debug")), QJsonValue(false));
        QCOMPARE(json.value(QStringLiteral("qrl:add_as_login_item")), QJsonValue(false));
        QCOMPARE(json.value(QStringLiteral("qrl:show_desktop_notifications")), QJsonValue(false));
        QCOMPARE(QRLStore()->read(QStringLiteral("add_as_login_item")), QVariant(false));
        QCOMPARE(json.value(QStringLiteral("qrl:share_forwarded_ports")), QJsonValue(true));
    }
};

QRL_TEST_MAIN(TestBoot)
#include "tst_QRLBoot.moc"
