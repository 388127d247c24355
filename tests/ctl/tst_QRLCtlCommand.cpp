// What quarloctl prints of names that come from the service: the app's control interface on a
// private session bus, the real quarloctl program in a terminal's place. Escape sequences,
// line breaks and format characters are shown escaped, long names shortened in the table, and
// --json keeps every name whole.
#include "QRLApiTestFixture.h"
#include "QRLAppBusService.h"
#include "QRLControlAdaptor.h"
#include "QRLPrivateBus.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>

class tst_QRLCtlCommand : public QObject
{
    Q_OBJECT

    QRLPrivateBus bus;
    std::unique_ptr<QRLApiTestApp> app;
    std::unique_ptr<QRLAppBusService> service;

    struct Run
    {
        int status = -1;
        QByteArray out, err;
    };

    // quarloctl run to its end while this process answers its calls.
    static Run quarloctl(const QStringList &arguments)
    {
        QProcess ctl;
        QSignalSpy finished(&ctl, &QProcess::finished);
        ctl.start(qEnvironmentVariable("QUARLO_BUILD_DIR") + QStringLiteral("/bin/quarloctl"),
                  arguments);
        Run run;
        if (!finished.wait(30000))
            return run;
        run.status = ctl.exitStatus() == QProcess::NormalExit ? ctl.exitCode() : -1;
        run.out = ctl.readAllStandardOutput();
        run.err = ctl.readAllStandardError();
        return run;
    }

    void set_boxes(const QString &user, const QJsonArray &boxes)
    {
        app->current_user()->set_username(user);
        QVERIFY(!app->boxes()->merge(QJsonObject{{"boxes", boxes}}));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(bus.start(), qPrintable(bus.error()));
        qrl_install_settings(QRLApiTest::settings_for(QStringLiteral("http://127.0.0.1:9")));
        QRLApiTest::install_store(false);
        app = std::make_unique<QRLApiTestApp>();
        qrl_install_app(app.get());
        app->api()->set_signed_in(true);
        service = std::make_unique<QRLAppBusService>([] {});
        new QRLControlAdaptor(app.get(), service.get());
        QCOMPARE(service->claim(), QRLAppBusService::Claim::Owned);
    }
    void cleanupTestCase()
    {
        service.reset();
        qrl_install_app(nullptr);
        app.reset();
    }

    void names_from_the_service_are_printed_safely_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown"); // the start of the box's line in the table
        const QString demo = QStringLiteral("demo");
        QTest::addRow("title and colour escapes")
            << demo << QStringLiteral("web\x1b]0;owned\x07\x1b[31m")
            << "web\\x1b]0;owned\\x07\\x1b[31m";
        QTest::addRow("line break forging a row")
            << demo << QStringLiteral("web\napi    running") << "web\\napi    running";
        QTest::addRow("carriage return and tab")
            << demo << QStringLiteral("a\rb\tc") << "a\\rb\\tc";
        QTest::addRow("C1 control") << demo << QStringLiteral("a\u009b31m") << "a\\x9b31m";
        QTest::addRow("right-to-left override")
            << demo << QStringLiteral("web\u202Egnp.exe") << "web\\u202egnp.exe";
        QTest::addRow("4000 characters") << demo << QString(4000, QLatin1Char('w'))
                                         << QString(39, QLatin1Char('w')) + QChar(0x2026);
        QTest::addRow("plain and accented") << demo << QStringLiteral("café-1") << "café-1";
        QTest::addRow("user name with an escape")
            << QStringLiteral("demo\x1b[2J") << QStringLiteral("web") << "web";
    }
    void names_from_the_service_are_printed_safely()
    {
        QFETCH(QString, user);
        QFETCH(QString, name);
        QFETCH(QString, shown);
        set_boxes(user, {QJsonObject{{"id", 1}, {"name", name}, {"state", "running"}},
                         QJsonObject{{"id", 2}, {"name", "db"}, {"state", "stopped"}}});

        const Run table = quarloctl({QStringLiteral("status")});
        QCOMPARE(table.status, 0);
        const QString text = QString::fromUtf8(table.out);
        for (const QChar c : text)
            QVERIFY2(c == QLatin1Char('\n') || (c.category() != QChar::Other_Control &&
                                                c.category() != QChar::Other_Format),
                     qPrintable(text));
        const QStringList lines = text.split(QLatin1Char('\n'));
        // "Signed in as ...", a blank line, the header, one line a box, the final line end.
        QCOMPARE(lines.size(), 6);
        QVERIFY2(lines.at(0).startsWith(QStringLiteral("Signed in as ") +
                                        QString(user).replace("\x1b", "\\x1b") + ", "),
                 qPrintable(lines.at(0)));
        QVERIFY2(lines.at(3).startsWith(shown + QLatin1Char(' ')), qPrintable(lines.at(3)));
        QVERIFY2(lines.at(4).startsWith(QStringLiteral("db ")), qPrintable(lines.at(4)));
        for (const QString &line : lines)
            QVERIFY2(line.size() < 200, qPrintable(line.left(300)));

        // JSON escapes by itself and keeps the name whole.
        const Run json = quarloctl({QStringLiteral("--json"), QStringLiteral("status")});
        QCOMPARE(json.status, 0);
        const QJsonObject status = QJsonDocument::fromJson(json.out).object();
        QCOMPARE(status.value("boxes").toArray().at(0).toObject().value("name").toString(), name);
        QCOMPARE(status.value("user").toString(), user);
        for (const char c : json.out)
            QVERIFY(c == '\n' || uchar(c) >= 0x20);
    }
};

QRL_TEST_MAIN(tst_QRLCtlCommand)
#include "tst_QRLCtlCommand.moc"
