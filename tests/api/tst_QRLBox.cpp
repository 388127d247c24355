/*
 * Checks what QRLBox derives from its JSON attributes: state image and text, the allowed actions,
 * the SSH address and the web IDE path. Two table tests build a box per row and compare its
 * getters; two more update a living box and compare the values its observers received. No service
 * is involved, but the user in the SSH address comes from the installed settings, so these are set
 * before the tests run.
 */
#include "QRLBox.h"
#include "QRLBoxCollection.h"
#include "QRLObserver.h"
#include "QRLSettings.h"
#include "QRLTestMain.h"

#include <QJsonDocument>

namespace {
// Text that does not parse, or whose top level is not an object, gives an empty object.
QJsonObject json(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}
} // namespace

class tst_QRLBox : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QRLSettingsRecord settings;
        settings.box_user = QStringLiteral("quarlo");
        qrl_install_settings(settings);
    }

    void state_table_data()
    {
        QTest::addColumn<QVariant>("state"); // none: JSON null
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("running_actions"); // access, restart, shut down, run tasks
        QTest::addColumn<bool>("start");
        QTest::addColumn<bool>("any_action");
        // Of the states listed, just "running" opens the four running actions and just "stopped"
        // can be started; the others allow nothing.
        QTest::addRow("running") << QVariant("running") << "state-green"
                                 << "State: Running" << true << false << true;
        QTest::addRow("stopped") << QVariant("stopped") << "state-red"
                                 << "State: Stopped" << false << true << true;
        QTest::addRow("suspended") << QVariant("suspended") << "state-gray"
                                   << "State: Suspended" << false << false << false;
        QTest::addRow("terminated") << QVariant("terminated") << "state-gray"
                                    << "State: Terminated" << false << false << false;
        QTest::addRow("removed") << QVariant("removed") << "state-gray"
                                 << "State: Removed" << false << false << false;
        QTest::addRow("default") << QVariant("default") << "state-yellow"
                                 << "State: Default" << false << false << false;
        // Image and actions depend on the exact case, while the description is brought to one
        // form: RUNNING reads "State: Running" but gets the yellow image and no action.
        QTest::addRow("RUNNING in capitals") << QVariant("RUNNING") << "state-yellow"
                                             << "State: Running" << false << false << false;
        QTest::addRow("unknown text") << QVariant("provisioning") << "state-yellow"
                                      << "State: Provisioning" << false << false << false;
        // The expected description is a null QString, not an empty one; the test tells the two
        // apart.
        QTest::addRow("null") << QVariant() << "state-yellow" << QString() << false << false
                              << false;
    }
    void state_table()
    {
        QFETCH(QVariant, state);
        QFETCH(QString, image);
        QFETCH(QString, description);
        QFETCH(bool, running_actions);
        QFETCH(bool, start);
        QFETCH(bool, any_action);
        QJsonObject attributes{{"id", 1}};
        // An invalid QVariant has to become JSON null here, as toString() would turn it into an
        // empty string, which is a different state.
        attributes.insert("state", state.isValid() ? QJsonValue(state.toString()) : QJsonValue());
        const QRLBox box(attributes);
        QCOMPARE(box.state_image(), image);
        QCOMPARE(box.state_description(), description);
        // QCOMPARE takes a null and an empty QString as equal, so whether the text is null is
        // compared separately.
        QCOMPARE(box.state_description().isNull(), description.isNull());
        QCOMPARE(box.can_access_box(), running_actions);
        QCOMPARE(box.can_restart(), running_actions);
        QCOMPARE(box.can_shut_down(), running_actions);
        QCOMPARE(box.can_run_tasks(), running_actions);
        QCOMPARE(box.can_start(), start);
        QCOMPARE(box.can_perform_action(), any_action);
    }

    void ssh_uri_and_web_ide_path_data()
    {
        QTest::addColumn<QByteArray>("attributes");
        QTest::addColumn<QString>("ssh_uri");
        QTest::addColumn<QString>("web_ide_path");
        QTest::addRow("host and port")
            << QByteArray(R"({"id": 42, "host": "h", "port": 2222})") << "ssh://quarlo@h:2222"
            << "/app#/boxes/42/ide";
        // A whole number written with a fraction part must not show it: 2222.0 gives :2222 and
        // 42.0 gives /boxes/42/.
        QTest::addRow("port as 2222.0")
            << QByteArray(R"({"id": 42.0, "host": "h", "port": 2222.0})") << "ssh://quarlo@h:2222"
            << "/app#/boxes/42/ide";
        // The address needs host and port, the path needs just the id, so one can be missing while
        // the other is there.
        QTest::addRow("no port") << QByteArray(R"({"id": 7, "host": "h", "port": null})")
                                 << QString() << "/app#/boxes/7/ide";
        QTest::addRow("no host, no id") << QByteArray(R"({"port": 22})") << QString() << QString();
        // An object as id and a bool as port count as absent, so both results are null although
        // the keys exist.
        QTest::addRow("port and id of the wrong kind")
            << QByteArray(R"({"id": {"a": 1}, "host": "h", "port": true})") << QString()
            << QString();
    }
    void ssh_uri_and_web_ide_path()
    {
        QFETCH(QByteArray, attributes);
        QFETCH(QString, ssh_uri);
        QFETCH(QString, web_ide_path);
        const QRLBox box(json(attributes));
        QCOMPARE(box.ssh_uri(), ssh_uri);
        QCOMPARE(box.ssh_uri().isNull(), ssh_uri.isNull());
        QCOMPARE(box.web_ide_path(), web_ide_path);
        QCOMPARE(box.web_ide_path().isNull(), web_ide_path.isNull());
    }

    // Each source of the two derived values, changed in turn, reaches their observers.
    void ssh_uri_and_web_ide_path_follow_their_sources()
    {
        QRLBox box(json(R"({"id": 1, "host": "h", "port": 22})"));
        QRLObserver observer;
        QStringList uris, paths;
        // Writes a null value as "none", so a notification that the value went away shows up in
        // the lists.
        const auto text = [](const QVariant &value) {
            return value.toString().isNull() ? QStringLiteral("none") : value.toString();
        };
        observer.observe(&box, QStringLiteral("ssh_uri"),
                         [&](const QVariant &value, const QRLChange &) { uris << text(value); });
        observer.observe(&box, QStringLiteral("web_ide_path"),
                         [&](const QVariant &value, const QRLChange &) { paths << text(value); });
        // Each update changes just the keys it names. Host h2 gives h2:22 and port 2222 gives
        // h2:2222; id 9 touches only the path; a null port gives none. Host h3 then leaves the
        // address at none, so nothing is reported until port 23 gives h3:23. The null id ends the
        // path. That makes four addresses and two paths from seven updates.
        for (const char *update :
             {R"({"host": "h2"})", R"({"port": 2222})", R"({"id": 9})", R"({"port": null})",
              R"({"host": "h3"})", R"({"port": 23})", R"({"id": null})"})
            box.update_attributes(json(update));
        QCOMPARE(uris, (QStringList{"ssh://quarlo@h2:22", "ssh://quarlo@h2:2222", "none",
                                    "ssh://quarlo@h3:23"}));
        QCOMPARE(paths, (QStringList{"/app#/boxes/9/ide", "none"}));
    }

    // Observers of derived properties hear the change of their source.
    void derived_properties_follow_the_state()
    {
        QRLBox box(json(R"({"id": 1, "state": "stopped"})"));
        QRLObserver observer;
        QVariantList can_start, images;
        observer.observe(&box, QStringLiteral("can_start"),
                         [&](const QVariant &value, const QRLChange &) { can_start << value; });
        observer.observe(&box, QStringLiteral("state_image"),
                         [&](const QVariant &value, const QRLChange &) { images << value; });
        box.update_attributes(json(R"({"state": "running"})"));
        box.set_state(QStringLiteral("running")); // same value: filtered
        // One entry each: the step from stopped to running turns can_start from true to false and
        // the image from red to green. The starting values are not reported.
        QCOMPARE(can_start, QVariantList{false});
        QCOMPARE(images, QVariantList{QStringLiteral("state-green")});
    }
};

QRL_TEST_MAIN(tst_QRLBox)
#include "tst_QRLBox.moc"
