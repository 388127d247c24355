#include "QRLBoxConnection.h"
#include "QRLTestMain.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <sys/un.h>

class TestBoxConnection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The shared connection's socket lives in the runtime folder; where its path (with the
    // suffix ssh adds while it makes the socket) would not fit a socket address, there is none
    // and every run connects by itself.
    void the_socket_path_fits_a_socket_address_data()
    {
        QTest::addColumn<int>("runtime_length"); // of the runtime folder's path, at least
        QTest::addColumn<bool>("shared");
        QTest::addRow("short") << 0 << true;
        QTest::addRow("too long") << 90 << false;
    }
    void the_socket_path_fits_a_socket_address()
    {
        QFETCH(int, runtime_length);
        QFETCH(bool, shared);
        QTemporaryDir base;
        QString runtime = base.path() + QStringLiteral("/r");
        if (runtime.size() < runtime_length)
            runtime += QString(runtime_length - runtime.size(), QLatin1Char('x'));
        QVERIFY(QDir().mkpath(runtime));
        QVERIFY(
            QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        const QString path = QRLBoxConnection::default_socket_path();
        qputenv("XDG_RUNTIME_DIR", saved);
        QCOMPARE(!path.isEmpty(), shared);
        if (shared) {
            QVERIFY2(path.startsWith(runtime + QStringLiteral("/")), qPrintable(path));
            // ssh makes "<path>.<16 random characters>" first, then renames it.
            QVERIFY(QFile::encodeName(path).size() + 17 < qsizetype(sizeof(sockaddr_un::sun_path)));
        }
    }
};

QRL_TEST_MAIN(TestBoxConnection)
#include "tst_QRLBoxConnection.moc"
