// The licences window: what it shows, that it reads its file once, and what it says when it
// cannot.
#include "QRLLicensesWindowController.h"
#include "QRLTestMain.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

// Without an argument the controller shows the shipped licence file; with a path it shows a file
// that the test controls.
class tst_QRLLicensesWindowController : public QObject
{
    Q_OBJECT

    static bool write_file(const QString &path, const QByteArray &text)
    {
        // Truncate lets a second call replace the old text whole. The file is closed, and so
        // flushed, when it goes out of scope before the caller goes on.
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) >= 0;
    }

private Q_SLOTS:
    void shipped_text_names_every_component_data()
    {
        QTest::addColumn<QString>("name");
        // One row for each name, so a missing component is reported by name and the others are
        // still checked.
        for (const char *name :
             {"MIT License", "The Quarlo desktop companion authors", "Qt 6", "LGPLv3", "QtKeychain",
              "OpenSSL", "Apache License 2.0", "libfswatch", "OpenSSH", "unison", "GPLv3"})
            QTest::addRow("%s", name) << QString::fromLatin1(name);
    }
    void shipped_text_names_every_component()
    {
        QFETCH(QString, name);
        QRLLicensesWindowController wc;
        wc.show_window();
        QVERIFY(wc.text_view()->isReadOnly());
        QVERIFY2(wc.text_view()->toPlainText().contains(name), qPrintable(wc.license_path()));
    }

    void text_is_read_once_and_the_window_reused()
    {
        const QString path = QRLTest::home() + QStringLiteral("/LICENSE");
        QVERIFY(write_file(path, "first text\n"));
        QRLLicensesWindowController wc(path);
        // Nothing is read before the window is shown.
        QVERIFY(wc.text_view()->toPlainText().isEmpty());
        wc.show_window();
        QWidget *window = wc.window();
        QVERIFY(window->isVisible());
        QCOMPARE(wc.text_view()->toPlainText(), QStringLiteral("first text\n"));

        // The file changes between two showings, so the old text at the end proves that it was not
        // read again.
        QVERIFY(write_file(path, "second text\n"));
        wc.close();
        wc.show_window();
        QCOMPARE(wc.window(), window);
        QVERIFY(window->isVisible());
        QCOMPARE(wc.text_view()->toPlainText(), QStringLiteral("first text\n"));
    }

    void close_button_and_escape_close_the_window_data()
    {
        QTest::addColumn<bool>("escape");
        QTest::addRow("Close button") << false;
        QTest::addRow("Esc") << true;
    }
    void close_button_and_escape_close_the_window()
    {
        QFETCH(bool, escape);
        QRLLicensesWindowController wc;
        wc.show_window();
        QWidget *window = wc.window();
        window->activateWindow();
        // The key press and the click are meant for an active window, so the test waits for that
        // first.
        QVERIFY(QTest::qWaitForWindowActive(window));
        if (escape) {
            // Sent to the text view and not to the window, so the view has to let the key through.
            QTest::keyClick(wc.text_view(), Qt::Key_Escape);
        } else {
            auto *buttons = window->findChild<QDialogButtonBox *>();
            QVERIFY(buttons && buttons->button(QDialogButtonBox::Close));
            buttons->button(QDialogButtonBox::Close)->click();
        }
        QVERIFY(!window->isVisible());
        wc.show_window(); // and it comes back
        QVERIFY(window->isVisible());
    }

    void unreadable_file_is_said_so()
    {
        // The directory is not made, so opening fails for any user; a file without read permission
        // could still be opened by root.
        const QString path = QRLTest::home() + QStringLiteral("/no-such-dir/LICENSE");
        QRLLicensesWindowController wc(path);
        wc.show_window();
        QCOMPARE(wc.text_view()->toPlainText(),
                 QRLLicensesWindowController::unreadable_message(path));
        // The check above compares the message with the class's own wording, so this one makes
        // sure that it names the file.
        QVERIFY(wc.text_view()->toPlainText().contains(path));
    }
};

QRL_TEST_MAIN(tst_QRLLicensesWindowController)
#include "tst_QRLLicensesWindowController.moc"
